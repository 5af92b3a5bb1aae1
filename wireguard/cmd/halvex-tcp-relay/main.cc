// halvex-tcp-relay: the gateway side of WireGuard over TCP. Accepts TCP
// connections; each gets a UDP socket of its own towards the WireGuard
// gateway, and datagrams pass both ways (on the stream: a 2-byte big-endian
// length, then the datagram). One thread, poll(); every connection and every
// buffer has a bound, and an idle connection is closed. A connection lives on
// what the gateway sends it, not on what its client sends: anyone can send
// bytes, only a real peer gets answers. One source address holds only a few
// connections, and when all places are taken the idlest connection makes
// room for a newcomer rather than the newcomer being refused. Datagrams move in
// batches: a large read from the stream goes to the gateway in as few calls
// as the system allows, and what the gateway sends is gathered into one write.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "base/socket.h"
#include "gateway_socket.h"
#include "halvex/wg/bind_tcp.h"
#include "halvex/wg/endpoint.h"
#include "sockaddr.h"

namespace {

using Clock = std::chrono::steady_clock;
using halvex::wg::Endpoint;
using halvex::wg::StreamFrames;
using halvex::wg::toSockaddr;
namespace relay = halvex::relay;

// Bytes waiting to be written to one TCP peer; a peer that does not read
// loses the datagrams that do not fit, as it would over UDP.
constexpr size_t kOutCap = 256 << 10;
// One read from a client's stream, and the gateway's datagrams of one
// receive call (shared by all connections: one thread).
constexpr size_t kStreamRead = 256 << 10;
constexpr size_t kGatewaySlots = 3;
// The gateway's bytes taken for one connection in one round of poll(): the
// other direction (the client's acknowledgements) and other connections get
// their turn as often as when datagrams came one at a time.
constexpr size_t kGatewayTurn = 128 << 10;
// What received bytes may grow to once framed: every datagram passed on has
// at least kMinStreamFrame bytes and gains two.
constexpr size_t framedAtMost(size_t bytes) { return bytes + bytes / (halvex::wg::kMinStreamFrame / 2); }
static_assert(framedAtMost(kGatewaySlots * halvex::relay::kSlot) <= kOutCap);
// All connections' unfinished frames together; past it the connection whose
// frame has waited longest is closed (a real client finishes its frame within
// a round trip).
constexpr size_t kPartialBudget = 4 << 20;
// Handshake initiations passed on per source, as the gateway would allow one
// address under load: the gateway sees every client as the relay's address,
// so the relay keeps one source from spending the others' share.
constexpr double kInitiationsPerSecond = 20;
constexpr double kInitiationBurst = 5;
constexpr uint8_t kInitiation = 1;
constexpr uint8_t kCookieReply = 3;

void say(const std::string& m) { std::fprintf(stderr, "halvex-tcp-relay: %s\n", m.c_str()); }

bool setFlags(int fd) {
  const int fdFlags = ::fcntl(fd, F_GETFD);
  const int flFlags = ::fcntl(fd, F_GETFL);
  return fdFlags >= 0 && flFlags >= 0 && ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) == 0 &&
         ::fcntl(fd, F_SETFL, flFlags | O_NONBLOCK) == 0;
}

