// Two engine devices joined by an in-memory network, with a clock the test
// moves: handshake, data, cryptokey routing, replay, timers and configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "device_impl.h"
#include "memory_net.h"
#include "messages.h"

namespace halvex::wg {
namespace {

using namespace std::chrono_literals;
using testing::MemoryNetwork;
using testing::MemoryTun;
using testing::Packet;
using testing::Wire;

// Both clocks are a fixed base plus one shared offset, so steady and wall time stand still until a
// test calls advance() and then move by the same amount. The offset is atomic because device
// threads read it while the test thread moves it. The returned lambdas hold a pointer to this
// object, so it must outlive every device that uses them.
class FakeClock {
 public:
  DeviceClock device() {
    return DeviceClock{[this] { return base_ + std::chrono::nanoseconds(ns_.load()); },
                       [this] {
                         // The wall clock's own unit: microseconds on macOS.
                         return wallBase_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                std::chrono::nanoseconds(ns_.load()));
                       }};
  }
  // Only changes the offset and wakes no one. A device notices on its next timer tick, which runs
  // in real time, so tests wait for the effect instead of checking it at once.
  void advance(Clock::duration d) { ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

 private:
  std::atomic<int64_t> ns_{0};
  const Clock::time_point base_ = Clock::now();
  const std::chrono::system_clock::time_point wallBase_ = std::chrono::system_clock::now();
};

// Builds a minimal IPv4 packet: 0x45 is version 4 with a header of five 32-bit words (20 bytes),
// bytes 2 and 3 hold the total length in big-endian order, and the checksum stays zero. A payload
// of 1000 gives 1020 bytes, stored as 3 and 252. The payload counts up from the tag, so byte 20 of
// a delivered packet tells which one it is.
Packet ipv4(const char* src, const char* dst, uint8_t tag, size_t payload = 40) {
  Packet p(20 + payload);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  std::memcpy(p.data() + 12, IpAddr::parse(src)->bytes.data(), 4);
  std::memcpy(p.data() + 16, IpAddr::parse(dst)->bytes.data(), 4);
  for (size_t i = 0; i < payload; ++i) p[20 + i] = static_cast<uint8_t>(tag + i);
  return p;
}

// Passing an earlier log size as since counts only what was sent after that moment; a null from
// matches every sender. Empty datagrams are skipped before their type byte is read.
size_t countType(const std::vector<Wire>& log, uint8_t type, const char* from = nullptr, size_t since = 0) {
  size_t n = 0;
  for (size_t i = since; i < log.size(); ++i) {
    const Wire& w = log[i];
    if (w.data.empty() || w.data[0] != type) continue;
    if (from && w.from.addr != *IpAddr::parse(from)) continue;
    ++n;
  }
  return n;
}

// Returns the value from the last matching line, so with several peers the last one reported wins.
// An absent key gives an empty string, which makes std::stoll throw in callers that expect a
// number.
std::string getValue(const std::string& report, const std::string& key) {
  std::string last;
  size_t pos = 0;
  while ((pos = report.find(key + "=", pos)) != std::string::npos) {
    // Accepts a match only at the start of a line: looking for "port" must not stop inside
    // "listen_port=51820". For the full key, the line end at 17 less the 11 characters of the key
    // and the equals sign leaves 5, the length of "51820".
    if (pos == 0 || report[pos - 1] == '\n') {
      const size_t end = report.find('\n', pos);
      last = report.substr(pos + key.size() + 1, end - pos - key.size() - 1);
    }
    pos += key.size();
  }
  return last;
}

// The device owns the TUN; the raw pointer is kept only to inject and read packets and is valid as
// long as dev is.
struct Side {
  MemoryTun* tun = nullptr;
  std::unique_ptr<DeviceImpl> dev;
  Key priv{};
  Key pub{};
};

class DevicePair : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [side, name, addr] : {std::tuple{&a, "hxa", "198.18.0.1"}, std::tuple{&b, "hxb", "198.18.0.2"}}) {
      auto tun = std::make_unique<MemoryTun>(name, 1420);
      side->tun = tun.get();
      DeviceOptions options{clock.device()};
      if (side == &b) options.underLoadQueue = bUnderLoadQueue();
      options.workers = workers();
      side->dev = createDeviceForTest(std::move(tun), net.bind(addr), nullptr, std::move(options));
      side->priv = generatePrivateKey();
      side->pub = publicKey(side->priv);
    }
    ASSERT_TRUE(a.dev->set("private_key=" + hex(a.priv) + "\nlisten_port=51820\npublic_key=" + hex(b.pub) +
                           "\nendpoint=198.18.0.2:51821\nallowed_ip=10.0.0.2/32\n"));
    // B learns A's endpoint from the handshake.
    ASSERT_TRUE(b.dev->set("private_key=" + hex(b.priv) + "\nlisten_port=51821\npublic_key=" + hex(a.pub) +
                           "\nallowed_ip=10.0.0.0/24\n"));
    // Narrows what B accepts from A and routes to it from the /24 to a single address. Without
    // replace_allowed_ips the /32 would merely join the /24.
    ASSERT_TRUE(b.dev->set("public_key=" + hex(a.pub) + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.1/32\n"));
    ASSERT_TRUE(a.dev->up());
    ASSERT_TRUE(b.dev->up());
  }

  static std::string hex(const Key& k) { return toHex(bytes(k)); }
  // The default is 4096 / 8 = 512 queued handshake messages, far more than these tests produce, so
  // B normally answers without asking for a cookie.
  virtual size_t bUnderLoadQueue() const { return DeviceOptions{}.underLoadQueue; }
  virtual size_t workers() const { return 0; }

  // Sends one packet A -> B and waits for it, establishing the session.
  void connect() {
    // Counts from what B has already written, so it also works on a TUN that has seen traffic.
    // Afterwards B holds one more packet, while A's TUN has received nothing; later counts in the
    // tests build on that.
    const size_t before = b.tun->written().size();
    a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 1));
    ASSERT_EQ(b.tun->waitWritten(before + 1).size(), before + 1);
  }

  std::string report(Side& s) { return *s.dev->get(); }

  // The network and the clock are declared before the sides because members are destroyed in
  // reverse order: the devices, whose threads use both, have to go first.
  MemoryNetwork net;
  FakeClock clock;
  Side a, b;
};

