// The portable UDP binding on real loopback sockets (127.0.0.1 and ::1 only),
// alone and under two engine devices with in-memory TUNs. The round trips run
// the Linux batched binding too, where it is built.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

#include "crypto.h"
#include "halvex/wg/device.h"
#include "memory_net.h"
#include "posix_bind.h"
#include "sockaddr.h"
#include "uapi.h"
#if defined(__linux__)
#include "linux_bind.h"
#endif

namespace halvex::wg {
namespace {

using namespace std::chrono_literals;
using testing::MemoryTun;
using testing::Packet;

// The address is dereferenced unchecked, so pass only literals that parse. The scope id is 0,
// which means a link-local address would need its scope set by the caller.
Endpoint at(const char* addr, uint16_t port) { return Endpoint{*IpAddr::parse(addr), port, 0}; }

// Byte i is tag + i modulo 256, so with tag 200 byte 56 wraps to 0. Two payloads of one size with
// different tags differ in every byte, which lets a comparison catch swapped datagrams as well as
// damaged ones.
Packet payload(size_t size, uint8_t tag) {
  Packet p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(tag + i);
  return p;
}

struct Received {
  Packet data;
  Endpoint from;
  LocalAddr local;
};

// Receives until `count` datagrams are in, in calls of at most `capacity`.
// A watchdog closes the binding after a generous limit, so a lost datagram
// fails the test instead of hanging it.
std::vector<Received> receive(Bind& bind, size_t count, size_t capacity = 8, size_t bufSize = 65536,
                              size_t* largestCall = nullptr) {
  // The watchdog works through the binding itself: close() makes a blocked receive() return 0, and
  // that ends the loop below with fewer than `count` datagrams. After a timeout the binding stays
  // closed, so later sends on it fail until it is opened again.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return done; })) bind.close();
  });
  std::vector<std::vector<uint8_t>> storage(capacity, std::vector<uint8_t>(bufSize));
  std::vector<Datagram> batch(capacity);
  // Each entry gets its own buffer, since one call may fill all of them before any is read. The
  // storage must not be resized while the batch is in use.
  for (size_t i = 0; i < capacity; ++i) batch[i].buf = storage[i];
  std::vector<Received> got;
  while (got.size() < count) {
    auto n = bind.receive(batch);
    if (!n || *n == 0) break;
    // This counts batch entries, not datagrams: one joined entry may yield several results below.
    if (largestCall) *largestCall = std::max(*largestCall, *n);
    for (size_t i = 0; i < *n; ++i) {
      // Datagrams the kernel joined are taken apart again.
      const size_t seg = batch[i].segmentSize ? batch[i].segmentSize : batch[i].size;
      // A joined entry of 2500 bytes with segment size 1200 gives pieces of 1200, 1200 and 100
      // bytes. An entry of size 0, which the Linux binding reports for a truncated datagram, gives
      // no piece; the loop does not start, so the step of 0 does no harm. Because an entry is
      // always unpacked whole, the result may hold more than `count` datagrams.
      for (size_t off = 0; off < batch[i].size; off += seg) {
        auto start = batch[i].buf.begin() + static_cast<long>(off);
        got.push_back({Packet(start, start + static_cast<long>(std::min(seg, batch[i].size - off))), batch[i].from,
                       batch[i].local});
      }
    }
  }
  {
    // The flag changes under the mutex so that the watchdog cannot test it, miss the notification
    // and then sleep out its full ten seconds before closing a binding the test still needs.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  // The thread refers to locals of this function and to the binding, so it must end before the
  // return; destroying a thread that is still joinable would also terminate the process.
  watchdog.join();
  return got;
}

// The empty third member requests no source address, which leaves that choice to the kernel. The
// status is the binding's own: an error says that some datagram failed, not that the whole batch
// stayed behind.
Status sendAll(Bind& bind, const std::vector<std::pair<Packet, Endpoint>>& datagrams) {
  std::vector<OutDatagram> out;
  for (const auto& [data, to] : datagrams) out.push_back({data, to, {}});
  return bind.send(out);
}

class PosixBindTest : public ::testing::Test {
 protected:
  // An open binding on a kernel-chosen port.
  std::unique_ptr<Bind> opened(uint16_t* port) {
    // Port 0 asks for a free port, and the number returned holds for both sockets, because
    // openPair() binds IPv6 to the port IPv4 was given. On failure the port is 0, which callers
    // can test.
    auto b = makePosixBind();
    auto p = b->open(0);
    EXPECT_TRUE(p) << p.error().text();
    *port = p ? *p : 0;
    return b;
  }
};

// --- endpoint <-> socket address -------------------------------------------

struct SockaddrCase {
  const char* name;
  const char* endpoint;
  uint32_t scopeId;
  const char* sentTo;  // the endpoint a datagram for it is addressed to
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes, pointers included.
void PrintTo(const SockaddrCase& c, std::ostream* os) { *os << c.name; }

class SockaddrConversion : public ::testing::TestWithParam<SockaddrCase> {};

TEST_P(SockaddrConversion, DestinationIsUnmappedAndSurvivesTheRoundTrip) {
  const SockaddrCase& c = GetParam();
  auto e = Endpoint::parse(c.endpoint);
  ASSERT_TRUE(e) << c.endpoint;
  // The scope is set by hand on both sides because the endpoint texts in the table carry none.
  e->scopeId = c.scopeId;
  auto want = Endpoint::parse(c.sentTo);
  ASSERT_TRUE(want) << c.sentTo;
  // An IPv4 socket address has no field for a scope, so an IPv4 result is expected with 0 whatever
  // the case supplied.
  want->scopeId = want->addr.family == 6 ? c.scopeId : 0;

  const Endpoint to = unmapped(*e);
  EXPECT_EQ(to, *want) << to.toString();
  // The storage starts uninitialised, so the round trip holds only if toSockaddr() writes every
  // field that fromSockaddr() reads back.
  sockaddr_storage ss;
  const socklen_t len = toSockaddr(to, ss);
  // The bindings hand this length to the kernel with the address, so it has to be that of the
  // family's own structure, not of sockaddr_storage.
  EXPECT_EQ(len, to.addr.family == 4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  EXPECT_EQ(ss.ss_family, to.addr.family == 4 ? AF_INET : AF_INET6);
  EXPECT_EQ(fromSockaddr(ss), to);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, SockaddrConversion,
    ::testing::Values(SockaddrCase{"IPv4", "192.0.2.1:51820", 0, "192.0.2.1:51820"},
                      SockaddrCase{"IPv6", "[2001:db8::1]:443", 0, "[2001:db8::1]:443"},
                      SockaddrCase{"LinkLocalKeepsItsScope", "[fe80::1]:7", 3, "[fe80::1]:7"},
                      SockaddrCase{"MappedBecomesIPv4", "[::ffff:192.0.2.1]:51820", 0, "192.0.2.1:51820"},
                      SockaddrCase{"CompatibleIsNotMapped", "[::192.0.2.1]:1", 0, "[::192.0.2.1]:1"},
                      SockaddrCase{"Nat64IsNotMapped", "[64:ff9b::c000:201]:1", 0, "[64:ff9b::c000:201]:1"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(SockaddrConversionEdges, UnknownFamilyGivesAnUnsetEndpoint) {
  sockaddr_storage ss{};
  ss.ss_family = AF_UNIX;
  EXPECT_FALSE(fromSockaddr(ss).valid());
}

// --- datagrams both ways, per binding and destination family -----------------

using BindFactory = std::unique_ptr<Bind> (*)();

struct RoundTripCase {
  const char* name;
  BindFactory make;
  const char* to;        // address A sends to (B's port)
  const char* seenFrom;  // the address B sees A at, and answers to
  const char* seenAt;    // the local address B reports (nullptr: not reported)
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class BindRoundTrip : public ::testing::TestWithParam<RoundTripCase> {
 protected:
  std::unique_ptr<Bind> opened(uint16_t* port) {
    auto b = GetParam().make();
    auto p = b->open(0);
    EXPECT_TRUE(p) << p.error().text();
    *port = p ? *p : 0;
    return b;
  }
};

// The test drives a full exchange: A sends five datagrams, B collects them in calls of at most
// three entries, then B answers to the endpoint it was given. Comparing by index is valid because
// all five go to one address and so through one queue.
TEST_P(BindRoundTrip, BatchesArriveInOrderFromTheSendersEndpointAndTheAnswerGoesBack) {
  const RoundTripCase& c = GetParam();
  uint16_t portA = 0, portB = 0;
  auto a = opened(&portA);
  auto b = opened(&portB);
  ASSERT_NE(portA, 0);
  ASSERT_NE(portB, 0);
  // The checks on the sender's endpoint tell A from B by port alone, as both use the same loopback
  // address.
  ASSERT_NE(portA, portB);

  std::vector<std::pair<Packet, Endpoint>> there;
  // The sizes are 1, 700, 1400, 2100 and 2800 bytes. Each is larger than the one before, and the
  // Linux binding ends a run at a larger datagram, so here it sends every one as a message of its
  // own.
  for (size_t i = 0; i < 5; ++i) there.push_back({payload(i == 0 ? 1 : 700 * i, static_cast<uint8_t>(i)), at(c.to, portB)});
  ASSERT_TRUE(sendAll(*a, there));

  size_t largest = 0;
  auto got = receive(*b, there.size(), 3, 65536, &largest);
  ASSERT_EQ(got.size(), there.size());
  EXPECT_LE(largest, 3u);  // never more than the batch holds
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].data, there[i].first) << "datagram " << i;
    EXPECT_EQ(got[i].from, at(c.seenFrom, portA)) << got[i].from.toString();
    // The portable binding does not fill in the local address, so its rows hold nullptr and skip
    // this check.
    if (c.seenAt) {
      EXPECT_EQ(got[i].local.addr, *IpAddr::parse(c.seenAt)) << got[i].local.addr.toString();
    }
  }

  // B answers to the endpoint it saw, as the engine does for a roaming peer.
  ASSERT_TRUE(sendAll(*b, {{payload(64, 9), got[0].from}}));
  auto back = receive(*a, 1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].data, payload(64, 9));
  EXPECT_EQ(back[0].from, at(c.seenFrom, portB));
}

// Preprocessor conditionals inside the arguments of a macro are undefined behaviour, so the rows
// that exist only on Linux are added in a function instead of in the instantiation.
std::vector<RoundTripCase> roundTripCases() {
  std::vector<RoundTripCase> cases{
      {"PosixIPv4", makePosixBind, "127.0.0.1", "127.0.0.1", nullptr},
      {"PosixIPv6", makePosixBind, "::1", "::1", nullptr},
      {"PosixIPv4MappedGoesOutOverIPv4", makePosixBind, "::ffff:127.0.0.1", "127.0.0.1", nullptr},
  };
#if defined(__linux__)
  cases.insert(cases.end(),
               {{"LinuxIPv4", makeDefaultBind, "127.0.0.1", "127.0.0.1", "127.0.0.1"},
                {"LinuxIPv6", makeDefaultBind, "::1", "::1", "::1"},
                {"LinuxIPv4MappedGoesOutOverIPv4", makeDefaultBind, "::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1"}});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Families, BindRoundTrip, ::testing::ValuesIn(roundTripCases()),
                         [](const auto& tc) { return std::string(tc.param.name); });

#if defined(__linux__)
// --- both families served fairly ---------------------------------------------

struct FairnessCase {
  const char* name;
  const char* busy;    // floods B with more than many batches' worth
  const char* queued;  // one datagram behind the flood
};

void PrintTo(const FairnessCase& c, std::ostream* os) { *os << c.name; }

class LinuxBindFairness : public ::testing::TestWithParam<FairnessCase> {};

// The Linux binding begins a fresh socket pair with IPv4 and swaps the order on each pass. If IPv4
// is the busy family and fills the first call, the second starts with IPv6 and finds the lone
// datagram; if IPv6 is busy, the first call already reads IPv4 first. Two calls are therefore
// enough in both cases.
TEST_P(LinuxBindFairness, AQueuedDatagramOfOneFamilyIsNotStarvedByABusyOther) {
  auto a = makeDefaultBind();
  auto b = makeDefaultBind();
  auto portA = a->open(0), portB = b->open(0);
  ASSERT_TRUE(portA && portB);
  constexpr size_t kFlood = 256, kBatch = 8;
  std::vector<std::pair<Packet, Endpoint>> flood(kFlood, {payload(32, 1), at(GetParam().busy, *portB)});
  ASSERT_TRUE(sendAll(*a, flood));
  ASSERT_TRUE(sendAll(*a, {{payload(48, 2), at(GetParam().queued, *portB)}}));

  // Every receive call fills its batch from the flood; the lone datagram must
  // still come within the first two.
  std::vector<std::vector<uint8_t>> storage(kBatch, std::vector<uint8_t>(2048));
  // The buffers also suit a flood that arrives joined: the sender puts at most 64 datagrams in one
  // message, and 64 of 32 bytes make 2048, exactly one buffer.
  std::vector<Datagram> batch(kBatch);
  for (size_t i = 0; i < kBatch; ++i) batch[i].buf = storage[i];
  bool found = false;
  for (int call = 0; call < 2 && !found; ++call) {
    auto n = b->receive(batch);
    ASSERT_TRUE(n && *n > 0);
    // The size identifies the lone datagram. Flood entries are 32 bytes or, when joined, a
    // multiple of 32, and 48 is neither.
    for (size_t i = 0; i < *n; ++i) found = found || batch[i].size == 48;
  }
  EXPECT_TRUE(found) << "the " << GetParam().queued << " datagram waited behind the flood";
}

// --- segmentation and joining offloads, each switched off in turn ------------

class LinuxBindOffloads : public ::testing::TestWithParam<const char*> {
 protected:
  // The variable has to be set before the test body opens its bindings, because openPair() asks
  // which offloads are disabled at that point. It belongs to the whole process, hence the removal
  // in TearDown(), without which later tests would inherit the switch.
  void SetUp() override { ::setenv("HALVEX_WG_OFFLOADS_OFF", GetParam(), 1); }
  void TearDown() override { ::unsetenv("HALVEX_WG_OFFLOADS_OFF"); }
};

TEST_P(LinuxBindOffloads, RunsOfSameSizedDatagramsArriveWholeAndInOrder) {
  auto a = makeDefaultBind();
  auto b = makeDefaultBind();
  auto portA = a->open(0), portB = b->open(0);
  ASSERT_TRUE(portA && portB);
  // Runs the sender may send as one message each (same size, one peer, the
  // last shorter), broken by a change of size, of destination and of family.
  std::vector<std::pair<Packet, Endpoint>> out;
  // With segmentation on, these do not fit one message: 54 datagrams make 64800 bytes and a 55th
  // would pass the limit of 65000. The first message therefore takes 54 and the second the other
  // 16, plus the 700-byte datagram that follows, since a run may end with a shorter one.
  for (size_t i = 0; i < 70; ++i) out.push_back({payload(1200, static_cast<uint8_t>(i)), at("127.0.0.1", *portB)});
  out.push_back({payload(700, 200), at("127.0.0.1", *portB)});
  for (size_t i = 0; i < 5; ++i) out.push_back({payload(300, static_cast<uint8_t>(i)), at("::1", *portB)});
  for (size_t i = 0; i < 5; ++i) out.push_back({payload(1200, static_cast<uint8_t>(i + 100)), at("127.0.0.1", *portB)});
  ASSERT_TRUE(sendAll(*a, out));
  auto got = receive(*b, out.size());
  ASSERT_EQ(got.size(), out.size());
  std::vector<Packet> want4, want6, got4, got6;
  // Order is compared per family only. The two sockets have separate queues, and receive()
  // alternates which it reads first, so the order between families is not defined.
  for (const auto& [data, to] : out) (to.addr.family == 4 ? want4 : want6).push_back(data);
  for (const auto& r : got) {
    (r.from.addr.family == 4 ? got4 : got6).push_back(r.data);
    EXPECT_EQ(r.from.port, *portA);
  }
  EXPECT_EQ(got4, want4);
  EXPECT_EQ(got6, want6);
}

// A source address that is not ours (gone, say, after the host moved) is
// dropped for the kernel's choice; it must not also cost the socket its
// segmentation offload. Over IPv6 the kernel says EINVAL, which a refused
// segmentation also says, and which once switched the offload off for good.
TEST(LinuxBindSource, ASourceThatIsNotOursKeepsSegmentationOn) {
  auto a = makeDefaultBind();
  auto b = makeDefaultBind();
  auto portA = a->open(0), portB = b->open(0);
  ASSERT_TRUE(portA && portB);
  // This comes from the range reserved for documentation, so the host is not expected to own it.
  // The refused send makes the binding drop the source and retry the same message with its segment
  // size kept.
  const LocalAddr notOurs{*IpAddr::parse("2001:db8::77"), 0};
  std::vector<Packet> data;
  std::vector<OutDatagram> out;
  for (size_t i = 0; i < 8; ++i) data.push_back(payload(1200, static_cast<uint8_t>(i)));
  for (const auto& d : data) out.push_back({d, at("::1", *portB), notOurs});
  ASSERT_TRUE(a->send(out));
  auto got = receive(*b, data.size());
  // Only the number and the first payload matter in this round; it shows that the datagrams went
  // out despite the refused source.
  ASSERT_EQ(got.size(), data.size());
  EXPECT_EQ(got[0].data, data[0]);

  // The next run of same-sized datagrams still leaves as one segmented
  // message: the receiving socket gets it joined.
  for (auto& o : out) o.local = {};
  ASSERT_TRUE(a->send(out));
  std::vector<uint8_t> storage(65536);
  // A single entry makes the difference visible. Had the offload been paused by the first send,
  // this call would return one datagram of 1200 bytes with segment size 0; joined, it returns all
  // eight as 9600 bytes.
  std::array<Datagram, 1> batch;
  batch[0].buf = storage;
  auto n = b->receive(batch);
  ASSERT_TRUE(n && *n == 1);
  EXPECT_EQ(batch[0].segmentSize, 1200u);
  EXPECT_EQ(batch[0].size, 8 * 1200u);
}

INSTANTIATE_TEST_SUITE_P(Switches, LinuxBindOffloads, ::testing::Values("", "udp-gso", "udp-gro", "all"),
                         [](const auto& tc) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name and no empty one. The dash is therefore removed,
                           // giving Off_udpgso for udp-gso, and the empty value gets a name of its
                           // own.
                           std::string s = tc.param;
                           std::erase(s, '-');
                           return s.empty() ? std::string("AllOn") : "Off_" + s;
                         });

INSTANTIATE_TEST_SUITE_P(Families, LinuxBindFairness,
                         ::testing::Values(FairnessCase{"BusyIPv4QueuedIPv6", "127.0.0.1", "::1"},
                                           FairnessCase{"BusyIPv6QueuedIPv4", "::1", "127.0.0.1"}),
                         [](const auto& tc) { return std::string(tc.param.name); });
#endif

TEST_F(PosixBindTest, OneBatchToBothFamiliesArrivesOnBothSockets) {
  uint16_t portA = 0, portB = 0;
  auto a = opened(&portA);
  auto b = opened(&portB);
  ASSERT_TRUE(sendAll(*a, {{payload(10, 1), at("127.0.0.1", portB)},
                           {payload(20, 2), at("::1", portB)},
                           {payload(30, 3), at("127.0.0.1", portB)},
                           {payload(40, 4), at("::1", portB)}}));
  auto got = receive(*b, 4);
  ASSERT_EQ(got.size(), 4u);
  // Each family keeps its own order; the two sockets interleave as they will.
  std::vector<Packet> v4, v6;
  for (const auto& r : got) {
    (r.from.addr.family == 4 ? v4 : v6).push_back(r.data);
    EXPECT_EQ(r.from, at(r.from.addr.family == 4 ? "127.0.0.1" : "::1", portA));
  }
  EXPECT_EQ(v4, (std::vector<Packet>{payload(10, 1), payload(30, 3)}));
  EXPECT_EQ(v6, (std::vector<Packet>{payload(20, 2), payload(40, 4)}));
}

TEST_F(PosixBindTest, DatagramLargerThanTheBufferIsDroppedNotCut) {
  uint16_t portA = 0, portB = 0;
  auto a = opened(&portA);
  auto b = opened(&portB);
  ASSERT_TRUE(sendAll(*a, {{payload(200, 1), at("127.0.0.1", portB)}, {payload(10, 2), at("127.0.0.1", portB)}}));
  // The buffers hold 64 bytes, so the 200-byte datagram comes back marked as truncated. The
  // binding skips it without using up the batch entry, and the 10-byte one lands in the first
  // slot.
  auto got = receive(*b, 1, 4, 64);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, payload(10, 2));
}

TEST_F(PosixBindTest, UnsendableDatagramIsReportedAndTheRestOfTheBatchStillGoes) {
  uint16_t portA = 0, portB = 0;
  auto a = opened(&portA);
  auto b = opened(&portB);
  // An unset endpoint has no address family, so send() finds no socket for it, records
  // EAFNOSUPPORT and goes on. The error kept is the first of the batch, which is why the bad
  // datagram may stand ahead of the good one.
  auto s = sendAll(*a, {{payload(10, 1), Endpoint{}}, {payload(10, 2), at("127.0.0.1", portB)}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), EAFNOSUPPORT) << s.error().text();
  auto got = receive(*b, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, payload(10, 2));

  a->close();
  // close() sets both descriptors to -1, so a send on a closed binding takes the same path as an
  // unset endpoint and returns an error.
  auto closed = sendAll(*a, {{payload(10, 3), at("127.0.0.1", portB)}});
  EXPECT_FALSE(closed);
}

// --- open, close, rebind -----------------------------------------------------

#if defined(__linux__)
// Waits (bounded) until the thread sleeps in the kernel, so that close() is
// seen to wake a receive that is really blocked rather than one not yet begun.
void waitUntilBlocked(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 5000; ++i) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string stat = ss.str();
    // The line has the form "id (name) state ...", and a thread name may itself contain
    // parentheses, so the search runs from the end. The state letter is two places after the last
    // one, past a space; S is an interruptible sleep. If the limit runs out, the function simply
    // returns and the test goes on.
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S') return;
    std::this_thread::sleep_for(1ms);
  }
}
#endif

