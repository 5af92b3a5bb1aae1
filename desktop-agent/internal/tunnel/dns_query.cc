/*
 * Builds, sends and parses DNS queries for IPv4 addresses without the system's resolver.
 * lookUpDirect walks the servers and calls askServer, which sends the query from dnsQueryA over
 * UDP and gives each datagram to dnsReplyA; a truncated reply sends the same query through
 * askOverTcp. Outcomes that steer this flow are recognised by comparing error texts with the
 * header's constants, so those texts must be passed up unchanged.
 */
#include "tunnel/dns_query.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <random>

#include "base/fd.h"
#include "base/socket.h"

namespace halvex::tunnel {

std::vector<std::string> nameServerEntries(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a newline moves pos to the end of the text, which stops the loop.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t i = 0;
    auto skipSpace = [&] {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    };
    skipSpace();
    // i is at most line.size() here, so substr gives an empty view at worst and does not throw.
    if (line.substr(i, 10) != "nameserver") continue;
    i += 10;
    if (i >= line.size() || (line[i] != ' ' && line[i] != '\t')) continue;
    skipSpace();
    size_t end = i;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    if (end > i) out.emplace_back(line.substr(i, end - i));
  }
  return out;
}

std::vector<std::string> nameServersIn(std::string_view text) {
  std::vector<std::string> out;
  for (auto& addr : nameServerEntries(text)) {
    // Counts accepted addresses, not entries, so IPv6 servers listed first do not use up the three
    // places.
    if (out.size() == 3) break;
    in_addr a{};
    if (::inet_pton(AF_INET, addr.c_str(), &a) == 1) out.push_back(std::move(addr));
  }
  return out;
}