TEST_F(DevicePair, DataFlowsBothWaysAfterHandshake) {
  const Packet there = ipv4("10.0.0.1", "10.0.0.2", 7, 100);
  a.tun->inject(there);
  auto got = b.tun->waitWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], there);

  // B was configured without an endpoint for A, so this answer can only be sent because A's
  // handshake taught B the address.
  const Packet back = ipv4("10.0.0.2", "10.0.0.1", 9, 1000);
  b.tun->inject(back);
  auto gotBack = a.tun->waitWritten(1);
  ASSERT_EQ(gotBack.size(), 1u);
  EXPECT_EQ(gotBack[0], back);

  const std::string ra = report(a), rb = report(b);
  EXPECT_GT(std::stoll(getValue(ra, "last_handshake_time_sec")), 0);
  EXPECT_GT(std::stoull(getValue(ra, "tx_bytes")), 0u);
  EXPECT_GT(std::stoull(getValue(ra, "rx_bytes")), 0u);
  EXPECT_EQ(getValue(rb, "endpoint"), "198.18.0.1:51820");
  // Every transport datagram is a 16-byte header, a multiple of 16, and a tag.
  for (const Wire& w : net.log()) {
    if (w.data[0] == msg::kTransport) {
      // The 120-byte packet is padded to 128 and travels in 160 bytes; 160 - 32 leaves 128. The
      // 1020-byte one is padded to 1024 and travels in 1056.
      EXPECT_EQ((w.data.size() - 32) % 16, 0u) << w.data.size();
    }
  }
}

TEST_F(DevicePair, PaddingFollowsTheInterfacesCurrentMtu) {
  connect();
  // 1401 bytes pad to 1408 under the MTU of 1420 the interface had at
  // creation, but never beyond the 1404 it has now.
  a.tun->setMtu(1404);
  // Does the timer work now, so that the smaller MTU is in effect before the packet is injected
  // rather than whenever the timer thread next ticks.
  a.dev->runTimers();
  const size_t mark = net.log().size();
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 3, 1401 - 20));
  ASSERT_EQ(b.tun->waitWritten(2).size(), 2u);
  size_t seen = 0;
  for (const Wire& w : net.log()) {
    // The counter is incremented in the first operand so that it advances for every datagram,
    // including the ones skipped here.
    if (seen++ < mark || w.data[0] != msg::kTransport || w.from.addr != *IpAddr::parse("198.18.0.1")) continue;
    EXPECT_EQ(w.data.size(), msg::kTransportMinSize + 1404) << "padded to a stale MTU";
  }
}

// With no session yet the packets are staged and go out once the handshake is done. They are 40 to
// 49 bytes long and padded to 48 or 64, so comparing whole packets also shows that B cuts the
// padding off again.
TEST_F(DevicePair, PacketsSentBeforeTheHandshakeArriveInOrder) {
  std::vector<Packet> sent;
  for (uint8_t i = 0; i < 10; ++i) {
    sent.push_back(ipv4("10.0.0.1", "10.0.0.2", i, 20 + i));
    a.tun->inject(sent.back());
  }
  EXPECT_EQ(b.tun->waitWritten(10), sent);
}