TEST_F(PosixBindTest, CloseWakesABlockedReceiveAndReopeningWorks) {
  uint16_t port = 0;
  auto b = opened(&port);
  // The thread passes its id out before it calls receive(), so the id alone does not prove that it
  // is blocked; the wait below covers the gap.
  std::promise<pid_t> tid;
  auto result = std::async(std::launch::async, [&] {
#if defined(__linux__)
    tid.set_value(::gettid());
#else
    tid.set_value(0);
#endif
    std::vector<uint8_t> buf(2048);
    std::array<Datagram, 4> batch;
    // All four entries can share one buffer because no datagram is sent to this binding before
    // close() ends the call.
    for (auto& d : batch) d.buf = buf;
    return b->receive(batch);
  });
  [[maybe_unused]] const pid_t t = tid.get_future().get();
#if defined(__linux__)
  waitUntilBlocked(t);
#endif
  b->close();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "receive() stayed blocked after close()";
  auto n = result.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  b->close();  // idempotent

  // receive() never drains the waker, so the signal from the closes above is still pending here.
  // open() clears it before it opens new sockets; otherwise each poll on the reopened binding
  // would return at once.
  auto again = b->open(0);
  ASSERT_TRUE(again) << again.error().text();
  uint16_t senderPort = 0;
  auto sender = opened(&senderPort);
  ASSERT_TRUE(sendAll(*sender, {{payload(5, 7), at("::1", *again)}}));
  auto got = receive(*b, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, at("::1", senderPort));
}

