/*
 * Speaks the line-based key=value protocol of a WireGuard configuration socket. Each Gateway call
 * opens its own connection through uapiExchange, sends one complete request and collects the
 * answer up to its empty line. The answer then goes through checkErrno, directly for an added peer
 * and by way of parsePeers for a listing, so a refusal by the device reaches the caller as an
 * error. No connection is kept between calls.
 */
#include "gateway.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace halvex::sandbox {
namespace {

bool endsWithBlankLine(const std::string& s) { return s.size() >= 2 && s.ends_with("\n\n"); }

}  // namespace

Expected<std::string> uapiExchange(const std::string& socketPath, std::string_view request,
                                   std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Refusing a path that fills sun_path leaves room for the terminating zero, which the zeroed
  // addr supplies after the copy.
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path)
    return fail("gateway socket path is empty or too long: " + socketPath);
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());

  UniqueFd sock(socketCloexec(AF_UNIX, SOCK_STREAM));
  if (sock.get() < 0) return fail(Error::fromErrno("gateway socket", errno));
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. The limit holds for each single send or receive, not for
  // the exchange as a whole.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0)
    return fail(Error::fromErrno("connect " + socketPath, errno));

  const char* p = request.data();
  size_t left = request.size();
  while (left > 0) {
    // MSG_NOSIGNAL makes a closed connection show up as an EPIPE error instead of a SIGPIPE. The
    // kernel may accept just part of the request, hence the loop.
    ssize_t n = ::send(sock.get(), p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write " + socketPath, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }

  // The device keeps the connection open for further requests, so the answer
  // ends at its empty line, not at end of stream.
  std::string answer;
  char buf[4096];
  while (!endsWithBlankLine(answer)) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read " + socketPath, errno));
    }
    // A close before the empty line is no error here: the partial text is returned, and checkErrno
    // refuses it if no errno line arrived.
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > (1u << 24)) return fail("gateway answer too large");
  }
  return answer;
}

Status checkErrno(std::string_view answer) {
  std::string_view rest = answer;
  std::string_view last;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A later errno line replaces an earlier one; "errno=0" leaves "0" in last.
    if (line.starts_with("errno=")) last = line.substr(6);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (last.empty()) return fail("gateway answer has no errno line");
  if (last != "0") return fail("gateway refused the request (errno=" + std::string(last) + ")");
  return {};
}

Expected<std::vector<GatewayPeer>> parsePeers(std::string_view getAnswer) {
  if (auto st = checkErrno(getAnswer); !st) return std::unexpected(st.error());
  std::vector<GatewayPeer> peers;
  std::string_view rest = getAnswer;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = line.substr(0, eq);
      std::string_view value = line.substr(eq + 1);
      if (key == "public_key") {
        // A public_key line opens a new peer, and the allowed_ip lines after it belong to that
        // peer until the next public_key, so the order of lines matters.
        peers.push_back(GatewayPeer{std::string(value), {}});
      } else if (key == "allowed_ip" && !peers.empty()) {
        peers.back().allowedIPs.emplace_back(value);
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return peers;
}

Expected<std::vector<GatewayPeer>> Gateway::peers() const {
  auto answer = uapiExchange(path_, "get=1\n\n", timeout_);
  if (!answer) return std::unexpected(answer.error());
  return parsePeers(*answer);
}

Status Gateway::addPeer(const std::string& publicKeyHex, const std::string& allowedIP) const {
  // replace_allowed_ips drops the addresses the peer had before. Both values go into the text as
  // they are, so the key must already be hex.
  std::string request = "set=1\npublic_key=" + publicKeyHex + "\nreplace_allowed_ips=true\nallowed_ip=" + allowedIP + "\n\n";
  auto answer = uapiExchange(path_, request, timeout_);
  if (!answer) return std::unexpected(answer.error());
  return checkErrno(*answer);
}

}  // namespace halvex::sandbox
