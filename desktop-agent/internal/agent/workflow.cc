// Making and breaking the VPN connection on behalf of the Agent.
#include <curl/curl.h>

#include <thread>

#include "agent/agent.h"
#include "agent/server.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "controlplane/peer_check.h"
#include "tunnel/dns_query.h"
#include "tunnel/lan.h"

namespace halvex::agent {

Status Agent::connectWanted(const std::string& location, bool userAsked) {
  userChoice();
  const uint64_t since = disconnects_.load();
  std::lock_guard op(op_);
  attemptSince_ = since;
  if (abandoned()) return fail(kCanceledByDisconnect);
  // Waited for its turn while its caller went away: nobody wants this attempt.
  if (requestAbandoned()) return fail("canceled: the request was abandoned");
  ++userOps_;
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    if (!location.empty()) location_ = location;
    changed = !location.empty() || !tunnelWanted_;
    tunnelWanted_ = true;
  }
  if (changed) savePersisted();
  teardown();
  if (!opts_.resolvConf.empty()) {
    // The host's own resolver is back in place now that no tunnel is up.
    if (auto text = readFile(opts_.resolvConf)) lockdown_->setHostNameServers(tunnel::nameServersIn(*text));
  }
  setState(protocol::states::kConnecting, "");
  Status st = connect();
  if (!st) {
    teardown();
    // A failed attempt ends the wish, so no later start retries it for ever;
    // under lock-down the block, and with it the wish, stays until the user
    // disconnects or switches lock-down off.
    const bool ended = lockdown_->withSetting([&](bool lockdownOn) {
      std::lock_guard lk(mu_);
      if (!userAsked || lockdownOn || !tunnelWanted_) return false;
      tunnelWanted_ = false;
      return true;
    });
    if (ended) savePersisted();
    setState(protocol::states::kError, st.error().text());
    logLine("connect failed: " + st.error().text());
    return st;
  }
  setState(protocol::states::kConnected, "");
  startTask([this] { refreshPublicIP(); });
  return {};
}

Status Agent::connect() {
  if (auto st = lockdown_->engage(); !st) return st;
  std::string location;
  {
    std::lock_guard lk(mu_);
    location = location_;
  }
  auto ctx = controlplane::Context::WithTimeout(opts_.peerDeadline);
  ctx.pinnedIP = lockdown_->controlPlanePin();
  if (ctx.pinnedIP.empty()) ctx.pinnedIP = lockdown_->controlPlaneAddressNow();
  {
    std::lock_guard lk(mu_);
    controlPlaneIP_ = ctx.pinnedIP;
  }
  ctx.abandoned = [this] { return abandoned(); };
  auto peer = askPeer(ctx, location);
  if (!peer && abandoned()) return fail(kCanceledByDisconnect);
  if (!peer) return std::unexpected(peer.error());
  auto cfg = tunnelConfigFor(*peer, false);
  if (!cfg) return std::unexpected(cfg.error());

  if (!opts_.up) return fail("tunnel support is not available");
  auto tun = opts_.up(*cfg);
  if (!tun) return fail(tun.error());

  tunnel::Tunnel* t = tun->get();
  lockdown_->tunnel(t->Name());
  {
    // The setting read and the tunnel stored under one lock: a switch of
    // "lan" meanwhile finds the tunnel and sets its routes again.
    std::lock_guard routes(lanMu_);
    shareLan(*t);
    std::lock_guard lk(mu_);
    tun_ = std::move(*tun);
    ++tunnels_;
    peer_ = peer->peer;
  }

  return awaitFirstHandshake(t, peer->peer.Gateway.ID);
}

Expected<Agent::CheckedPeer> Agent::askPeer(const controlplane::Context& ctx, const std::string& location) const {
  auto peer = cp_.CreatePeer(ctx, keys_.Public.Base64(), location);
  if (!peer) return std::unexpected(peer.error());
  auto gatewayKey = keys::ParseBase64(peer->Gateway.PublicKey);
  if (!gatewayKey) return fail(Error::wrap("gateway public key", gatewayKey.error()));
  if (auto st = controlplane::ValidatePeer(*peer); !st) return std::unexpected(st.error());
  return CheckedPeer{std::move(*peer), *gatewayKey};
}

Expected<tunnel::TunnelConfig> Agent::tunnelConfigFor(const CheckedPeer& p, bool aroundTunnel) {
  auto endpoint = lockdown_->allowGateway(p.peer.Gateway.Endpoint, aroundTunnel);
  if (!endpoint) return std::unexpected(endpoint.error());
  tunnel::TunnelConfig cfg;
  cfg.PrivateKey = keys_.Private;
  cfg.PeerPublicKey = p.gatewayKey;
  cfg.Endpoint = *endpoint;
  cfg.TcpEndpoint = lockdown_->allowRelay(p.peer.Gateway.TcpEndpoint.value_or(""));
  cfg.Address = p.peer.Client.Address;
  cfg.DNS = p.peer.Client.DNS;
  cfg.AllowedIPs = p.peer.Client.AllowedIPs;
  cfg.MTU = p.peer.Client.MTU;
  cfg.BackupPath = dnsBackupPath();
  // Before the tunnel exists: lock-down's exceptions for the local network
  // never let its DNS servers or networks out beside it.
  lockdown_->keepInside(tunnel::keptInside(cfg, {}));
  return cfg;
}

Status Agent::Disconnect() {
  userChoice();
  Preempt();
  disconnectsWaiting_.fetch_add(1);
  std::unique_lock op(op_);
  disconnectsWaiting_.fetch_sub(1);
  ++userOps_;
  setState(protocol::states::kDisconnecting, "");
  bool wanted = false;
  {
    std::lock_guard lk(mu_);
    wanted = tunnelWanted_;
    tunnelWanted_ = false;
  }
  // Written before the block goes: a crash in between finds rules nobody
  // wants, and the next start removes them.
  if (wanted) savePersisted();
  teardown();
  lockdown_->release();
  if (Status st = restoreAfterTeardown(); !st) {
    setState(protocol::states::kReady, st.error().text());
    return st;
  }
  setState(protocol::states::kReady, "");
  return {};
}

void Agent::teardown() {
  std::lock_guard routes(lanMu_);
  std::unique_ptr<tunnel::Tunnel> t;
  {
    std::lock_guard lk(mu_);
    t = std::move(tun_);
    peer_.reset();
    publicIP_.clear();
  }
  if (t) {
    t->Down();
    logLine("tunnel down");
  }
}

namespace {

struct Capped {
  std::string body;
  size_t limit;
};

size_t collectCapped(char* data, size_t size, size_t nmemb, void* user) {
  auto* c = static_cast<Capped*>(user);
  size_t n = size * nmemb;
  size_t room = c->limit - c->body.size();
  c->body.append(data, n < room ? n : room);
  // Returning less than offered ends the transfer; what we kept still counts.
  return c->body.size() < c->limit ? n : 0;
}

}  // namespace

void Agent::refreshPublicIP() {
  if (opts_.publicIPURL.empty()) return;
  CURL* h = curl_easy_init();
  if (!h) return;
  Capped c{{}, 64};
  curl_easy_setopt(h, CURLOPT_URL, opts_.publicIPURL.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.publicIPTimeout.count()));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectCapped);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(h);
  // A cut-short read after the headers arrived still counts; no answer at all does not.
  if (code == 0 && rc != CURLE_OK) return;
  std::lock_guard lk(mu_);
  if (state_ == protocol::states::kConnected) publicIP_ = trimSpace(c.body);  // the same white space as every other trim
}

}  // namespace halvex::agent