TEST_F(PosixBindTest, RebindingMovesToTheNewPortAndReleasesTheOld) {
  uint16_t oldPort = 0, freedPort = 0, senderPort = 0;
  auto a = opened(&oldPort);
  auto other = opened(&freedPort);
  // Opening and closing a second binding yields a port number that was just free for both
  // families, a concrete target for the move.
  other->close();
  auto sender = opened(&senderPort);

  auto moved = a->open(freedPort);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, freedPort);
  ASSERT_TRUE(sendAll(*sender, {{payload(8, 1), at("127.0.0.1", freedPort)}, {payload(8, 2), at("::1", freedPort)}}));
  EXPECT_EQ(receive(*a, 2).size(), 2u);

  // Both sockets of the old port are gone: another binding gets it whole.
  auto reuse = makePosixBind();
  // openPair() needs the port for IPv4 and IPv6 alike, so success here shows that neither old
  // socket was left open.
  auto p = reuse->open(oldPort);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, oldPort);
}

TEST_F(PosixBindTest, PortTakenForIPv6OnlyIsRefusedAndNothingStaysBound) {
  // A bare IPv6-only socket holds the port for IPv6; IPv4 is still free.
  const int holder = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  const int one = 1;
  ASSERT_EQ(::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one), 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a6;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a6), &len), 0);
  const uint16_t port = ntohs(a6.sin6_port);

  auto b = makePosixBind();
  // The IPv4 bind succeeds and the IPv6 one fails with EADDRINUSE. Only errors that mean the host
  // has no IPv6 let openPair() carry on with IPv4 alone, so this one closes the IPv4 socket and
  // fails the call.
  auto p = b->open(port);
  ::close(holder);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().sysErrno(), EADDRINUSE) << p.error().text();
  std::array<uint8_t, 16> buf;
  std::array<Datagram, 1> batch{Datagram{buf, 0, {}, {}, 0}};
  auto n = b->receive(batch);  // closed, so it returns at once
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  // The IPv4 socket opened on the way was released too.
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  // A leftover IPv4 socket on the wildcard address would make this loopback bind fail with
  // EADDRINUSE, as neither socket sets address reuse.
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(port);
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0) << std::strerror(errno);
  ::close(probe);
}

