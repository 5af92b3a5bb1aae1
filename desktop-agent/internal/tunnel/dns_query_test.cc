// The agent's own lookups: the resolver file's servers, the query, answers of
// every shape (compressed names, CNAME chains, answers for other questions or
// other names, errors, truncation), and real exchanges with a name server on
// loopback: stray and spoofed datagrams first, a truncated answer asked again
// over TCP.
#include "tunnel/dns_query.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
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

// The doctor judges every server the file names, IPv6 ones and oddities included.
TEST(NameServers, EveryEntryAsWritten) {
  // No cap and no address check here: five addresses and the word junk come back in file order,
  // the last one even without a line feed after it. A commented line and a nameserver without a
  // value give nothing.
  EXPECT_EQ(nameServerEntries("# Written by Halvex VPN\nsearch lan\nnameserver 10.64.0.1\n  nameserver\t10.64.0.2 \n"
                              "options edns0\n#nameserver 9.9.9.9\nnameserver\nnameserver fe80::1%eth0\n"
                              "nameserver 10.0.0.3\nnameserver 10.0.0.4\nnameserver junk"),
            (std::vector<std::string>{"10.64.0.1", "10.64.0.2", "fe80::1%eth0", "10.0.0.3", "10.0.0.4", "junk"}));
  EXPECT_TRUE(nameServerEntries("").empty());
}

TEST(DnsQuery, EncodesLabelsAndRefusesWhatIsNoName) {
  auto q = dnsQueryA("gw.halvex.test.", 0x1234);
  ASSERT_TRUE(q);
  // Id 0x1234 goes out high byte first, then the flags with recursion desired, one question and
  // three zero counts. The trailing dot of the name adds no label: the name ends with the single
  // zero byte, before type 1 (A) and class 1 (IN).
  const std::vector<uint8_t> want{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'g', 'w', 6, 'h', 'a', 'l', 'v', 'e',
                                  'x', 4,    't',  'e', 's', 't', 0, 0, 1, 0, 1};
  EXPECT_EQ(*q, want);
  for (const char* bad : {"", ".", "a..b", "bad name", "x\n.test", "a/b"}) EXPECT_FALSE(dnsQueryA(bad, 1)) << bad;
  // A label may have at most 63 bytes, because the two top bits of its length byte are reserved
  // for compression pointers; 64 is the first length that must be refused.
  EXPECT_FALSE(dnsQueryA(std::string(64, 'a') + ".test", 1));
}

using Bytes = std::vector<uint8_t>;
// Names on the wire.
const Bytes kGwTest{2, 'g', 'w', 4, 't', 'e', 's', 't', 0};
const Bytes kAtTest{1, 'a', 4, 't', 'e', 's', 't', 0};
const Bytes kBTest{1, 'b', 4, 't', 'e', 's', 't', 0};
const Bytes kEvil{4, 'e', 'v', 'i', 'l', 4, 't', 'e', 's', 't', 0};
// The header is 12 bytes long, so the first question's name starts at offset 12; the two top bits
// of 0xc0 mark a pointer. It makes sense only in a message that has a question, which is why the
// no_question case spells its owner out.
const Bytes kToQuestion{0xc0, 12};  // a pointer to the question's name

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes question(const Bytes& name, uint16_t type = 1) {
  return cat({name, {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1}});
}

// An answer to dnsQueryA("gw.test", 7) with the rcode, the records and, when
// given, another question or header flags.
Bytes answer(uint8_t rcode, std::vector<Bytes> records, uint16_t id = 7, const Bytes& q = question(kGwTest),
             uint8_t flags = 0x81, uint8_t questions = 1) {
  // Flags 0x81 mean a response with recursion desired; 0x83 adds the truncation bit. The low four
  // bits of the next byte carry the rcode. The counts are written in one byte each, so a message
  // built here can hold at most 255 records.
  Bytes m{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), flags, static_cast<uint8_t>(0x80 | rcode),
          0, questions, 0, static_cast<uint8_t>(records.size()), 0, 0, 0, 0};
  for (uint8_t k = 0; k < questions; ++k) m = cat({m, q});
  for (auto& r : records) m = cat({m, r});
  return m;
}
// A record of the given owner (by default a pointer to the question's name).
Bytes rr(uint16_t type, Bytes data, const Bytes& owner = kToQuestion) {
  // After the owner come type, class IN, a lifetime of 60 seconds and the data length. That length
  // too is one byte here, so data must stay below 256 bytes.
  return cat({owner,
              {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60, 0,
               static_cast<uint8_t>(data.size())},
              data});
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
  auto a = dnsAnswerA(c.msg.data(), c.msg.size(), 7, "gw.test");
  EXPECT_EQ(a ? *a : a.error().text(), c.want);
}

