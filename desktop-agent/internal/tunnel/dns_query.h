#pragma once
// The agent's own name lookups where the system's resolver cannot help: under
// lock-down (whose rules drop every other program's DNS) and while the tunnel,
// which the system's resolver now asks, is down. One A query over UDP to the
// host's own name servers, sent with the route guard's mark: the lock-down
// rules let marked datagrams out, and the guard keeps them off the tunnel. An
// answer counts only when it answers our question (id, name, type and class),
// its address is reached from the name asked through the CNAME chain, and a
// truncated answer is asked again over TCP.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvex::tunnel {

// Every "nameserver" entry of a resolver file's text, in order, as written.
std::vector<std::string> nameServerEntries(std::string_view resolvConf);
// The IPv4 ones among them, at most three (as the system's resolver uses).
std::vector<std::string> nameServersIn(std::string_view resolvConf);

// The query for host's IPv4 address with id; fails for a name that is not one.
Expected<std::vector<uint8_t>> dnsQueryA(const std::string& host, uint16_t id);
// Texts of dnsAnswerA's refusals that lookUpDirect acts on.
inline constexpr char kNotOurAnswer[] = "not an answer to our query";
inline constexpr char kTruncatedAnswer[] = "answer truncated";
// askServer's failure when the server stayed silent.
inline constexpr char kNoAnswer[] = "no answer";

// What a server said to our question: its rcode and, when that is 0, the IPv4
// addresses of host, or of the name host's CNAME chain leads to, in order.
struct DnsReply {
  int rcode = 0;
  std::vector<std::string> addresses;
};
// The reply to the query with id; fails when the message is no answer to it
// (kNotOurAnswer), is truncated (kTruncatedAnswer) or is malformed.
Expected<DnsReply> dnsReplyA(const uint8_t* msg, size_t len, uint16_t id, const std::string& host);

// The IPv4 address of host in the answer to the query with id: the first A
// record of host, or of the name host's CNAME chain leads to. Records of any
// other name are ignored.
Expected<std::string> dnsAnswerA(const uint8_t* msg, size_t len, uint16_t id, const std::string& host);

// Asks one server (an IPv4 or IPv6 address) for host's addresses: up to
// `tries` datagrams, waiting up to `wait` after each; a truncated answer is
// asked again over TCP. Mark 0: no socket mark.
Expected<DnsReply> askServer(const std::string& host, const std::string& server, uint32_t mark,
                             std::chrono::milliseconds wait, int tries = 1, uint16_t port = 53);

// Asks each IPv4 server in turn, waiting up to `wait` for each; mark 0: no
// socket mark. An IPv4 literal is returned as it is.
Expected<std::string> lookUpDirect(const std::string& host, const std::vector<std::string>& servers, uint32_t mark,
                                   std::chrono::milliseconds wait = std::chrono::milliseconds(2000),
                                   uint16_t port = 53);

}  // namespace halvex::tunnel