TEST_F(PosixBindTest, NoFirewallMarkButZeroIsAccepted) {
  uint16_t port = 0;
  auto b = opened(&port);
  EXPECT_TRUE(b->setMark(0));
  auto s = b->setMark(51820);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), EOPNOTSUPP) << s.error().text();
}

TEST_F(PosixBindTest, InterfacePinIsKeptAcrossReopeningAndAnUnknownInterfaceIsRefused) {
  // The name exists on Linux; where the loopback interface is called something else, the lookup
  // gives 0 and the test is skipped.
  const unsigned lo = ::if_nametoindex("lo");
  if (lo == 0) GTEST_SKIP() << "no interface named lo";
  uint16_t portA = 0, portB = 0;
  auto a = opened(&portA);
  auto b = opened(&portB);
  auto pinned = a->setInterface(lo);
  ASSERT_TRUE(pinned) << pinned.error().text();
  // close() leaves the stored index alone, and openPair() applies it again to the new sockets.
  a->close();
  auto reopened = a->open(0);
  ASSERT_TRUE(reopened) << reopened.error().text();
  portA = *reopened;

  // No interface has this index: refused, and the sockets keep working as before.
  auto s = a->setInterface(0x7ffffff0);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().sysErrno(), 0) << s.error().text();
  // A refused index must leave the earlier pin in force. Traffic over loopback, the interface that
  // was pinned, shows that the sockets still work.
  ASSERT_TRUE(sendAll(*a, {{payload(10, 1), at("127.0.0.1", portB)}, {payload(20, 2), at("::1", portB)}}));
  auto got = receive(*b, 2);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(a->setInterface(0));
}