Expected<std::vector<uint8_t>> dnsQueryA(const std::string& host, uint16_t id) {
  std::string name = host;
  // One final dot is allowed and dropped, so "example.com." and "example.com" give the same query.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return fail("invalid host name " + host);
  // The 12-byte header: id with the high byte first, the recursion-desired flag, one question and
  // no other records.
  std::vector<uint8_t> q{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // The bound is <= so that an empty last label is caught: "a.." loses one dot, start reaches 2,
  // the size of "a.", and the zero length is refused. For "a.b" start goes 0, 2, 4 and the loop
  // ends after two labels.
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

// Big-endian read; the caller must have checked that two bytes are there.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Reads the possibly compressed name at i into `out` (lower case, dotted, no
// final dot) and moves i past it; false when it runs off the message or loops.
bool readName(const uint8_t* m, size_t len, size_t& i, std::string& out) {
  out.clear();
  size_t at = i;
  bool jumped = false;
  // The step limit is what ends a chain of pointers that leads back to itself.
  for (int steps = 0; steps < 256; ++steps) {
    if (at >= len) return false;
    const uint8_t b = m[at];
    if ((b & 0xc0) == 0xc0) {
      if (at + 2 > len) return false;
      // Only the first pointer sets i, because the record goes on right after it, wherever the
      // name's remaining labels are stored.
      if (!jumped) i = at + 2;
      jumped = true;
      // The low 14 bits are an offset from the start of the message: bytes c0 0c give 12, the name
      // just after the header.
      at = static_cast<size_t>(u16(m + at) & 0x3fff);
      continue;
    }
    // With both top bits set handled above, this rejects the other two patterns, so b is a plain
    // length of at most 63 from here on.
    if (b & 0xc0) return false;
    if (b == 0) {
      if (!jumped) i = at + 1;
      return true;
    }
    if (at + 1 + b > len || out.size() + b + 1 > 255) return false;
    if (!out.empty()) out.push_back('.');
    for (size_t k = 0; k < b; ++k) out.push_back(static_cast<char>(std::tolower(m[at + 1 + k])));
    at += 1 + b;
  }
  return false;
}

// Must yield the same form as readName, lower case without a final dot, since dnsReplyA compares
// the two as strings.
std::string lowerName(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

Expected<DnsReply> dnsReplyA(const uint8_t* m, size_t len, uint16_t id, const std::string& host) {
  // The length test comes first because the others read the header; bit 0x80 marks a response.
  if (len < 12 || u16(m) != id || !(m[2] & 0x80)) return fail(kNotOurAnswer);
  const uint16_t qd = u16(m + 4), an = u16(m + 6);
  // The question must be ours: a datagram that names another is no answer to
  // it, whatever its id.
  size_t i = 12;
  std::string qname;
  if (qd != 1 || !readName(m, len, i, qname) || i + 4 > len) return fail(kNotOurAnswer);
  if (qname != lowerName(host) || u16(m + i) != 1 || u16(m + i + 2) != 1) return fail(kNotOurAnswer);
  i += 4;
  // A truncated answer may lack the very record asked for.
  if (m[2] & 0x02) return fail(kTruncatedAnswer);
  DnsReply reply;
  reply.rcode = m[3] & 0x0f;
  // A server's error code is a successful parse with no addresses, so callers have to check rcode
  // as well as the Expected.
  if (reply.rcode != 0) return reply;
  struct Record {
    std::string owner;
    uint16_t type;
    // Offsets into the message rather than copied bytes, because a CNAME's data may hold pointers
    // to other parts of it.
    size_t data, size;
  };
  std::vector<Record> records;
  for (uint16_t k = 0; k < an; ++k) {
    Record r;
    // The 10 bytes after the owner name are type, class, a 4-byte TTL and the data length.
    if (!readName(m, len, i, r.owner) || i + 10 > len) return fail("malformed answer");
    r.type = u16(m + i);
    const uint16_t cls = u16(m + i + 2), rdlen = u16(m + i + 8);
    i += 10;
    if (i + rdlen > len) return fail("malformed answer");
    r.data = i;
    r.size = rdlen;
    i += rdlen;
    if (cls == 1 && (r.type == 1 || r.type == 5)) records.push_back(std::move(r));
  }
  // From the name asked, along its aliases, to its addresses; a loop or a
  // long chain ends in none.
  std::string name = qname;
  // Each hop looks for addresses of the current name, then for its alias. If www is an alias of
  // web and web has an address, hop 0 only changes name to web and hop 1 collects the address.
  // Rescanning all records makes their order in the message irrelevant.
  for (int hop = 0; hop < 16; ++hop) {
    for (const auto& r : records) {
      if (r.type == 1 && r.size == 4 && r.owner == name) {
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, m + r.data, buf, sizeof buf);
        reply.addresses.emplace_back(buf);
      }
    }
    if (!reply.addresses.empty()) break;
    const Record* alias = nullptr;
    for (const auto& r : records)
      if (r.type == 5 && r.owner == name) alias = &r;
    if (!alias) break;
    size_t at = alias->data;
    std::string target;
    // The end of the alias's data is passed as the message length, so labels cannot run past the
    // record while pointers back to earlier bytes still work.
    if (!readName(m, alias->data + alias->size, at, target)) return fail("malformed answer");
    name = target;
  }
  return reply;
}

Expected<std::string> dnsAnswerA(const uint8_t* m, size_t len, uint16_t id, const std::string& host) {
  auto r = dnsReplyA(m, len, id, host);
  if (!r) return fail(r.error());
  if (r->rcode != 0) return fail(r->rcode == 3 ? "no such host" : "server failure");
  // A name that exists but has no IPv4 address is reported just like one that does not exist.
  if (r->addresses.empty()) return fail("no such host");
  return r->addresses.front();
}

namespace {

// The socket towards one server, with the guard's mark, connected; -1 on failure.
int openTo(int type, const sockaddr* to, socklen_t toLen, uint32_t mark) {
  int fd = socketCloexec(to->sa_family, type, 0, true);
  if (fd < 0) return -1;
  (void)noSigPipe(fd);
  (void)guardSocket(fd, to->sa_family, mark, 0);
  // EINPROGRESS is not a failure: the connection completes later, and askOverTcp waits for the
  // socket to become writable.
  if (::connect(fd, to, toLen) != 0 && errno != EINPROGRESS) {
    // close may change errno, which the callers read for their error text.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point until) {
  // The deadline is absolute, so repeated waits share one time budget; less than a millisecond
  // left rounds down to 0 and counts as expired.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

// The same question over TCP (a 2-byte length before each message).
Expected<DnsReply> askOverTcp(const std::vector<uint8_t>& q, const addrinfo& to, uint32_t mark, uint16_t id,
                               const std::string& host, std::chrono::steady_clock::time_point until) {
  // until comes from the UDP attempt, so TCP gets only what remains of that wait.
  int fd = openTo(SOCK_STREAM, to.ai_addr, to.ai_addrlen, mark);
  if (fd < 0) return fail(Error::fromErrno("TCP", errno));
  UniqueFd closer(fd);
  // The length prefix has its high byte first: the 29-byte query for example.com is preceded by 0
  // and 29.
  std::vector<uint8_t> out{static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
  out.insert(out.end(), q.begin(), q.end());
  for (size_t sent = 0; sent < out.size();) {
    if (!waitFor(fd, POLLOUT, until)) return fail("TCP: no answer in time");
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, kSendNoSignal);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return fail(Error::fromErrno("TCP", errno));
    sent += static_cast<size_t>(n);
  }
  std::vector<uint8_t> in;
  // Reads the 2-byte prefix first, then raises want to the full size: a prefix of 45 makes it 47.
  // As recv is capped at what is still wanted, the size cannot skip past 2.
  size_t want = 2;
  while (in.size() < want) {
    if (!waitFor(fd, POLLIN, until)) return fail("TCP: no answer in time");
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - in.size()), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return fail(Error::fromErrno("TCP", errno));
    if (n == 0) return fail("TCP: the server closed the connection");
    in.insert(in.end(), buf, buf + n);
    if (in.size() == 2 && want == 2) {
      want = 2 + u16(in.data());
      // Anything shorter than a DNS header cannot be a reply.
      if (want < 2 + 12) return fail("TCP: malformed answer");
    }
  }
  auto a = dnsReplyA(in.data() + 2, in.size() - 2, id, host);
  // Over TCP nothing is cut short: a truncated answer is a broken one.
  if (!a && a.error().text() == kTruncatedAnswer) return fail("TCP: answer truncated");
  return a;
}

}  // namespace

Expected<DnsReply> askServer(const std::string& host, const std::string& server, uint32_t mark,
                             std::chrono::milliseconds wait, int tries, uint16_t port) {
  std::random_device rd;
  // One id serves all tries, so a late answer to an earlier datagram is still accepted.
  const uint16_t id = static_cast<uint16_t>(rd());
  auto q = dnsQueryA(host, id);
  if (!q) return fail(q.error());
  addrinfo hints{};
  // Numeric-only flags keep getaddrinfo from starting a name lookup of its own.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(server.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return fail("bad name server address " + server + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> to(found, &::freeaddrinfo);
  const int fd = openTo(SOCK_DGRAM, to->ai_addr, to->ai_addrlen, mark);
  if (fd < 0) return fail(Error::fromErrno(server, errno));
  UniqueFd closer(fd);
  for (int attempt = 0; attempt < tries; ++attempt) {
    // Connected: answers from anywhere else are not even delivered.
    if (::send(fd, q->data(), q->size(), 0) < 0) return fail("send to " + server + " failed");
    // Fixed once per attempt, so unrelated datagrams skipped below do not lengthen the wait.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (waitFor(fd, POLLIN, until)) {
      uint8_t buf[1500];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return fail(kNoAnswer);
      auto a = dnsReplyA(buf, static_cast<size_t>(n), id, host);
      if (!a && a.error().text() == kNotOurAnswer) continue;
      if (!a && a.error().text() == kTruncatedAnswer) return askOverTcp(*q, *to, mark, id, host, until);
      // Any other result ends the tries, including a server's error code or a malformed message;
      // only silence leads to another send.
      return a;
    }
  }
  return fail(kNoAnswer);
}

Expected<std::string> lookUpDirect(const std::string& host, const std::vector<std::string>& servers, uint32_t mark,
                                   std::chrono::milliseconds wait, uint16_t port) {
  in_addr literal{};
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) return host;
  if (servers.empty()) return fail("cannot resolve " + host + ": no name server");
  // Checks the name once, before any server is contacted; the query itself is discarded.
  if (auto q = dnsQueryA(host, 0); !q) return fail("cannot resolve " + host + ": " + q.error().text());
  std::string last = kNoAnswer;
  for (const auto& server : servers) {
    in_addr a{};
    // Servers that are not IPv4 literals are skipped; if all are, the error says "no answer".
    if (::inet_pton(AF_INET, server.c_str(), &a) != 1) continue;
    // One try each, so three silent servers at the default wait take about 6 seconds.
    auto r = askServer(host, server, mark, wait, 1, port);
    // Only an address ends the search early; after "no such host" the next server is still asked.
    if (r && r->rcode == 0 && !r->addresses.empty()) return r->addresses.front();
    if (r) last = r->rcode == 0 || r->rcode == 3 ? "no such host" : "server failure";
    // Silence keeps what an earlier server said.
    else if (r.error().text() != kNoAnswer) last = r.error().text();
  }
  return fail("cannot resolve " + host + ": " + last);
}

}  // namespace halvex::tunnel
