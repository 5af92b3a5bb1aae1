// The agent's own lookups: the resolver file's servers, the query, answers of
// every shape (compressed names, CNAME first, errors, truncation), and a real
// exchange with a name server on loopback that first sends a stray datagram.
#include "tunnel/dns_query.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace halvex::tunnel {
namespace {

TEST(NameServers, IPv4ServersInOrderAtMostThree) {
  EXPECT_EQ(nameServersIn("# comment\nnameserver 192.0.2.53\nsearch x\n  nameserver\t198.51.100.1 # x\n"
                          "nameserver fd00::1\nnameserverX 1.1.1.1\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n"),
            (std::vector<std::string>{"192.0.2.53", "198.51.100.1", "10.0.0.1"}));
  EXPECT_TRUE(nameServersIn("").empty());
  EXPECT_TRUE(nameServersIn("nameserver not-an-address\n").empty());
}

TEST(DnsQuery, EncodesLabelsAndRefusesWhatIsNoName) {
  auto q = dnsQueryA("gw.halvex.test.", 0x1234);
  ASSERT_TRUE(q);
  const std::vector<uint8_t> want{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'g', 'w', 6, 'h', 'a', 'l', 'v', 'e',
                                  'x', 4,    't',  'e', 's', 't', 0, 0, 1, 0, 1};
  EXPECT_EQ(*q, want);
  for (const char* bad : {"", ".", "a..b", "bad name", "x\n.test", "a/b"}) EXPECT_FALSE(dnsQueryA(bad, 1)) << bad;
  EXPECT_FALSE(dnsQueryA(std::string(64, 'a') + ".test", 1));
}

// An answer to dnsQueryA("gw.test", 7) with the given flags' low byte and records.
std::vector<uint8_t> answer(uint8_t rcode, std::vector<std::vector<uint8_t>> records, uint16_t id = 7) {
  std::vector<uint8_t> m{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x81, static_cast<uint8_t>(0x80 | rcode),
                         0, 1, 0, static_cast<uint8_t>(records.size()), 0, 0, 0, 0,
                         2, 'g', 'w', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  for (auto& r : records) m.insert(m.end(), r.begin(), r.end());
  return m;
}
// A record whose owner is a pointer to the question's name.
std::vector<uint8_t> rr(uint16_t type, std::vector<uint8_t> data) {
  std::vector<uint8_t> r{0xc0, 12, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60, 0,
                         static_cast<uint8_t>(data.size())};
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

struct AnswerCase {
  const char* name;
  std::vector<uint8_t> msg;
  const char* want;  // the address, or the error text
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
class DnsAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DnsAnswer, YieldsTheFirstAddressOrAClearError) {
  const auto& c = GetParam();
  auto a = dnsAnswerA(c.msg.data(), c.msg.size(), 7);
  EXPECT_EQ(a ? *a : a.error().text(), c.want);
}

std::vector<uint8_t> truncated() {
  auto m = answer(0, {rr(1, {203, 0, 113, 2})});
  m.resize(m.size() - 2);
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DnsAnswer,
    ::testing::Values(AnswerCase{"one_address", answer(0, {rr(1, {203, 0, 113, 2})}), "203.0.113.2"},
                      AnswerCase{"cname_first", answer(0, {rr(5, {0xc0, 12}), rr(1, {198, 51, 100, 9})}), "198.51.100.9"},
                      AnswerCase{"no_such_host", answer(3, {}), "no such host"},
                      AnswerCase{"server_failure", answer(2, {}), "server failure"},
                      AnswerCase{"empty_answer", answer(0, {}), "no such host"},
                      AnswerCase{"other_id", answer(0, {rr(1, {1, 2, 3, 4})}, 8), "not an answer to our query"},
                      AnswerCase{"truncated_record", truncated(), "malformed answer"},
                      AnswerCase{"pointer_loop_runs_off", answer(0, {{0x3f}}), "malformed answer"},
                      AnswerCase{"too_short", {0, 7, 0x81}, "not an answer to our query"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LookUpDirect, AsksTheServerAndSkipsAStrayDatagram) {
  int srv = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(srv, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  std::thread server([srv] {
    uint8_t q[512];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(srv, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 12) return;
    const uint16_t id = static_cast<uint16_t>(q[0] << 8 | q[1]);
    auto stray = answer(0, {rr(1, {6, 6, 6, 6})}, static_cast<uint16_t>(id + 1));
    ::sendto(srv, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    auto good = answer(0, {rr(1, {203, 0, 113, 2})}, id);
    ::sendto(srv, good.data(), good.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  });
  auto got = lookUpDirect("gw.test", {"127.0.0.1"}, 0, std::chrono::milliseconds(5000), ntohs(a.sin_port));
  server.join();
  ::close(srv);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "203.0.113.2");
  EXPECT_EQ(*lookUpDirect("192.0.2.1", {}, 0), "192.0.2.1");
  EXPECT_EQ(lookUpDirect("gw.test", {}, 0).error().text(), "cannot resolve gw.test: no name server");
}

}  // namespace
}  // namespace halvex::tunnel