TEST(BindInterfacePin, OnlyZeroWhereTheBindingCannotPin) {
  testing::MemoryNetwork net;
  auto bind = net.bind("198.18.0.1");
  EXPECT_TRUE(bind->setInterface(0));
  auto s = bind->setInterface(3);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), EOPNOTSUPP);
}

// --- two engine devices over the binding ------------------------------------

Packet ipv4(const char* src, const char* dst, uint8_t tag, size_t size) {
  // Size must be at least 20, the length of the header written here. The total length is
  // big-endian: 1400 becomes the bytes 5 and 120, since 5 * 256 + 120 = 1400. Version 4, time to
  // live 64 and protocol 17 (UDP) are set, with the addresses at offsets 12 and 16; what is not
  // set keeps the payload pattern.
  Packet p = payload(size, tag);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  std::memcpy(p.data() + 12, IpAddr::parse(src)->bytes.data(), 4);
  std::memcpy(p.data() + 16, IpAddr::parse(dst)->bytes.data(), 4);
  return p;
}

std::string value(const std::string& report, const std::string& key) {
  // The added newline lets the first line match like the others, and requiring one before the key
  // keeps "port" from matching inside "listen_port". For "listen_port=5" the match is at 0 and the
  // value starts at 0 + 11 + 2 = 13. A missing key gives an empty string, and for a repeated key
  // the first line counts.
  const std::string lines = "\n" + report;
  const size_t at = lines.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 2;
  return lines.substr(start, lines.find('\n', start) - start);
}