// The same pair with the crypto pool switched off and with more threads than
// this machine may have cores, so that batches really overtake each other.
class DevicePairWorkers : public DevicePair, public ::testing::WithParamInterface<size_t> {
 protected:
  size_t workers() const override { return GetParam(); }
};

// Puts a 16-bit number in the first two payload bytes, since the 8-bit tag of ipv4() would repeat
// within 2000 packets. Sizes vary from 60 to 259 bytes, so that batches take unequal time: 513
// gives the bytes 2 and 1 and 20 + 40 + 113 = 173 bytes.
Packet numbered(const char* src, const char* dst, uint16_t n) {
  Packet p = ipv4(src, dst, 0, 40 + n % 200);
  p[20] = static_cast<uint8_t>(n >> 8);
  p[21] = static_cast<uint8_t>(n);
  return p;
}

TEST_P(DevicePairWorkers, ManyPacketsBothWaysArriveInOrderAndCountersGoOutSerially) {
  // The session has to exist first, otherwise the start of the burst would be staged behind the
  // handshake instead of going through the batch path.
  connect();
  constexpr uint16_t kCount = 2000;
  const size_t mark = net.log().size();
  const size_t aBefore = a.tun->written().size(), bBefore = b.tun->written().size();
  std::vector<Packet> there, back;
  for (uint16_t i = 0; i < kCount; ++i) {
    there.push_back(numbered("10.0.0.1", "10.0.0.2", i));
    back.push_back(numbered("10.0.0.2", "10.0.0.1", i));
    a.tun->inject(there.back());
    b.tun->inject(back.back());
  }
  // The limit is real time, generous because 4000 packets may be encrypted and decrypted on a slow
  // machine.
  auto gotThere = b.tun->waitWritten(bBefore + kCount, std::chrono::minutes(1));
  auto gotBack = a.tun->waitWritten(aBefore + kCount, std::chrono::minutes(1));
  ASSERT_EQ(gotThere.size(), bBefore + kCount);
  ASSERT_EQ(gotBack.size(), aBefore + kCount);
  EXPECT_TRUE(std::equal(there.begin(), there.end(), gotThere.begin() + static_cast<ptrdiff_t>(bBefore)));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), gotBack.begin() + static_cast<ptrdiff_t>(aBefore)));
  // On the wire each sender's counters go up by one, datagram after datagram.
  auto log = net.log();
  for (const char* from : {"198.18.0.1", "198.18.0.2"}) {
    std::vector<uint64_t> counters;
    for (size_t i = mark; i < log.size(); ++i) {
      const Wire& w = log[i];
      if (w.data[0] == msg::kTransport && w.from.addr == *IpAddr::parse(from)) {
        counters.push_back(msg::getU64(w.data.data() + msg::data::kCounter));
      }
    }
    // At least, not exactly: a keepalive is a transport datagram too and takes a counter from the
    // same sequence.
    ASSERT_GE(counters.size(), kCount) << from;
    for (size_t i = 1; i < counters.size(); ++i) ASSERT_EQ(counters[i], counters[i - 1] + 1) << from << " at " << i;
  }
}

// One means no crypto thread besides the reader, so batches are handled serially; four lets them
// finish out of order, which the emit steps must undo.
INSTANTIATE_TEST_SUITE_P(Pool, DevicePairWorkers, ::testing::Values(1, 4));

TEST_F(DevicePair, InnerSourceMustBelongToTheSendingPeer) {
  connect();
  // B routes 10.0.0.0/24 to A, but A accepts only 10.0.0.2 from B.
  ASSERT_TRUE(b.dev->set("public_key=" + hex(a.pub) + "\nallowed_ip=10.0.0.0/24\n"));
  // Both packets are routed by their destination and reach A encrypted under a valid session. It
  // is A's check of the decrypted source that must tell them apart. The good one follows because
  // delivery keeps order: had the spoofed one been accepted, it would be got[0].
  b.tun->inject(ipv4("10.0.0.99", "10.0.0.1", 1));  // spoofed source
  const Packet good = ipv4("10.0.0.2", "10.0.0.1", 2);
  b.tun->inject(good);
  auto got = a.tun->waitWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], good);
}

TEST_F(DevicePair, PacketWithoutARouteIsDropped) {
  const size_t before = net.log().size();
  // No allowed IP of A covers 10.9.9.9. The routed packet after it marks the point by which the
  // first one has been dealt with, so no waiting for an absence is needed.
  a.tun->inject(ipv4("10.0.0.1", "10.9.9.9", 1));
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 2));
  auto got = b.tun->waitWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][20], 2);
  // Exactly one datagram shows that the unrouted packet was dropped before encryption, not merely
  // refused by B.
  EXPECT_EQ(countType(net.log(), msg::kTransport, "198.18.0.1", before), 1u);
}