std::vector<uint8_t> truncated() {
  auto m = answer(0, {rr(1, {203, 0, 113, 2})});
  // The whole message is 12 + 13 + 16 = 41 bytes; cutting it to 39 leaves two of the four address
  // bytes while the record still claims four. The parser has to check the data length against the
  // end of the message.
  m.resize(m.size() - 2);
  return m;
}

// In cname_first the alias points back to the question's name, so the address record of that name
// still counts. The byte 0x3f in pointer_loop_runs_off is a label length of 63 with nothing behind
// it. The chains run gw.test, a.test, b.test, and the order of the records must not change the
// result; a loop back to gw.test has to end in an error instead of going round for ever.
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
                      AnswerCase{"too_short", {0, 7, 0x81}, "not an answer to our query"},
                      // The question must be ours, whatever the id says.
                      AnswerCase{"question_for_another_name", answer(0, {rr(1, {6, 6, 6, 6})}, 7, question(kEvil)),
                                 "not an answer to our query"},
                      AnswerCase{"question_for_another_type", answer(0, {rr(1, {6, 6, 6, 6})}, 7, question(kGwTest, 28)),
                                 "not an answer to our query"},
                      AnswerCase{"two_questions", answer(0, {rr(1, {6, 6, 6, 6})}, 7, question(kGwTest), 0x81, 2),
                                 "not an answer to our query"},
                      AnswerCase{"no_question", answer(0, {rr(1, {6, 6, 6, 6}, kGwTest)}, 7, {}, 0x81, 0),
                                 "not an answer to our query"},
                      AnswerCase{"question_in_capitals",
                                 answer(0, {rr(1, {203, 0, 113, 7})}, 7, question({2, 'G', 'W', 4, 'T', 'e', 's', 't', 0})),
                                 "203.0.113.7"},
                      // Only records of the name asked, or of its aliases, count.
                      AnswerCase{"address_of_another_name", answer(0, {rr(1, {6, 6, 6, 6}, kEvil)}), "no such host"},
                      AnswerCase{"another_name_first", answer(0, {rr(1, {6, 6, 6, 6}, kEvil), rr(1, {203, 0, 113, 3})}),
                                 "203.0.113.3"},
                      AnswerCase{"cname_chain",
                                 answer(0, {rr(1, {6, 6, 6, 6}, kEvil), rr(5, kAtTest), rr(1, {6, 6, 6, 7}, kEvil),
                                            rr(5, kBTest, kAtTest), rr(1, {198, 51, 100, 4}, kBTest)}),
                                 "198.51.100.4"},
                      AnswerCase{"cname_chain_out_of_order",
                                 answer(0, {rr(1, {198, 51, 100, 5}, kBTest), rr(5, kBTest, kAtTest), rr(5, kAtTest)}),
                                 "198.51.100.5"},
                      AnswerCase{"cname_to_a_name_without_address", answer(0, {rr(5, kAtTest), rr(1, {6, 6, 6, 6}, kEvil)}),
                                 "no such host"},
                      AnswerCase{"cname_loop", answer(0, {rr(5, kAtTest), rr(5, kGwTest, kAtTest)}), "no such host"},
                      // Cut short: the address may be missing, so it is not read.
                      AnswerCase{"truncated_flag", answer(0, {rr(1, {203, 0, 113, 2})}, 7, question(kGwTest), 0x83),
                                 "answer truncated"},
                      AnswerCase{"truncated_without_records", answer(0, {}, 7, question(kGwTest), 0x83), "answer truncated"}),
    [](const auto& p) { return std::string(p.param.name); });