struct Side {
  // The device owns the TUN; this pointer is only for injecting and reading packets and is valid
  // no longer than dev.
  MemoryTun* tun = nullptr;
  std::unique_ptr<Device> dev;
  Key priv{};
  uint16_t port = 0;
};

struct FamilyCase {
  const char* name;
  const char* loopback;
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

// Two devices on the portable binding, each up on a kernel-chosen port.
class DevicesOverLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [side, name] : {std::pair{&a, "hxpa"}, std::pair{&b, "hxpb"}}) {
      auto tun = std::make_unique<MemoryTun>(name, 1420);
      // The pointer has to be taken before the move, which leaves the local variable empty.
      side->tun = tun.get();
      auto dev = Device::create(std::move(tun), makePosixBind(), nullptr);
      ASSERT_TRUE(dev) << dev.error().text();
      side->dev = std::move(*dev);
      side->priv = generatePrivateKey();
      ASSERT_TRUE(side->dev->set("private_key=" + hex(side->priv) + "\nlisten_port=0\n"));
      ASSERT_TRUE(side->dev->up());
      // The configuration asks for port 0, so the real number is read back once the device is up.
      // If the report had no such key, std::stoi would throw on the empty string and the test
      // would fail here.
      side->port = static_cast<uint16_t>(std::stoi(value(*side->dev->get(), "listen_port")));
      ASSERT_NE(side->port, 0);
    }
  }

  static std::string hex(const Key& k) { return toHex(bytes(k)); }
  static std::string endpoint(const char* addr, uint16_t port) { return at(addr, port).toString(); }

  Side a, b;
};