TEST_F(DevicePair, ReplayedDatagramIsDropped) {
  connect();
  auto log = net.log();
  Wire replay;
  for (const Wire& w : log) {
    // More than 32 bytes means there is a payload; a keepalive is header and tag alone and would
    // never show up on B's TUN, replayed or not.
    if (w.data[0] == msg::kTransport && w.from.addr == *IpAddr::parse("198.18.0.1") && w.data.size() > 32) replay = w;
  }
  ASSERT_FALSE(replay.data.empty());
  net.deliver(replay);
  // Sent after the copy as a marker: if the replay got through, got[1] would be the first packet
  // with tag 1 rather than 50.
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 50));
  auto got = b.tun->waitWritten(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1][20], 50) << "the replayed copy was delivered";
}

TEST_F(DevicePair, TamperedDatagramIsDropped) {
  connect();
  Wire forged;
  for (const Wire& w : net.log()) {
    if (w.data[0] == msg::kTransport && w.from.addr == *IpAddr::parse("198.18.0.1") && w.data.size() > 32) forged = w;
  }
  ASSERT_FALSE(forged.data.empty());
  // The next genuine packet from A normally carries this same counter. Its arrival below therefore
  // also shows that a datagram failing authentication does not mark its counter as used in the
  // replay window.
  forged.data[8] += 1;  // a counter never used, so only authentication can refuse it
  // Byte 40 lies in the ciphertext, past the 16-byte header.
  forged.data[40] ^= 1;
  net.deliver(forged);
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 60));
  auto got = b.tun->waitWritten(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1][20], 60);
}

TEST_F(DevicePair, HandshakeIsRetriedThenAbandonedWithItsQueuedPackets) {
  // Drops everything addressed to B. Filtered datagrams still appear in the log, which is how the
  // attempts can be counted.
  net.setFilter([](const Wire& w) { return w.to.addr != *IpAddr::parse("198.18.0.2"); });
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 1));
  ASSERT_TRUE(net.waitFor([](const auto& l) { return countType(l, msg::kInitiation) == 1; }));
  // One initiation and 18 retries make 19 attempts. The retries stand for 18 * 5 s = 90 s, though
  // on this clock, moved by 5.4 s to outlast the retry timeout and its jitter, the last goes out
  // at 97.2 s. Each attempt is awaited before time moves on, since two steps taken together could
  // yield a single retry.
  for (size_t attempt = 2; attempt <= 19; ++attempt) {
    clock.advance(5400ms);
    ASSERT_TRUE(net.waitFor([&](const auto& l) { return countType(l, msg::kInitiation) == attempt; }))
        << "attempt " << attempt;
  }
  clock.advance(5400ms);  // 90 s of attempts are over: give up
  a.dev->runTimers();     // returns once the due timers have run, whichever thread ran them
  net.setFilter(nullptr);
  // The next packet starts afresh, and only it arrives.
  const Packet fresh = ipv4("10.0.0.1", "10.0.0.2", 2);
  a.tun->inject(fresh);
  auto got = b.tun->waitWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], fresh) << "a packet queued before giving up was still sent";
  // The 19 abandoned attempts plus the one that the fresh packet started.
  EXPECT_EQ(countType(net.log(), msg::kInitiation), 20u);
}

TEST_F(DevicePair, InitiatorRekeysAfterRekeyTimeAndTrafficGoesOn) {
  connect();
  const long long first = std::stoll(getValue(report(a), "last_handshake_time_sec"));
  // Just past the 120 s after which an initiator rekeys, but short of the 180 s at which the
  // session is refused. The packet can still use the old session and is what triggers the new
  // handshake.
  clock.advance(121s);
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 2));
  ASSERT_TRUE(net.waitFor([](const auto& l) { return countType(l, msg::kResponse) == 2; }));
  ASSERT_EQ(b.tun->waitWritten(2).size(), 2u);
  // The response is in the log before A has processed it, so the report is polled, for up to 10 s
  // of real time.
  for (int i = 0; i < 500 && std::stoll(getValue(report(a), "last_handshake_time_sec")) == first; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(std::stoll(getValue(report(a), "last_handshake_time_sec")), first + 121);
  // Both directions use the new session.
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 3));
  b.tun->inject(ipv4("10.0.0.2", "10.0.0.1", 4));
  EXPECT_EQ(b.tun->waitWritten(3).size(), 3u);
  EXPECT_EQ(a.tun->waitWritten(1).size(), 1u);
}

TEST_F(DevicePair, SessionIsNotUsedPastRejectTime) {
  connect();
  // Handshake messages are dropped but still logged, so A's attempt can be observed although it
  // cannot succeed.
  net.setFilter([](const Wire& w) { return w.data[0] == msg::kTransport; });  // no new handshake can finish
  clock.advance(181s);
  const size_t mark = net.log().size();
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 2));
  // A's initiation proves that it has handled the packet. Only then does the zero count below mean
  // that the expired session was refused, not that the packet was still waiting.
  ASSERT_TRUE(net.waitFor([&](const auto& l) { return countType(l, msg::kInitiation, "198.18.0.1", mark) >= 1; }));
  EXPECT_EQ(countType(net.log(), msg::kTransport, "198.18.0.1", mark), 0u);
}