// Everything the server said: the rcode, and every address of the name.
TEST(DnsReply, EveryAddressOfTheNameAndTheRcode) {
  auto all = answer(0, {rr(1, {6, 6, 6, 6}, kEvil), rr(1, {192, 0, 2, 20}), rr(1, {192, 0, 2, 80})});
  auto r = dnsReplyA(all.data(), all.size(), 7, "gw.test");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->rcode, 0);
  EXPECT_EQ(r->addresses, (std::vector<std::string>{"192.0.2.20", "192.0.2.80"}));
  auto chain = answer(0, {rr(5, kAtTest), rr(1, {198, 51, 100, 1}, kAtTest), rr(1, {198, 51, 100, 2}, kAtTest)});
  r = dnsReplyA(chain.data(), chain.size(), 7, "gw.test");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->addresses, (std::vector<std::string>{"198.51.100.1", "198.51.100.2"}));
  // Unlike dnsAnswerA, which turns rcode 3 into the error no such host, dnsReplyA reports it as a
  // successful reply with no addresses.
  auto nx = answer(3, {});
  r = dnsReplyA(nx.data(), nx.size(), 7, "gw.test");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rcode, 3);
  EXPECT_TRUE(r->addresses.empty());
  // Counts that promise more than the message holds: no answer to trust.
  auto cut = all;
  // Three bytes less leave the last record one address byte of four. The reply fails as a whole,
  // although the address before it is complete.
  cut.resize(cut.size() - 3);
  EXPECT_EQ(dnsReplyA(cut.data(), cut.size(), 7, "gw.test").error().text(), "malformed answer");
}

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
    auto spoof = answer(0, {rr(1, {6, 6, 6, 7})}, id, question(kEvil));
    ::sendto(srv, spoof.data(), spoof.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    auto good = answer(0, {rr(1, {203, 0, 113, 2})}, id);
    ::sendto(srv, good.data(), good.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  });
  auto got = lookUpDirect("gw.test", {"127.0.0.1"}, 0, std::chrono::milliseconds(5000), ntohs(a.sin_port));
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that can still be joined ends the whole process.
  server.join();
  ::close(srv);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "203.0.113.2");
  EXPECT_EQ(*lookUpDirect("192.0.2.1", {}, 0), "192.0.2.1");
  EXPECT_EQ(lookUpDirect("gw.test", {}, 0).error().text(), "cannot resolve gw.test: no name server");
}