// The parameter is mixed in separately so that tests without a family can use the same two devices
// through the plain fixture.
class PosixBindDevices : public DevicesOverLoopback, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(PosixBindDevices, HandshakeAndDataBothWaysOverLoopback) {
  const char* lo = GetParam().loopback;
  // A knows where B is; B learns A's endpoint from the handshake.
  ASSERT_TRUE(a.dev->set("public_key=" + hex(publicKey(b.priv)) + "\nendpoint=" + endpoint(lo, b.port) +
                         "\nallowed_ip=10.0.0.2/32\n"));
  ASSERT_TRUE(b.dev->set("public_key=" + hex(publicKey(a.priv)) + "\nallowed_ip=10.0.0.1/32\n"));

  const Packet there = ipv4("10.0.0.1", "10.0.0.2", 3, 200);
  a.tun->inject(there);
  auto atB = b.tun->waitWritten(1);
  ASSERT_EQ(atB.size(), 1u) << "no packet through the tunnel A -> B";
  EXPECT_EQ(atB[0], there);

  // This direction has to come second, because B was given no endpoint for A and can answer only
  // once A's handshake has shown it one.
  const Packet back = ipv4("10.0.0.2", "10.0.0.1", 5, 1400);
  b.tun->inject(back);
  auto atA = a.tun->waitWritten(1);
  ASSERT_EQ(atA.size(), 1u) << "no packet through the tunnel B -> A";
  EXPECT_EQ(atA[0], back);