TEST_F(DevicePair, ReceiverSendsKeepaliveWhenItHasNothingToSay) {
  connect();
  const size_t mark = net.log().size();
  // B has received data and sent none back, so its passive keepalive falls due after 10 s.
  clock.advance(11s);
  ASSERT_TRUE(net.waitFor([&](const auto& l) {
    for (size_t i = mark; i < l.size(); ++i) {
      if (l[i].data[0] == msg::kTransport && l[i].from.addr == *IpAddr::parse("198.18.0.2") &&
          l[i].data.size() == msg::kTransportMinSize) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(b.tun->written().size(), 1u);
  EXPECT_TRUE(a.tun->written().empty()) << "a keepalive must not reach the host";
}

TEST_F(DevicePair, PersistentKeepaliveStartsTheSessionAndRepeats) {
  ASSERT_TRUE(a.dev->set("public_key=" + hex(b.pub) + "\npersistent_keepalive_interval=25\n"));
  ASSERT_TRUE(net.waitFor([](const auto& l) { return countType(l, msg::kResponse) == 1; }));
  // No packet was injected, so this datagram from A can only be a keepalive. It shows that setting
  // the interval starts a handshake by itself.
  ASSERT_TRUE(net.waitFor([](const auto& l) { return countType(l, msg::kTransport, "198.18.0.1") >= 1; }));
  const size_t mark = net.log().size();
  clock.advance(26s);
  ASSERT_TRUE(net.waitFor([&](const auto& l) { return countType(l, msg::kTransport, "198.18.0.1", mark) >= 1; }));
  EXPECT_EQ(getValue(report(a), "persistent_keepalive_interval"), "25");
}

TEST_F(DevicePair, SilentPeerTriggersNewHandshake) {
  connect();
  // B's answers are lost from now on.
  net.setFilter([](const Wire& w) { return w.from.addr != *IpAddr::parse("198.18.0.2"); });
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 2));
  ASSERT_EQ(b.tun->waitWritten(2).size(), 2u);
  const size_t mark = net.log().size();
  // A starts a new handshake when sent data has gone unanswered for the 10 s keepalive timeout
  // plus the 5 s rekey timeout.
  clock.advance(16s);
  EXPECT_TRUE(net.waitFor([&](const auto& l) { return countType(l, msg::kInitiation, "198.18.0.1", mark) >= 1; }));
}

TEST_F(DevicePair, OnlyAuthenticatedTransportCountsAsReceivedAndAProbeIsAnswered) {
  connect();
  // A saw only B's handshake response, B saw A's data.
  EXPECT_EQ(a.dev->transportReceived(), 0u);
  EXPECT_GE(b.dev->transportReceived(), 1u);

  // One-way loss: A's datagrams are lost. B's initiations still reach A and
  // raise its rx_bytes, but prove nothing about A's way out.
  net.setFilter([](const Wire& w) { return w.from.addr != *IpAddr::parse("198.18.0.1"); });
  const uint64_t rx0 = std::stoull(getValue(report(a), "rx_bytes"));
  const size_t mark = net.log().size();
  // Moves past the 5 s that WireGuard keeps between initiations to the same peer, so that the
  // probe is not held back.
  clock.advance(6s);
  b.dev->probePeers();
  ASSERT_TRUE(net.waitFor([&](const auto& l) { return countType(l, msg::kInitiation, "198.18.0.2", mark) >= 1; }));
  ASSERT_TRUE(net.waitFor([&](const auto& l) { return countType(l, msg::kResponse, "198.18.0.1", mark) >= 1; }));
  // Handshake messages raise rx_bytes but not transportReceived(), so only the latter tells
  // whether the peer really gets through with data.
  EXPECT_GT(std::stoull(getValue(report(a), "rx_bytes")), rx0);
  EXPECT_EQ(a.dev->transportReceived(), 0u);

  // With the path whole again, A's probe completes a handshake of its own
  // while the old session keeps carrying data.
  net.setFilter(nullptr);
  const long long hs0 = std::stoll(getValue(report(a), "last_handshake_time_sec"));
  clock.advance(6s);
  a.dev->probePeers();
  // B's handshake never completed because A's response was lost, so hs0 is still the time of the
  // connect() handshake and any later value comes from A's probe.
  for (int i = 0; i < 500 && std::stoll(getValue(report(a), "last_handshake_time_sec")) == hs0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GT(std::stoll(getValue(report(a), "last_handshake_time_sec")), hs0);
  b.tun->inject(ipv4("10.0.0.2", "10.0.0.1", 5));
  EXPECT_EQ(a.tun->waitWritten(1).size(), 1u);
  EXPECT_GE(a.dev->transportReceived(), 1u);
}

TEST_F(DevicePair, PeerRoamingToANewPortIsFollowed) {
  connect();
  ASSERT_TRUE(a.dev->set("listen_port=51830\n"));
  EXPECT_EQ(getValue(report(a), "listen_port"), "51830");
  // A has to speak first: B learns the new port only from an authenticated datagram that arrives
  // from it.
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 2));
  ASSERT_EQ(b.tun->waitWritten(2).size(), 2u);
  EXPECT_EQ(getValue(report(b), "endpoint"), "198.18.0.1:51830");
  b.tun->inject(ipv4("10.0.0.2", "10.0.0.1", 3));
  EXPECT_EQ(a.tun->waitWritten(1).size(), 1u);
}

// B acts as if flooded: every handshake message must prove its source address.
class DevicePairUnderLoad : public DevicePair {
 protected:
  // The device counts as under load from this queue length on, and zero is reached even by an
  // empty queue.
  size_t bUnderLoadQueue() const override { return 0; }
};

TEST_F(DevicePairUnderLoad, InitiatorEarnsACookieThenCompletesTheHandshake) {
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 1));
  ASSERT_TRUE(net.waitFor([](const auto& l) { return countType(l, msg::kCookieReply, "198.18.0.2") == 1; }));
  EXPECT_EQ(countType(net.log(), msg::kResponse), 0u) << "no Diffie-Hellman work without a cookie";
  // The cookie only takes effect in the next initiation, and A sends that when the retry timer
  // fires.
  clock.advance(5400ms);  // the retransmission carries mac2
  auto got = b.tun->waitWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(countType(net.log(), msg::kInitiation), 2u);
  // Still a single cookie reply: the second initiation was accepted on its mac2 instead of being
  // challenged again.
  EXPECT_EQ(countType(net.log(), msg::kCookieReply), 1u);
}