// The doctor asks any server the resolver file names, IPv6 ones too, and
// sends its question again when the first goes unanswered.
TEST(AskServer, AnIPv6ServerThatAnswersOnlyTheSecondDatagram) {
  int srv = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (srv < 0 || ::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) GTEST_SKIP() << "no IPv6 loopback";
  timeval limit{10, 0};  // a client that never asks twice does not hang the test
  ::setsockopt(srv, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  std::thread server([srv] {
    uint8_t q[512];
    sockaddr_in6 from{};
    socklen_t flen = sizeof from;
    // The first query is read and left unanswered; the second overwrites it in q, so the reply
    // carries the id of the datagram read last.
    for (int k = 0; k < 2; ++k) {
      ssize_t n = ::recvfrom(srv, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) return;
    }
    const uint16_t id = static_cast<uint16_t>(q[0] << 8 | q[1]);
    auto nx = answer(3, {}, id);
    ::sendto(srv, nx.data(), nx.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  });
  auto got = askServer("gw.test", "::1", 0, std::chrono::milliseconds(300), 2, ntohs(a.sin6_port));
  server.join();
  ::close(srv);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->rcode, 3);
  EXPECT_EQ(askServer("gw.test", "not-an-address", 0, std::chrono::milliseconds(10)).error().text().rfind(
                "bad name server address not-an-address: ", 0),
            0u);
}

// A name server on loopback that answers over UDP with the truncation flag
// and, when `tcp`, the whole answer over TCP on the same port.
class TruncatingServer {
 public:
  explicit TruncatingServer(bool tcp) {
    // The kernel picks the UDP port, but the same number may be taken for TCP, so up to 20 ports
    // are tried. If none fits, port_ stays 0, which the tests check before they ask.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t alen = sizeof a;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &alen);
      if (!tcp) {
        port_ = ntohs(a.sin_port);
        break;
      }
      tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(tcp_, 4) == 0) {
        port_ = ntohs(a.sin_port);
      } else {
        ::close(tcp_);
        ::close(udp_);
        // serve and the destructor take a negative tcp_ to mean that there is no listener, so a
        // closed descriptor must not stay here.
        tcp_ = -1;
      }
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~TruncatingServer() {
    // The thread uses the sockets until it ends, so they are closed after it. It ends after one
    // exchange, which means a test must send a query or this waits for ever.
    thread_.join();
    ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
  }
  uint16_t port() const { return port_; }
  int tcpQueries = 0;

 private:
  void serve() {
    uint8_t q[512];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(udp_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 12) return;
    const uint16_t id = static_cast<uint16_t>(q[0] << 8 | q[1]);
    auto cut = answer(0, {}, id, question(kGwTest), 0x83);
    ::sendto(udp_, cut.data(), cut.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    if (tcp_ < 0) return;
    int c = ::accept(tcp_, nullptr, nullptr);
    if (c < 0) return;
    uint8_t len[2];
    uint8_t body[512];
    // DNS over TCP puts a two-byte length, high byte first, before the message: the 25 bytes of a
    // gw.test query arrive after 0, 25. MSG_WAITALL collects pieces that arrive apart.
    if (::recv(c, len, 2, MSG_WAITALL) == 2 && ::recv(c, body, static_cast<size_t>(len[0] << 8 | len[1]), MSG_WAITALL) > 0)
      ++tcpQueries;
    // The address appears in this reply alone, so a client that returns it must have read the TCP
    // answer. The 67 bytes give the length prefix 0, 67. The id is the one read over UDP.
    auto whole = answer(0, {rr(5, kAtTest), rr(1, {198, 51, 100, 77}, kAtTest)}, id);
    const uint8_t head[2] = {static_cast<uint8_t>(whole.size() >> 8), static_cast<uint8_t>(whole.size())};
    // In two pieces: a reader must gather the message.
    ::send(c, head, 1, MSG_NOSIGNAL);
    ::send(c, head + 1, 1, MSG_NOSIGNAL);
    ::send(c, whole.data(), whole.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  int udp_ = -1, tcp_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(LookUpDirect, ATruncatedAnswerIsAskedAgainOverTcp) {
  std::optional<Expected<std::string>> got;
  int tcpQueries = 0;
  {
    // The inner block ends the server before the result is checked, so its destructor has joined
    // the thread; got lives outside to survive it.
    TruncatingServer server(true);
    ASSERT_NE(server.port(), 0);
    got = lookUpDirect("gw.test", {"127.0.0.1"}, 0, std::chrono::milliseconds(5000), server.port());
    tcpQueries = server.tcpQueries;
  }
  ASSERT_TRUE(*got) << got->error().text();
  EXPECT_EQ(**got, "198.51.100.77");
  EXPECT_EQ(tcpQueries, 1);
}

TEST(LookUpDirect, ATruncatedAnswerWithoutTcpIsAClearError) {
  TruncatingServer server(false);
  ASSERT_NE(server.port(), 0);
  auto got = lookUpDirect("gw.test", {"127.0.0.1"}, 0, std::chrono::milliseconds(5000), server.port());
  ASSERT_FALSE(got);
  // This server opens no TCP socket, so the retry cannot get an answer from it; the text after the
  // prefix is left open and not compared.
  EXPECT_EQ(got.error().text().rfind("cannot resolve gw.test: TCP: ", 0), 0u) << got.error().text();
}

}  // namespace
}  // namespace halvex::tunnel