std::string peerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Who a connection counts against: an IPv4 address, or an IPv6 /64 (one
// host usually holds a whole /64).
std::string sourceKey(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return std::string(reinterpret_cast<const char*>(&a->sin_addr), 4);
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  return std::string(reinterpret_cast<const char*>(&a->sin6_addr), 8);
}

struct Options {
  Endpoint listen, to;
  int idleSeconds = 180;
  size_t maxConnections = 1024;
  size_t maxPerSource = 16;
};

int usage() {
  std::fprintf(stderr,
               "usage: halvex-tcp-relay --listen ADDR:PORT --to ADDR:PORT [--idle SECONDS] [--max-connections N]\n"
               "                        [--max-per-source N]\n"
               "  Carries WireGuard datagrams between TCP clients (2-byte length, then the datagram)\n"
               "  and the WireGuard gateway at --to, one UDP socket per connection.\n"
               "  --idle: close a connection after this many seconds without an answer from the gateway\n"
               "          (default 180)\n"
               "  --max-connections: connections open at once (default 1024); when full, the idlest\n"
               "          connection is closed for a newcomer\n"
               "  --max-per-source: connections of one IPv4 address or IPv6 /64 (default 16); a\n"
               "          newcomer past it replaces that source's idlest connection\n");
  return 2;
}

bool parseCount(const char* text, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

struct Conn {
  int tcp = -1;
  int udp = -1;
  std::string peer;
  std::string source;
  StreamFrames frames;
  size_t held = 0;                   // what frames holds, as last counted
  Clock::time_point partialSince;    // when the unfinished frame began
  std::vector<uint8_t> out;  // framed datagrams for the TCP peer
  size_t outHead = 0;
  Clock::time_point lastAnswer;  // the gateway's last datagram for it (or the opening)
  uint64_t toGateway = 0, toClient = 0, dropped = 0;
};

class Relay {
 public:
  explicit Relay(Options o) : o_(o), streamBuf_(kStreamRead), gatewayBuf_(kGatewaySlots * relay::kSlot) {}

  int run() {
    if (!listen()) return 1;
    say("listening on " + o_.listen.toString() + ", passing to " + o_.to.toString() + " (idle " +
        std::to_string(o_.idleSeconds) + " s, at most " + std::to_string(o_.maxConnections) + " connections)");
    auto lastSweep = Clock::now();
    std::vector<pollfd> fds;
    std::vector<std::list<Conn>::iterator> owners;
    for (;;) {
      fds.clear();
      owners.clear();
      fds.push_back({listen_, POLLIN, 0});
      owners.push_back(conns_.end());
      for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        const bool pending = it->outHead < it->out.size();
        fds.push_back({it->tcp, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0});
        owners.push_back(it);
        // The gateway's datagrams wait in the kernel while this peer's buffer is full.
        const bool room = gatewaySlots(*it) > 0;
        fds.push_back({it->udp, static_cast<short>(room ? POLLIN : 0), 0});
        owners.push_back(it);
      }
      if (::poll(fds.data(), fds.size(), 1000) < 0) {
        if (errno == EINTR) continue;
        say(std::string("poll: ") + std::strerror(errno));
        return 1;
      }
      std::vector<std::pair<std::list<Conn>::iterator, std::string>> closing;
      for (size_t i = 1; i < fds.size(); i += 2) {
        auto it = owners[i];
        std::string why;
        if (fds[i].revents) why = onTcp(*it, fds[i].revents);
        if (why.empty() && fds[i + 1].revents) why = onUdp(*it);
        if (!why.empty()) closing.emplace_back(it, why);
      }
      for (auto& [it, why] : closing) close(it, why);
      // Accepting may close connections for newcomers: only once nothing holds their places.
      if (fds[0].revents & POLLIN) acceptAll();
      while (partialTotal_ > kPartialBudget) closeOldestPartial();
      const auto now = Clock::now();
      if (now - lastSweep >= std::chrono::seconds(1)) {
        lastSweep = now;
        for (auto it = conns_.begin(); it != conns_.end();) {
          auto next = std::next(it);
          if (now - it->lastAnswer >= std::chrono::seconds(o_.idleSeconds)) close(it, "idle");
          it = next;
        }
        for (auto it = sources_.begin(); it != sources_.end();) {
          if (it->second.open == 0 && refill(it->second, now) >= kInitiationBurst) it = sources_.erase(it);
          else ++it;
        }
        if (evicted_ > 0) {
          say("closed " + std::to_string(evicted_) + " idle connection(s) for newcomers");
          evicted_ = 0;
        }
        if (throttled_ > 0) {
          say("dropped " + std::to_string(throttled_) + " handshake initiation(s) past a source's rate");
          throttled_ = 0;
        }
      }
    }
  }

 private:
  bool listen() {
    sockaddr_storage ss;
    const socklen_t sl = toSockaddr(o_.listen, ss);
    listen_ = ::socket(ss.ss_family, SOCK_STREAM, 0);
    const int one = 1;
    if (listen_ < 0 || !setFlags(listen_) ||
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        (ss.ss_family == AF_INET6 && ::setsockopt(listen_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
        ::bind(listen_, reinterpret_cast<const sockaddr*>(&ss), sl) != 0 || ::listen(listen_, 512) != 0) {
      say("listen on " + o_.listen.toString() + ": " + std::strerror(errno));
      return false;
    }
    return true;
  }

  void acceptAll() {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage ss;
      socklen_t sl = sizeof ss;
      const int fd = ::accept(listen_, reinterpret_cast<sockaddr*>(&ss), &sl);
      if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
          say(std::string("accept: ") + std::strerror(errno));
        return;
      }
      std::string source = sourceKey(ss);
      if (auto s = sources_.find(source); s != sources_.end() && s->second.open >= o_.maxPerSource) {
        evictIdlest(&source);
      } else if (conns_.size() >= o_.maxConnections) {
        evictIdlest(nullptr);
      }
      open(fd, peerText(ss), std::move(source));
    }
  }

  // Closes the connection whose gateway has been silent longest, among one
  // source's or among all.
  void evictIdlest(const std::string* source) {
    auto idlest = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (source && it->source != *source) continue;
      if (idlest == conns_.end() || it->lastAnswer < idlest->lastAnswer) idlest = it;
    }
    if (idlest == conns_.end()) return;
    ++evicted_;
    close(idlest, source ? "idlest of its source, for a newcomer" : "idlest, for a newcomer", false);
  }

  void open(int tcp, std::string peer, std::string source) {
    const int one = 1;
    sockaddr_storage to;
    const socklen_t tl = toSockaddr(o_.to, to);
    int udp = -1;
    bool ok = setFlags(tcp) && ::setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    ok = ok && halvex::noSigPipe(tcp);
    if (ok) {
      udp = ::socket(to.ss_family, SOCK_DGRAM, 0);
      ok = udp >= 0 && setFlags(udp) && ::connect(udp, reinterpret_cast<const sockaddr*>(&to), tl) == 0;
    }
    if (ok) relay::prepareGatewaySocket(udp);
    if (!ok) {
      say("connection from " + peer + ": refused: " + std::strerror(errno));
      ::close(tcp);
      if (udp >= 0) ::close(udp);
      return;
    }
    Conn& c = conns_.emplace_back();
    c.tcp = tcp;
    c.udp = udp;
    c.peer = std::move(peer);
    c.source = std::move(source);
    c.lastAnswer = Clock::now();
    auto [s, fresh] = sources_.try_emplace(c.source);
    if (fresh) s->second.last = c.lastAnswer;
    ++s->second.open;
    say("connection from " + c.peer + ": opened (" + std::to_string(conns_.size()) + " open)");
  }

  void close(std::list<Conn>::iterator it, const std::string& why, bool tell = true) {
    if (auto s = sources_.find(it->source); s != sources_.end() && s->second.open > 0) --s->second.open;
    partialTotal_ -= it->held;
    if (tell)
      say("connection from " + it->peer + ": closed (" + why + "); datagrams to the gateway " +
        std::to_string(it->toGateway) + ", to the client " + std::to_string(it->toClient) + ", dropped " +
          std::to_string(it->dropped));
    ::close(it->tcp);
    ::close(it->udp);
    conns_.erase(it);
  }

  // Returns why the connection ends, or nothing.
  std::string onTcp(Conn& c, short revents) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = ::recv(c.tcp, streamBuf_.data(), streamBuf_.size(), 0);
      if (r == 0) return "closed by the client";
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return std::strerror(errno);
      if (r > 0) {
        const std::span<const uint8_t> read(streamBuf_.data(), static_cast<size_t>(r));
        toGateway_.clear();
        std::string why;
        const auto now = Clock::now();
        size_t whole = 0;
        const bool ok = c.frames.feed(read, [&](std::span<const uint8_t> f) {
          ++whole;
          if (f[0] == kInitiation && !takeInitiation(c.source, now)) {
            ++c.dropped;
            ++throttled_;
            return;
          }
          toGateway_.push_back(f);
          // A frame gathered across reads lives in the framer only until the next one.
          if (f.data() < read.data() || f.data() >= read.data() + read.size()) why = sendToGateway(c);
        });
        if (why.empty()) why = sendToGateway(c);
        if (!why.empty()) return why;
        if (!ok) return "a frame of impossible length";
        c.frames.trim();
        // A client that finishes frames is not the one holding a frame back.
        if (c.frames.partial() && (c.held == 0 || whole > 0)) c.partialSince = now;
        partialTotal_ += c.frames.held();
        partialTotal_ -= c.held;
        c.held = c.frames.held();
      }
    }
    if (c.outHead < c.out.size()) return flush(c);
    return {};
  }

  void closeOldestPartial() {
    auto oldest = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->held == 0 || !it->frames.partial()) continue;
      if (oldest == conns_.end() || it->partialSince < oldest->partialSince) oldest = it;
    }
    if (oldest == conns_.end()) {
      partialTotal_ = 0;  // cannot happen: the total counts only what connections hold
      return;
    }
    close(oldest, "its unfinished frame waited longest while such frames held " +
                      std::to_string(partialTotal_ >> 10) + " KiB");
  }

  struct Source {
    size_t open = 0;
    double tokens = kInitiationBurst;
    Clock::time_point last;
  };

  static double refill(Source& s, Clock::time_point now) {
    const double secs = std::chrono::duration<double>(now - s.last).count();
    s.tokens = std::min(kInitiationBurst, s.tokens + secs * kInitiationsPerSecond);
    s.last = now;
    return s.tokens;
  }

  bool takeInitiation(const std::string& source, Clock::time_point now) {
    auto it = sources_.find(source);
    if (it == sources_.end()) return true;
    if (refill(it->second, now) < 1) return false;
    it->second.tokens -= 1;
    return true;
  }

  std::string sendToGateway(Conn& c) {
    if (toGateway_.empty()) return {};
    // A full socket buffer drops datagrams, as the network would.
    const relay::Sent s = relay::sendDatagrams(c.udp, toGateway_);
    toGateway_.clear();
    c.toGateway += s.sent;
    c.dropped += s.dropped;
    return s.error == 0 ? std::string() : std::string("gateway socket: ") + std::strerror(s.error);
  }

  // How many receive slots the gateway's datagrams may fill without the
  // connection's queue going over its cap.
  static size_t gatewaySlots(const Conn& c) {
    const size_t queued = c.out.size() - c.outHead;
    size_t n = kGatewaySlots;
    while (n > 0 && queued + framedAtMost(n * relay::kSlot) > kOutCap) --n;
    return n;
  }

  std::string onUdp(Conn& c) {
    size_t taken = 0;
    for (int i = 0; i < 64 && taken < kGatewayTurn; ++i) {
      size_t slots = gatewaySlots(c);
      if (slots == 0) {
        // Written out first; what still does not fit waits in the kernel.
        if (auto why = flush(c); !why.empty()) return why;
        slots = gatewaySlots(c);
        if (slots == 0) break;
      }
      fromGateway_.clear();
      const int err = relay::receiveDatagrams(c.udp, std::span(gatewayBuf_).first(slots * relay::kSlot), fromGateway_);
      // ECONNREFUSED: the gateway is not there right now; the client's retries find it later.
      if (err != 0 && err != ECONNREFUSED) return std::string("gateway socket: ") + std::strerror(err);
      if (fromGateway_.empty()) break;
      for (const auto& d : fromGateway_) {
        if (!StreamFrames::lengthOk(d.size())) {
          ++c.dropped;
          continue;
        }
        const size_t at = c.out.size();
        c.out.resize(at + 2 + d.size());
        StreamFrames::putLength(c.out.data() + at, d.size());
        std::memcpy(c.out.data() + at + 2, d.data(), d.size());
        ++c.toClient;
        taken += d.size();
        // A cookie reply answers anyone who knows the gateway's public key;
        // only a handshake or data proves a peer the gateway talks to.
        if (d[0] != kCookieReply) c.lastAnswer = Clock::now();
      }
    }
    return flush(c);
  }

  std::string flush(Conn& c) {
    while (c.outHead < c.out.size()) {
      const ssize_t w = ::send(c.tcp, c.out.data() + c.outHead, c.out.size() - c.outHead, halvex::kSendNoSignal);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        return std::strerror(errno);
      }
      c.outHead += static_cast<size_t>(w);
    }
    if (c.outHead == c.out.size()) {
      // An idle connection keeps no buffer.
      std::vector<uint8_t>().swap(c.out);
      c.outHead = 0;
    } else if (c.outHead > kOutCap / 2) {
      c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.outHead));
      c.outHead = 0;
    }
    return {};
  }

  Options o_;
  int listen_ = -1;
  std::list<Conn> conns_;
  std::vector<uint8_t> streamBuf_, gatewayBuf_;
  std::vector<std::span<const uint8_t>> toGateway_, fromGateway_;
  std::map<std::string, Source> sources_;
  size_t partialTotal_ = 0;
  uint64_t evicted_ = 0, throttled_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool haveListen = false, haveTo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    long n = 0;
    if (a == "--listen" || a == "--to") {
      auto e = Endpoint::parse(v);
      if (!e || e->port == 0) {
        say(a + ": not an ADDR:PORT: " + v);
        return 2;
      }
      (a == "--listen" ? o.listen : o.to) = *e;
      (a == "--listen" ? haveListen : haveTo) = true;
    } else if (a == "--idle" && parseCount(v, 1, 86400, n)) {
      o.idleSeconds = static_cast<int>(n);
    } else if (a == "--max-connections" && parseCount(v, 1, 1000000, n)) {
      o.maxConnections = static_cast<size_t>(n);
    } else if (a == "--max-per-source" && parseCount(v, 1, 1000000, n)) {
      o.maxPerSource = static_cast<size_t>(n);
    } else {
      return usage();
    }
  }
  if (!haveListen || !haveTo) return usage();
  std::signal(SIGPIPE, SIG_IGN);
  // Two descriptors a connection: take what the system grants, and no more connections than fit.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur < rl.rlim_max) {
      rlimit want = rl;
      want.rlim_cur = rl.rlim_max == RLIM_INFINITY ? 1 << 20 : rl.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
    }
    const size_t fit = rl.rlim_cur > 32 ? (static_cast<size_t>(rl.rlim_cur) - 16) / 2 : 1;
    if (o.maxConnections > fit) {
      say("at most " + std::to_string(fit) + " connections fit in the open-file limit");
      o.maxConnections = fit;
    }
  }
  return Relay(o).run();
}
