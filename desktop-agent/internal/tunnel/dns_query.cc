#include "tunnel/dns_query.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <random>

namespace halvex::tunnel {

std::vector<std::string> nameServersIn(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size() && out.size() < 3) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t i = 0;
    auto skipSpace = [&] {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    };
    skipSpace();
    if (line.substr(i, 10) != "nameserver") continue;
    i += 10;
    if (i >= line.size() || (line[i] != ' ' && line[i] != '\t')) continue;
    skipSpace();
    size_t end = i;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    std::string addr(line.substr(i, end - i));
    in_addr a{};
    if (::inet_pton(AF_INET, addr.c_str(), &a) == 1) out.push_back(addr);
  }
  return out;
}

Expected<std::vector<uint8_t>> dnsQueryA(const std::string& host, uint16_t id) {
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return fail("invalid host name " + host);
  std::vector<uint8_t> q{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const size_t len = dot - start;
    if (len == 0 || len > 63) return fail("invalid host name " + host);
    q.push_back(static_cast<uint8_t>(len));
    for (size_t i = start; i < dot; ++i) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if (!std::isalnum(c) && c != '-' && c != '_') return fail("invalid host name " + host);
      q.push_back(c);
    }
    start = dot + 1;
  }
  for (uint8_t b : {0, 0, 1, 0, 1}) q.push_back(b);  // root, type A, class IN
  return q;
}

namespace {

// Past a possibly compressed name; false when it runs off the message.
bool skipName(const uint8_t* m, size_t len, size_t& i) {
  for (int labels = 0; labels < 128; ++labels) {
    if (i >= len) return false;
    const uint8_t b = m[i];
    if ((b & 0xc0) == 0xc0) {
      i += 2;
      return i <= len;
    }
    if (b & 0xc0) return false;
    i += 1 + b;
    if (b == 0) return i <= len;
  }
  return false;
}

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

Expected<std::string> dnsAnswerA(const uint8_t* m, size_t len, uint16_t id) {
  if (len < 12 || u16(m) != id || !(m[2] & 0x80)) return fail("not an answer to our query");
  if (const int rcode = m[3] & 0x0f; rcode != 0) return fail(rcode == 3 ? "no such host" : "server failure");
  const uint16_t qd = u16(m + 4), an = u16(m + 6);
  size_t i = 12;
  for (uint16_t k = 0; k < qd; ++k) {
    if (!skipName(m, len, i) || i + 4 > len) return fail("malformed answer");
    i += 4;
  }
  for (uint16_t k = 0; k < an; ++k) {
    if (!skipName(m, len, i) || i + 10 > len) return fail("malformed answer");
    const uint16_t type = u16(m + i), cls = u16(m + i + 2), rdlen = u16(m + i + 8);
    i += 10;
    if (i + rdlen > len) return fail("malformed answer");
    if (type == 1 && cls == 1 && rdlen == 4) {
      char buf[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, m + i, buf, sizeof buf);
      return std::string(buf);
    }
    i += rdlen;
  }
  return fail("no such host");
}

Expected<std::string> lookUpDirect(const std::string& host, const std::vector<std::string>& servers, uint32_t mark,
                                   std::chrono::milliseconds wait, uint16_t port) {
  in_addr literal{};
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) return host;
  if (servers.empty()) return fail("cannot resolve " + host + ": no name server");
  std::string last = "no answer";
  std::random_device rd;
  for (const auto& server : servers) {
    const uint16_t id = static_cast<uint16_t>(rd());
    auto q = dnsQueryA(host, id);
    if (!q) return fail("cannot resolve " + host + ": " + q.error().text());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1) continue;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return fail(Error::fromErrno("cannot resolve " + host + ": socket", errno));
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#if defined(__linux__)
    if (mark != 0) (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
#else
    (void)mark;
#endif
    // Connected: answers from anywhere else are not even delivered.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || ::send(fd, q->data(), q->size(), 0) < 0) {
      last = std::string("send to ") + server + " failed";
      ::close(fd);
      continue;
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t buf[1500];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;
      auto a = dnsAnswerA(buf, static_cast<size_t>(n), id);
      if (a) {
        ::close(fd);
        return a;
      }
      if (a.error().text() == "not an answer to our query") continue;
      last = a.error().text();
      break;
    }
    ::close(fd);
  }
  return fail("cannot resolve " + host + ": " + last);
}

}  // namespace halvex::tunnel