TEST_F(DevicePairUnderLoad, CookieHoldingFloodFromOneAddressIsRateLimitedAndALegitimateHandshakeCompletes) {
  // The attacker earns a real cookie for its address, then sends initiations
  // that pass both MAC checks (from a key B does not know, so each would cost
  // B its Diffie-Hellman work and nothing more).
  auto attacker = net.bind("198.18.0.66");
  ASSERT_TRUE(attacker->open(0));
  const Endpoint toB{*IpAddr::parse("198.18.0.2"), 51821, 0};
  Identity evil;
  evil.privateKey = generatePrivateKey();
  evil.publicKey = publicKey(evil.privateKey);
  evil.has = true;
  Key ss{};
  ASSERT_TRUE(dh(ss, evil.privateKey, b.pub));
  CookieGenerator cookies;
  // Both the mac1 key and the key that decrypts cookie replies derive from the recipient's public
  // key, so the generator has to be set up with B's.
  cookies.init(b.pub);
  auto initiation = [&](uint32_t index) {
    Packet m(msg::kInitiationSize);
    Handshake hs;
    EXPECT_TRUE(createInitiation(m.data(), hs, evil, b.pub, ss, index, tai64n(std::chrono::system_clock::now())));
    // The MACs cover the finished message and must come last. The generator runs on the real clock
    // here, as does consumeReply() below; cookie age is measured between the two, so they must
    // share a clock.
    cookies.addMacs(m.data(), m.size(), Clock::now());
    return m;
  };
  const Packet first = initiation(1);
  ASSERT_TRUE(attacker->send(std::vector<OutDatagram>{{first, toB, {}}}));
  ASSERT_TRUE(net.waitFor([](const auto& l) { return countType(l, msg::kCookieReply, "198.18.0.2") == 1; }));
  std::array<uint8_t, 256> buf{};
  std::array<Datagram, 1> in{Datagram{buf, 0, {}, {}, 0}};
  ASSERT_EQ(*attacker->receive(in), 1u);
  ASSERT_TRUE(cookies.consumeReply(buf.data(), Clock::now()));

  constexpr size_t kFlood = 1000;
  std::vector<Packet> flood;
  // Built only after consumeReply(), because addMacs() fills in mac2 only while it holds a cookie.
  // Indices start at 2 since the first initiation used 1.
  for (size_t i = 0; i < kFlood; ++i) flood.push_back(initiation(static_cast<uint32_t>(i + 2)));
  std::vector<OutDatagram> out;
  for (const auto& m : flood) out.push_back({m, toB, {}});
  // The thread uses the attacker's socket and the datagrams by reference, so they must stay alive
  // and unchanged until the join.
  std::thread flooder([&] { ASSERT_TRUE(attacker->send(out)); });

  // Meanwhile A's handshake: a cookie first, then the retransmission with it.
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 1));
  // One reply went to the attacker's first message and one goes to A. The flood earns none, as its
  // messages already carry a valid mac2.
  ASSERT_TRUE(net.waitFor([](const auto& l) { return countType(l, msg::kCookieReply, "198.18.0.2") == 2; }));
  clock.advance(5400ms);
  auto got = b.tun->waitWritten(1);
  flooder.join();
  ASSERT_EQ(got.size(), 1u) << "the legitimate handshake did not complete during the flood";
  // Whatever the interleaving, the flood got at most two bursts (one before
  // and one after the clock moved), A one initiation.
  EXPECT_LE(b.dev->handshakeDhWork(), 2u * HandshakeRateLimiter::kBurst + 1) << "of " << kFlood << " flood messages";
}