  const std::string ra = *a.dev->get(), rb = *b.dev->get();
  // A's port here can only have come from the received datagrams, as B's configuration never named
  // it.
  EXPECT_EQ(value(rb, "endpoint"), endpoint(lo, a.port)) << rb;
  EXPECT_GT(std::stoll(value(ra, "last_handshake_time_sec")), 0) << ra;
  EXPECT_GT(std::stoll(value(rb, "last_handshake_time_sec")), 0) << rb;
  EXPECT_GT(std::stoull(value(ra, "rx_bytes")), 0u);
  EXPECT_GT(std::stoull(value(rb, "rx_bytes")), 0u);
}

TEST_F(DevicesOverLoopback, SettingAFirewallMarkIsRefusedWithEOPNOTSUPP) {
  EXPECT_EQ(a.dev->ipc("set=1\nfwmark=7\n\n"), "errno=" + std::to_string(EOPNOTSUPP) + "\n\n");
  // An empty result means that the refused mark did not enter the device's report.
  EXPECT_EQ(value(*a.dev->get(), "fwmark"), "");
  EXPECT_EQ(a.dev->ipc("set=1\nfwmark=0\n\n"), "errno=0\n\n");
}

INSTANTIATE_TEST_SUITE_P(Families, PosixBindDevices,
                         ::testing::Values(FamilyCase{"IPv4", "127.0.0.1"}, FamilyCase{"IPv6", "::1"}),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace halvex::wg