// --- configuration on one device ------------------------------------------

class DeviceConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tun = std::make_unique<MemoryTun>("hxc", 1420);
    dev = createDeviceForTest(std::move(tun), net.bind("198.18.0.5"), nullptr, DeviceOptions{});
    priv = generatePrivateKey();
    peer1 = publicKey(generatePrivateKey());
    peer2 = publicKey(generatePrivateKey());
    // Each public_key line opens a peer, and the lines after it apply to that peer until the next
    // one. Here peer1 gets an endpoint and two prefixes, peer2 a single prefix.
    ASSERT_TRUE(dev->set("private_key=" + h(priv) + "\nlisten_port=51820\npublic_key=" + h(peer1) +
                         "\nendpoint=198.18.0.9:1\nallowed_ip=10.1.0.0/16\nallowed_ip=fd00::/64\npublic_key=" +
                         h(peer2) + "\nallowed_ip=10.2.0.0/16\n"));
  }
  static std::string h(const Key& k) { return toHex(bytes(k)); }

  MemoryNetwork net;
  std::unique_ptr<DeviceImpl> dev;
  Key priv{}, peer1{}, peer2{};
};

TEST_F(DeviceConfig, GetReportsWhatWasSet) {
  const std::string r = *dev->get();
  EXPECT_TRUE(r.starts_with("private_key=" + h(priv) + "\nlisten_port=51820\n")) << r;
  // The whole block is matched as one string, which fixes the order of the lines as well as their
  // values. It is searched for anywhere because peers are kept sorted by key and the keys are
  // random. An unset preshared key is reported as 64 zeros.
  const std::string p1 = "public_key=" + h(peer1) + "\npreshared_key=" + std::string(64, '0') +
                         "\nprotocol_version=1\nendpoint=198.18.0.9:1\nlast_handshake_time_sec=0\n"
                         "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n"
                         "allowed_ip=10.1.0.0/16\nallowed_ip=fd00::/64\n";
  EXPECT_NE(r.find(p1), std::string::npos) << r;
  EXPECT_NE(r.find("allowed_ip=10.2.0.0/16\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("fwmark"), std::string::npos) << "fwmark 0 is not reported";
}

TEST_F(DeviceConfig, BadRequestChangesNothing) {
  const std::string before = *dev->get();
  // The invalid prefix length comes last, behind lines that are valid by themselves. Applying the
  // request line by line would already have changed the port and removed the peers.
  auto s = dev->set("listen_port=9999\nreplace_peers=true\npublic_key=" + h(peer1) + "\nallowed_ip=10.9.0.0/99\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), EINVAL);
  EXPECT_EQ(*dev->get(), before);
}

TEST_F(DeviceConfig, OwnPublicKeyIsNotAPeer) {
  const std::string before = *dev->get();
  auto s = dev->set("public_key=" + h(publicKey(priv)) + "\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), EINVAL);
  EXPECT_EQ(*dev->get(), before);
}

struct PeerEdit {
  const char* name;
  // A plain function pointer, so the lambdas cannot capture; the keys are passed in because they
  // are generated anew for each test.
  std::string (*request)(const std::string& p1, const std::string& p2, const std::string& p3);
  bool has1, has2, has3;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PeerEdit.
void PrintTo(const PeerEdit& e, std::ostream* os) { *os << e.name; }

class DeviceConfigPeers : public DeviceConfig, public ::testing::WithParamInterface<PeerEdit> {};

TEST_P(DeviceConfigPeers, EditsThePeerList) {
  const Key peer3 = publicKey(generatePrivateKey());
  ASSERT_TRUE(dev->set(GetParam().request(h(peer1), h(peer2), h(peer3))));
  const std::string r = *dev->get();
  EXPECT_EQ(r.find(h(peer1)) != std::string::npos, GetParam().has1) << r;
  EXPECT_EQ(r.find(h(peer2)) != std::string::npos, GetParam().has2) << r;
  EXPECT_EQ(r.find(h(peer3)) != std::string::npos, GetParam().has3) << r;
}

// The last argument names each test after its case, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceConfigPeers,
    ::testing::Values(
        PeerEdit{"remove_one", [](auto& p1, auto&, auto&) { return "public_key=" + p1 + "\nremove=true\n"; }, false,
                 true, false},
        PeerEdit{"replace_peers", [](auto&, auto&, auto& p3) { return "replace_peers=true\npublic_key=" + p3 + "\n"; },
                 false, false, true},
        PeerEdit{"update_only_skips_unknown",
                 [](auto&, auto&, auto& p3) { return "public_key=" + p3 + "\nupdate_only=true\n"; }, true, true, false},
        PeerEdit{"remove_unknown_is_harmless",
                 [](auto&, auto&, auto& p3) { return "public_key=" + p3 + "\nremove=true\n"; }, true, true, false},
        PeerEdit{"add_third", [](auto&, auto&, auto& p3) { return "public_key=" + p3 + "\n"; }, true, true, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DeviceConfig, RemovedPeerKeepsNoSecretsForWhoeverStillHoldsIt) {
  ASSERT_TRUE(dev->set("public_key=" + h(peer1) + "\npreshared_key=" + h(generatePrivateKey()) + "\n"));
  // The extra reference keeps the Peer alive after the device drops it, so the test can look at
  // what is left in it.
  std::shared_ptr<Peer> held = dev->peerForTest(peer1);  // as a packet in flight would
  ASSERT_TRUE(held);
  {
    // The scope ends before the next set(), which has to change these same fields; keeping the
    // lock across that call could deadlock.
    std::lock_guard pl(held->mu);
    ASSERT_FALSE(isZero(held->presharedKey));
    ASSERT_FALSE(isZero(held->staticStatic));
  }
  ASSERT_TRUE(dev->set("public_key=" + h(peer1) + "\nremove=true\n"));
  std::lock_guard pl(held->mu);
  EXPECT_TRUE(held->removed);
  EXPECT_TRUE(isZero(held->presharedKey));
  EXPECT_TRUE(isZero(held->staticStatic));
}

TEST_F(DeviceConfig, AllowedIpMovesToTheLastPeerThatClaimsIt) {
  ASSERT_TRUE(dev->set("public_key=" + h(peer2) + "\nallowed_ip=10.1.0.0/16\n"));
  const std::string r = *dev->get();
  // A prefix belongs to one peer at a time, so it must appear once, in the section of peer2.
  // Random keys make the order of the sections unpredictable: if peer2 comes last the prefix only
  // has to follow its key, otherwise it has to lie between the two keys.
  const size_t p1 = r.find(h(peer1)), p2 = r.find(h(peer2)), ip = r.find("allowed_ip=10.1.0.0/16");
  ASSERT_NE(ip, std::string::npos);
  EXPECT_EQ(r.find("allowed_ip=10.1.0.0/16", ip + 1), std::string::npos);
  EXPECT_TRUE((p1 < p2) ? ip > p2 : (ip > p2 && ip < p1)) << r;
}

TEST_F(DeviceConfig, PortInUseIsRefusedAndTheOldPortKept) {
  // The device is brought up first so that changing the port means opening it at once, where the
  // conflict shows.
  ASSERT_TRUE(dev->up());
  auto other = net.bind("198.18.0.5");
  ASSERT_TRUE(other->open(51900));
  auto s = dev->set("listen_port=51900\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), EADDRINUSE);
  EXPECT_EQ(getValue(*dev->get(), "listen_port"), "51820");
}

TEST_F(DeviceConfig, IpcAnswersWholeRequests) {
  // A blank line ends a request and likewise its reply, whose last line is the errno. The value 22
  // below is EINVAL, given both for a malformed value and for an unknown operation.
  const std::string got = dev->ipc("get=1\n\n");
  EXPECT_TRUE(got.ends_with("\nerrno=0\n\n")) << got;
  EXPECT_EQ(dev->ipc("set=1\nlisten_port=51821\n\n"), "errno=0\n\n");
  EXPECT_EQ(getValue(*dev->get(), "listen_port"), "51821");
  EXPECT_EQ(dev->ipc("set=1\nlisten_port=x\n\n"), "errno=22\n\n");
  EXPECT_EQ(dev->ipc("dance=1\n\n"), "errno=22\n\n");
}

TEST_F(DeviceConfig, ClosedDeviceRefusesConfiguration) {
  dev->close();
  // A second close must do nothing, since the destructor may also run on a device that was closed
  // explicitly.
  dev->close();
  auto s = dev->set("listen_port=1\n");
  EXPECT_FALSE(s);
  EXPECT_FALSE(dev->up());
}

}  // namespace
}  // namespace halvex::wg
