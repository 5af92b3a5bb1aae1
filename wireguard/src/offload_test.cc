// Cutting TUN super-packets into MTU-sized packets and joining decrypted
// packets of one flow again: headers, lengths, checksums, sequence numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "offload_linux.h"

namespace halvex::wg::offload {
namespace {

using Packet = std::vector<uint8_t>;
constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr uint8_t kSyn = 0x02, kPsh = 0x08, kAck = 0x10;

// Header fields are read and written one byte at a time in network order, so what the tests expect
// depends neither on the host's byte order nor on alignment.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2); }
// Only the low 16 bits of v are kept and a larger value is cut without notice, so packet() needs
// sizes that fit a 16-bit length field.
void put16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}

// The defaults give TCP over IPv4. packet() writes fixed addresses, so flows of one family and
// protocol are told apart by their ports.
struct Flow {
  bool v4 = true;
  uint8_t proto = kTcp;
  uint16_t sport = 40000, dport = 5201;
  std::vector<uint8_t> ext = {};  // IPv6 extension headers: (type, length in bytes) pairs
};

// Adds up the second item of each pair: {0, 8, 60, 8} gives 16, which makes ipLen() 56. A last
// item without a partner is ignored.
size_t extLen(const Flow& f) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < f.ext.size(); i += 2) n += f.ext[i + 1];
  return n;
}
size_t ipLen(const Flow& f) { return f.v4 ? 20 : 40 + extLen(f); }
size_t l4Len(const Flow& f) { return f.proto == kTcp ? 32 : 8; }  // TCP with 12 bytes of options

// One four-byte tail serves both families: the IPv6 pseudo-header is laid out differently and has
// a wider length, but zero words add nothing and the order of words does not change the sum. A
// 132-byte TCP segment gives the tail 0, 132, 0, 6. Only 16 bits of the length go in, so l4 must
// not exceed 65,535.
uint64_t pseudo(const uint8_t* p, bool v4, uint8_t proto, size_t l4) {
  uint64_t s = v4 ? sumBytes(p + 12, 8) : sumBytes(p + 8, 32);
  const uint8_t tail[4] = {static_cast<uint8_t>(l4 >> 8), static_cast<uint8_t>(l4), 0, proto};
  return sumBytes(tail, 4, s);
}

// The transport checksum, made afresh over the packet as it is.
void resum(Packet& p, const Flow& f) {
  uint8_t* l4 = &p[ipLen(f)];
  const size_t l4Total = p.size() - ipLen(f), at = f.proto == kTcp ? 16 : 6;
  // The field lies inside the summed range, so it must be zero first, or the old checksum would be
  // counted into the new one.
  l4[at] = l4[at + 1] = 0;
  uint16_t sum = static_cast<uint16_t>(~fold(sumBytes(l4, l4Total, pseudo(p.data(), f.v4, f.proto, l4Total))));
  // In UDP a stored zero means that no checksum was made, so a computed zero is sent as 0xffff,
  // which counts the same in ones' complement.
  if (f.proto == kUdp && sum == 0) sum = 0xffff;
  std::memcpy(l4 + at, &sum, 2);
}

// One packet of the flow with `payload` bytes (tagged so that order shows),
// sequence number seq, correct lengths and checksums.
Packet packet(const Flow& f, size_t payload, uint32_t seq, uint8_t flags = kAck, uint8_t tag = 0) {
  const size_t ip = ipLen(f), hdr = ip + l4Len(f);
  // The vector starts zeroed, so header bytes not set below, the checksum fields among them, are
  // zero.
  Packet p(hdr + payload);
  if (f.v4) {
    p[0] = 0x45;
    // IPv4 counts its own header in this length. IPv6 below leaves out its 40 fixed bytes but
    // counts the extension headers.
    put16(&p[2], p.size());
    put16(&p[4], 0x1234);
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = f.proto;
    const uint8_t addrs[8] = {10, 99, 0, 1, 10, 99, 0, 2};
    std::memcpy(&p[12], addrs, 8);
  } else {
    p[0] = 0x60;
    put16(&p[4], p.size() - 40);
    // Emptiness decides here, not the type's value, because 0 is a valid type (hop-by-hop
    // options).
    p[6] = f.ext.empty() ? f.proto : f.ext[0];
    p[7] = 64;
    p[8] = 0x20;
    p[9] = 0x01;
    p[23] = 1;
    p[24] = 0x20;
    p[25] = 0x01;
    p[39] = 2;
    // Each extension header: the next one's type, its length in 8-byte units
    // beyond the first, and options that are only padding (PadN).
    size_t at = 40;
    for (size_t i = 0; i + 1 < f.ext.size(); i += 2) {
      const size_t len = f.ext[i + 1];
      // Each header names the one after it. With {0, 8, 60, 8} the fixed header holds 0, the first
      // extension header 60 and the last one the transport protocol.
      p[at] = i + 2 < f.ext.size() ? f.ext[i + 2] : f.proto;
      // An 8-byte header stores 0 and a 16-byte one 1, so the lengths in ext must be multiples of
      // 8 and not zero.
      p[at + 1] = static_cast<uint8_t>(len / 8 - 1);
      p[at + 2] = 1;
      // Two bytes of extension header and two of the option itself come before the padding, so a
      // 16-byte header has 12 bytes of it.
      p[at + 3] = static_cast<uint8_t>(len - 4);
      at += len;
    }
  }
  uint8_t* l4 = &p[ip];
  put16(l4, f.sport);
  put16(l4 + 2, f.dport);
  if (f.proto == kTcp) {
    put32(l4 + 4, seq);
    put32(l4 + 8, 777);
    // The header length sits in the upper four bits, counted in 4-byte words: 32 bytes give 8,
    // stored as 0x80.
    l4[12] = static_cast<uint8_t>((l4Len(f) / 4) << 4);
    l4[13] = flags;
    put16(l4 + 14, 512);
    const uint8_t opts[12] = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 7};  // timestamps
    std::memcpy(l4 + 20, opts, sizeof opts);
  } else {
    put16(l4 + 4, p.size() - ip);
  }
  // The bytes run on with the sequence number modulo 256, so the segment at 100 continues the
  // pattern of the 100 bytes from 0. A misplaced segment shows in the payload unless it is off by
  // a multiple of 256.
  for (size_t i = 0; i < payload; ++i) p[hdr + i] = static_cast<uint8_t>(tag + seq + i);
  if (f.v4) {
    // The header checksum has to wait until the other IPv4 fields are set. In the same way resum()
    // comes last because it covers the payload.
    const uint16_t sum = static_cast<uint16_t>(~fold(sumBytes(p.data(), 20)));
    std::memcpy(&p[10], &sum, 2);
  }
  resum(p, f);
  return p;
}

// Lengths and checksums of a finished packet are right.
void expectValid(const Packet& p, const Flow& f) {
  // A range that includes its own correct checksum sums to 0xffff, so nothing has to be zeroed or
  // computed again. Lengths are held against the vector's real size, and pseudo() gets that size
  // too, so a wrong length field cannot hide behind a checksum made from it.
  const size_t ip = ipLen(f);
  if (f.v4) {
    EXPECT_EQ(be16(&p[2]), p.size());
    EXPECT_EQ(fold(sumBytes(p.data(), ip)), 0xffff) << "IPv4 header checksum";
  } else {
    EXPECT_EQ(be16(&p[4]) + 40u, p.size());
  }
  const size_t l4 = p.size() - ip;
  if (f.proto == kUdp) {
    EXPECT_EQ(be16(&p[ip + 4]), l4);
  }
  EXPECT_EQ(fold(sumBytes(&p[ip], l4, pseudo(p.data(), f.v4, f.proto, l4))), 0xffff) << "transport checksum";
}

// The super-packet the kernel would hand over: one header, all the payload,
// the transport checksum left partial.
Packet superPacket(const Flow& f, size_t payload, uint32_t seq, uint8_t flags, VnetHdr& h, uint16_t mss) {
  Packet p = packet(f, payload, seq, flags);
  h.flags = kNeedsCsum;
  // UDP has one type for both families, while TCP has one for each.
  h.gsoType = f.proto == kUdp ? kGsoUdpL4 : f.v4 ? kGsoTcp4 : kGsoTcp6;
  h.gsoSize = mss;
  h.hdrLen = static_cast<uint16_t>(ipLen(f) + l4Len(f));
  h.csumStart = static_cast<uint16_t>(ipLen(f));
  // Counted from csumStart, not from the start of the packet.
  h.csumOffset = f.proto == kTcp ? 16 : 6;
  return p;
}

struct SplitCase {
  const char* name;
  Flow flow;
};
// GoogleTest finds this overload through the argument's type and prints the name in failures
// instead of the struct's raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitterTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitterTest, CutsASuperPacketIntoWholePacketsThatJoinBackIntoIt) {
  const Flow f = GetParam().flow;
  const uint16_t mss = 1000;
  // 3123 bytes make three segments of 1000 and one of 123, so a short last segment is covered too.
  const size_t payload = 3 * mss + 123;
  VnetHdr h;
  const Packet big = superPacket(f, payload, 5000, kAck | kPsh, h, mss);
  Splitter s;
  ASSERT_TRUE(s.start(h, big.data(), big.size()));
  ASSERT_EQ(s.remaining(), 4u);
  const size_t hdr = ipLen(f) + l4Len(f);
  std::vector<Packet> segs;
  Packet joined;
  while (s.remaining() > 0) {
    // The largest segment here is 40 + 32 + 1000 = 1072 bytes, so 2048 leaves room. The resize
    // drops what next() did not fill, since expectValid() takes the vector's size as the packet's.
    Packet out(2048);
    out.resize(s.next(out.data()));
    expectValid(out, f);
    joined.insert(joined.end(), out.begin() + static_cast<long>(hdr), out.end());
    segs.push_back(out);
  }
  EXPECT_EQ(segs.back().size(), hdr + 123);
  EXPECT_EQ(joined, Packet(big.begin() + static_cast<long>(hdr), big.end())) << "payload lost or reordered";
  if (f.proto == kTcp) {
    for (size_t i = 0; i < segs.size(); ++i) {
      const uint8_t* t = &segs[i][ipLen(f)];
      // Each segment starts one mss after the one before: 5000, 6000, 7000, 8000.
      EXPECT_EQ(be32(t + 4), 5000 + i * mss);
      // PSH marks the end of the data, so only the last segment may carry it. On an earlier one it
      // would also end the joined run too soon on the way back.
      EXPECT_EQ(t[13], i + 1 == segs.size() ? (kAck | kPsh) : kAck) << "segment " << i;
    }
  }
  if (f.v4) {
    EXPECT_NE(be16(&segs[0][4]), be16(&segs[1][4])) << "IPv4 identification repeated";
  }

  // The way back: the segments join into one unit whose header says how
  // the kernel may cut it again.
  std::vector<std::span<const uint8_t>> spans(segs.begin(), segs.end());
  // With true the UDP shapes may join as well. The Coalescer holds a span of the packets, so spans
  // and segs must stay alive while its iovecs are in use.
  Coalescer c(true);
  c.build(spans);
  ASSERT_EQ(c.units(), 1u);
  auto iov = c.iov(0);
  Packet written;
  // Lays the buffers end to end, as one writev would hand them to the TUN.
  for (const auto& v : iov) written.insert(written.end(), static_cast<uint8_t*>(v.iov_base), static_cast<uint8_t*>(v.iov_base) + v.iov_len);
  const VnetHdr back = VnetHdr::read(written.data());
  EXPECT_EQ(back.gsoType, h.gsoType);
  EXPECT_EQ(back.gsoSize, mss);
  EXPECT_EQ(back.hdrLen, hdr);
  EXPECT_EQ(back.csumStart, h.csumStart);
  EXPECT_EQ(back.csumOffset, h.csumOffset);
  Packet rejoined(written.begin() + kVnetHdrSize, written.end());
  ASSERT_EQ(rejoined.size(), big.size());
  // Only the payload is compared at this point, because the joined header's transport checksum is
  // still partial.
  EXPECT_EQ(Packet(rejoined.begin() + static_cast<long>(hdr), rejoined.end()),
            Packet(big.begin() + static_cast<long>(hdr), big.end()));
  // Completing the partial checksum gives a valid whole packet.
  ASSERT_TRUE(completeChecksum(back, rejoined.data(), rejoined.size()));
  expectValid(rejoined, f);
}

INSTANTIATE_TEST_SUITE_P(Shapes, SplitterTest,
                         ::testing::Values(SplitCase{"TcpIPv4", {true, kTcp}}, SplitCase{"TcpIPv6", {false, kTcp}},
                                           SplitCase{"UdpIPv4", {true, kUdp}}, SplitCase{"UdpIPv6", {false, kUdp}}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(SplitterEdges, ShapesThatCannotBeCutAreRefused) {
  Flow tcp;
  VnetHdr h;
  Packet p = superPacket(tcp, 3000, 1, kAck, h, 1000);
  Splitter s;
  // Each variant changes one field of a header that otherwise fits the packet, so a refusal can
  // only come from that field. A segment size of zero would leave nothing to divide the payload
  // by.
  VnetHdr zero = h;
  zero.gsoSize = 0;
  EXPECT_FALSE(s.start(zero, p.data(), p.size()));
  VnetHdr wrongFamily = h;
  wrongFamily.gsoType = kGsoTcp6;
  EXPECT_FALSE(s.start(wrongFamily, p.data(), p.size()));
  VnetHdr udpForTcp = h;
  udpForTcp.gsoType = kGsoUdpL4;
  EXPECT_FALSE(s.start(udpForTcp, p.data(), p.size()));
  // 30 bytes hold the 20-byte IPv4 header but only 10 of the 32 TCP header bytes.
  EXPECT_FALSE(s.start(h, p.data(), 30)) << "truncated header";
  p[0] = 0x55;
  EXPECT_FALSE(s.start(h, p.data(), p.size())) << "not IP";
}

constexpr uint8_t kHopByHop = 0, kRouting = 43, kFragment = 44, kDestOptions = 60;

// TCP and UDP over IPv6 with extension headers in front (as an application
// asking for IPV6_DSTOPTS gets): every segment carries them unchanged, with
// its own lengths and checksums.
TEST(SplitterIpv6Extensions, CutsSuperPacketsBehindOptionHeaders) {
  const Flow flows[] = {
      {false, kTcp, 40000, 5201, {kDestOptions, 8}},
      {false, kUdp, 40000, 5201, {kDestOptions, 16}},
      {false, kTcp, 40000, 5201, {kHopByHop, 8, kDestOptions, 8}},
  };
  for (const Flow& f : flows) {
    SCOPED_TRACE(testing::Message() << (f.proto == kTcp ? "TCP" : "UDP") << " behind " << extLen(f) << " bytes");
    const uint16_t mss = 1200;
    VnetHdr h;
    const Packet big = superPacket(f, 3 * mss + 7, 9000, kAck, h, mss);
    Splitter s;
    ASSERT_TRUE(s.start(h, big.data(), big.size()));
    ASSERT_EQ(s.remaining(), 4u);
    const size_t hdr = ipLen(f) + l4Len(f);
    Packet joined;
    for (size_t i = 0; s.remaining() > 0; ++i) {
      // There is no spare room here, so maxSize() has to count the extension headers too: 48 + 32
      // + 1200 = 1280 bytes for the first flow.
      Packet out(s.maxSize());
      out.resize(s.next(out.data()));
      expectValid(out, f);
      // The comparison starts at byte 6 because bytes 4 and 5 hold the payload length, which
      // differs in the shorter last segment. From there it covers the next-header type, the hop
      // limit, the addresses and the extension headers.
      EXPECT_TRUE(std::equal(big.begin() + 6, big.begin() + static_cast<long>(ipLen(f)), out.begin() + 6))
          << "extension headers of segment " << i;
      if (f.proto == kTcp) {
        EXPECT_EQ(be32(&out[ipLen(f) + 4]), 9000 + i * mss);
      }
      joined.insert(joined.end(), out.begin() + static_cast<long>(hdr), out.end());
    }
    EXPECT_EQ(joined, Packet(big.begin() + static_cast<long>(hdr), big.end()));
  }
}

TEST(SplitterIpv6Extensions, HeadersThatChangeWhatTheChecksumCoversAreRefused) {
  for (uint8_t type : {kFragment, kRouting}) {
    Flow f{false, kTcp, 40000, 5201, {type, 8}};
    VnetHdr h;
    Packet big = superPacket(f, 3000, 1, kAck, h, 1000);
    // packet() wrote 4 here as the length of its padding option. A routing header keeps its count
    // of segments left in the same byte, and while that is not zero the destination in the fixed
    // header is not the final one.
    if (type == kRouting) big[40 + 3] = 1;  // one segment left: the checksum's address is another
    Splitter s;
    EXPECT_FALSE(s.start(h, big.data(), big.size())) << int{type};
  }
}

// --- joining on the way back --------------------------------------------------

struct JoinCase {
  const char* name;
  // A plain function pointer takes lambdas without captures, and the packets are built when the
  // test runs, not when the cases are registered.
  std::vector<Packet> (*packets)();
  bool udp;                     // the TUN takes UDP super-packets
  std::vector<size_t> segments;  // per unit written
};
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class CoalescerTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(CoalescerTest, JoinsOnlyWhatTheKernelCanCutAgain) {
  const auto packets = GetParam().packets();
  std::vector<std::span<const uint8_t>> spans(packets.begin(), packets.end());
  Coalescer c(GetParam().udp);
  c.build(spans);
  std::vector<size_t> got;
  size_t bytes = 0, payloadBytes = 0;
  for (size_t i = 0; i < c.units(); ++i) {
    got.push_back(c.segments(i));
    for (const auto& v : c.iov(i)) bytes += v.iov_len;
  }
  EXPECT_EQ(got, GetParam().segments);
  // Nothing lost, nothing doubled: every packet's bytes (headers once per unit).
  for (const auto& p : packets) payloadBytes += p.size();
  size_t headers = 0;
  for (size_t i = 0; i < c.units(); ++i) {
    // iov[0] is the virtio-net header and iov[1] the unit's packet headers. A unit of one spares
    // no headers, so its list need not be looked into.
    if (c.segments(i) > 1) {
      const auto iov = c.iov(i);
      headers += (c.segments(i) - 1) * iov[1].iov_len;
    }
  }
  // For OneFlowInSequence three packets of 152 bytes make 456. Less two spared headers of 52 bytes
  // and plus 10 for the virtio-net header that is 362, the same as 10 + 52 + 300.
  EXPECT_EQ(bytes, payloadBytes - headers + c.units() * kVnetHdrSize);
}

Flow tcp4() { return Flow{}; }
Flow other() {
  Flow f;
  f.sport = 40001;
  return f;
}
Flow udp(bool v4 = true) {
  Flow f;
  f.v4 = v4;
  f.proto = kUdp;
  return f;
}
// A payload byte changed after the checksum was made.
Packet altered(Packet p) {
  // Flipping a single bit is sure to change the sum. The packet needs a payload, or the flip would
  // land in a header.
  p.back() ^= 0x40;
  return p;
}
Packet badIpv4Header(Packet p) {
  // The pseudo-header leaves this field out, so the TCP checksum still holds and only a check of
  // the IPv4 header can tell.
  p[5] ^= 1;  // the identification, under the header checksum
  return p;
}
Packet withoutUdpChecksum(Packet p, const Flow& f) {
  // Zero in this field says that the sender made no checksum, so there is nothing to verify the
  // datagram by. The offsets are those of UDP and do not fit a TCP flow.
  p[ipLen(f) + 6] = p[ipLen(f) + 7] = 0;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Batches, CoalescerTest,
    ::testing::Values(
        JoinCase{"OneFlowInSequence",
                 [] { return std::vector{packet(tcp4(), 100, 0), packet(tcp4(), 100, 100), packet(tcp4(), 100, 200)}; },
                 false, {3}},
        JoinCase{"ShortSegmentEndsTheRun",
                 [] {
                   // The 60-byte segment may join because the last of a unit can be shorter, but
                   // it closes the unit. The third packet follows on at 160 and still opens a new
                   // one.
                   return std::vector{packet(tcp4(), 100, 0), packet(tcp4(), 60, 100), packet(tcp4(), 100, 160)};
                 },
                 false, {2, 1}},
        JoinCase{"GapInSequenceStartsAnew",
                 [] { return std::vector{packet(tcp4(), 100, 0), packet(tcp4(), 100, 300)}; }, false, {1, 1}},
        JoinCase{"TwoFlowsInterleaved",
                 [] {
                   // Packets are matched to a unit by flow, not by being neighbours, so both flows
                   // join although they alternate. Units come out in the order of their first
                   // packets.
                   return std::vector{packet(tcp4(), 100, 0), packet(other(), 100, 0), packet(tcp4(), 100, 100),
                                      packet(other(), 100, 100)};
                 },
                 false, {2, 2}},
        JoinCase{"SynAndPureAckStandAlone",
                 [] {
                   // A SYN takes up one sequence number, so the data starts at 1. The SYN and the
                   // empty ACK each get a unit, and the segments at 1 and 101 share the third.
                   return std::vector{packet(tcp4(), 0, 0, kSyn), packet(tcp4(), 0, 1), packet(tcp4(), 100, 1),
                                      packet(tcp4(), 100, 101)};
                 },
                 false, {1, 1, 2}},
        JoinCase{"PushEndsTheRun",
                 [] {
                   // The second segment follows on at 100, but joining it would put the PSH in the
                   // middle of a unit, and a later cut could only give it to the last segment.
                   return std::vector{packet(tcp4(), 100, 0, kAck | kPsh), packet(tcp4(), 100, 100)};
                 },
                 false, {1, 1}},
        JoinCase{"UdpOnlyWhereTheKernelTakesIt",
                 [] {
                   Flow u;
                   u.proto = kUdp;
                   // The first two datagrams have one size and would join if UDP were allowed, so
                   // the flag alone keeps them apart.
                   return std::vector{packet(u, 200, 0), packet(u, 200, 0), packet(u, 50, 0)};
                 },
                 false, {1, 1, 1}},
        JoinCase{"UdpSameSizeJoined",
                 [] {
                   Flow u;
                   u.proto = kUdp;
                   // The 50-byte datagram ends the first unit as its short last segment, so the
                   // fourth, full-sized again, has to start another.
                   return std::vector{packet(u, 200, 0), packet(u, 200, 0), packet(u, 50, 0), packet(u, 200, 0)};
                 },
                 true, {3, 1}},
        // What fails its own checksum goes to the kernel alone, which drops
        // and counts it; the rest of the flow still joins.
        JoinCase{"TcpSegmentAlteredAfterItsChecksumGoesAlone",
                 [] {
                   // The altered segment does not move its flow forward: the first unit still
                   // expects 100, so the segment at 200 opens a new unit, which the one at 300
                   // joins.
                   return std::vector{packet(tcp4(), 100, 0), altered(packet(tcp4(), 100, 100)),
                                      packet(tcp4(), 100, 200), packet(tcp4(), 100, 300)};
                 },
                 false, {1, 1, 2}},
        JoinCase{"FirstTcpSegmentAlteredGoesAlone",
                 [] {
                   // The altered packet opens a unit that nothing may join, even though the next
                   // segment follows on from it.
                   return std::vector{altered(packet(tcp4(), 100, 0)), packet(tcp4(), 100, 100),
                                      packet(tcp4(), 100, 200)};
                 },
                 false, {1, 2}},
        JoinCase{"WrongIpv4HeaderChecksumGoesAlone",
                 [] {
                   return std::vector{packet(tcp4(), 100, 0), packet(tcp4(), 100, 100),
                                      badIpv4Header(packet(tcp4(), 100, 200))};
                 },
                 false, {2, 1}},
        JoinCase{"UdpWithAWrongChecksumGoesAlone",
                 [] {
                   // UDP has no sequence numbers, so the third datagram can still join the first
                   // across the altered one, unlike in the TCP case. That gives 2 and 1 for IPv4,
                   // then 1 and 1 for IPv6.
                   return std::vector{packet(udp(), 200, 0), altered(packet(udp(), 200, 0)), packet(udp(), 200, 0),
                                      packet(udp(false), 200, 0), altered(packet(udp(false), 200, 0))};
                 },
                 true, {2, 1, 1, 1}},
        JoinCase{"UdpWithoutAChecksumIsNeverJoined",
                 [] {
                   // Each pair has one flow and one size, so only the absent checksum keeps its
                   // datagrams apart.
                   return std::vector{withoutUdpChecksum(packet(udp(false), 200, 0), udp(false)),
                                      withoutUdpChecksum(packet(udp(false), 200, 0), udp(false)),
                                      withoutUdpChecksum(packet(udp(), 200, 0), udp()),
                                      withoutUdpChecksum(packet(udp(), 200, 0), udp())};
                 },
                 true, {1, 1, 1, 1}}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(Coalescer, JoinedTcpRunTakesThePushAndLatestWindowOfItsLastSegment) {
  std::vector<Packet> ps{packet(tcp4(), 100, 0), packet(tcp4(), 100, 100, kAck | kPsh)};
  // The window differs from the 512 that packet() writes, so the joined header shows which segment
  // it was taken from. The checksum must be made again afterwards, or the segment would be kept
  // out of the unit.
  put16(&ps[1][20 + 14], 900);
  resum(ps[1], tcp4());
  std::vector<std::span<const uint8_t>> spans(ps.begin(), ps.end());
  Coalescer c(false);
  c.build(spans);
  ASSERT_EQ(c.units(), 1u);
  const auto* hdr = static_cast<const uint8_t*>(c.iov(0)[1].iov_base);
  EXPECT_EQ(hdr[20 + 13], kAck | kPsh);
  EXPECT_EQ(be16(hdr + 20 + 14), 900);
  // One IPv4 header, one TCP header and both payloads make 252 bytes. The header checksum checked
  // next has to match this new length, not the first packet's.
  EXPECT_EQ(be16(hdr + 2), 20 + 32 + 200);
  EXPECT_EQ(fold(sumBytes(hdr, 20)), 0xffff);
}

// Runs of same-sized UDP datagrams (the sizes that lost bursts at a 1420
// MTU) and full-sized TCP segments: every joined unit's length fields hold its
// real length, which stays within 65,535 bytes, and no datagram is lost.
TEST(Coalescer, JoinedRunsFitTheirLengthFields) {
  struct Case {
    Flow flow;
    size_t payload;
  };
  std::vector<Case> cases;
  for (size_t size : {1365, 1337, 1285, 1260, 1236, 1170, 1092, 1074, 1057, 1040}) {
    cases.push_back({udp(true), size});
    cases.push_back({udp(false), size});
  }
  // With 52 bytes of headers over IPv4 and 72 over IPv6, both TCP sizes fill a packet of 1420
  // bytes exactly.
  cases.push_back({tcp4(), 1368});
  cases.push_back({Flow{false, kTcp}, 1348});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.flow.v4 ? "IPv4 " : "IPv6 ") << (c.flow.proto == kUdp ? "UDP " : "TCP ")
                                    << c.payload);
    std::vector<Packet> ps;
    // Even the smallest payload is too much for one unit: 64 times 1040 is 66,560 bytes before any
    // header. The sequence numbers run on, so TCP is split by size and not by a gap.
    for (uint32_t i = 0; i < Coalescer::kMaxSegments; ++i) {
      ps.push_back(packet(c.flow, c.payload, static_cast<uint32_t>(i * c.payload)));
    }
    std::vector<std::span<const uint8_t>> spans(ps.begin(), ps.end());
    Coalescer co(true);
    co.build(spans);
    size_t segments = 0;
    for (size_t u = 0; u < co.units(); ++u) {
      segments += co.segments(u);
      Packet unit;
      const auto iov = co.iov(u);
      // Starts at 1 to leave out the virtio-net header, which is not part of the IP packet or of
      // its length fields.
      for (size_t k = 1; k < iov.size(); ++k) {
        unit.insert(unit.end(), static_cast<uint8_t*>(iov[k].iov_base),
                    static_cast<uint8_t*>(iov[k].iov_base) + iov[k].iov_len);
      }
      ASSERT_LE(unit.size(), 65535u) << "unit " << u;
      const size_t ip = ipLen(c.flow);
      if (c.flow.v4) {
        EXPECT_EQ(be16(&unit[2]), unit.size()) << "IPv4 total length, unit " << u;
      } else {
        EXPECT_EQ(be16(&unit[4]) + 40u, unit.size()) << "IPv6 payload length, unit " << u;
      }
      if (c.flow.proto == kUdp) {
        EXPECT_EQ(be16(&unit[ip + 4]), unit.size() - ip) << "UDP length, unit " << u;
      }
    }
    // A split must carry the packet that no longer fits over into the next unit. One dropped at
    // the boundary would make this sum fall short of 64.
    EXPECT_EQ(segments, Coalescer::kMaxSegments);
    EXPECT_GT(co.units(), 1u) << "64 full-sized packets do not fit one unit";
  }
}

// Against RFC 1071 done the slow way, big-endian 16-bit words, at every
// length around the 16-byte steps and the odd tail, from odd addresses too.
TEST(Checksum, SumsAndCopiesMatchTheTextbookSum) {
  std::vector<uint8_t> src(400), dst(400);
  // The bytes step down by 7 and wrap modulo 256, so neighbours differ and a skipped or swapped
  // byte changes the sum or the copy.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(0xff - i * 7);
  for (size_t start : {size_t{0}, size_t{1}, size_t{3}}) {
    // Stopping at 300 of 400 bytes keeps dst[n] inside the buffer for the check against writing
    // past the end.
    for (size_t n = 0; n + start <= 300; ++n) {
      const uint8_t* p = src.data() + start;
      uint32_t ref = 0x1234;  // a carried-in partial sum, as the pseudo-header brings
      // An odd last byte is the high half of a word whose low half is zero. At most 150 words are
      // added, so 32 bits hold the sum before it is folded.
      for (size_t i = 0; i < n; i += 2) ref += static_cast<uint32_t>(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
      while (ref >> 16) ref = (ref & 0xffff) + (ref >> 16);
      // sumBytes() works in the host's byte order, so the carried-in value has to be the bytes
      // 0x12 0x34 as loaded from memory, not the number 0x1234.
      uint16_t carried = 0;
      const uint8_t in[2] = {0x12, 0x34};
      std::memcpy(&carried, in, 2);
      const uint16_t sum = fold(sumBytes(p, n, carried));
      // Filled again for each length, since the bytes left by an earlier copy could hide one that
      // is missing or one too many.
      std::fill(dst.begin(), dst.end(), 0xaa);
      const uint16_t copied = fold(copyAndSum(dst.data(), p, n, carried));
      uint8_t got[2], gotCopied[2];
      std::memcpy(got, &sum, 2);
      std::memcpy(gotCopied, &copied, 2);
      ASSERT_EQ(be16(got), ref) << "start " << start << ", length " << n;
      ASSERT_EQ(be16(gotCopied), ref) << "copy, start " << start << ", length " << n;
      ASSERT_TRUE(std::equal(p, p + n, dst.begin())) << "copy, length " << n;
      ASSERT_EQ(dst[n], 0xaa) << "copied past the end, length " << n;
    }
  }
}

TEST(Checksum, PartialChecksumOfASinglePacketIsCompleted) {
  for (const Flow& f : {Flow{true, kTcp}, Flow{false, kUdp}}) {
    Packet p = packet(f, 333, 7);
    const size_t ip = ipLen(f), l4 = p.size() - ip;
    VnetHdr h;
    h.flags = kNeedsCsum;
    h.csumStart = static_cast<uint16_t>(ip);
    h.csumOffset = f.proto == kTcp ? 16 : 6;
    // The seed is the folded sum of the pseudo-header, not complemented. Completing it means
    // summing from csumStart to the end with the seed still in its field, so the addresses,
    // protocol and length are counted without being looked up again.
    const uint16_t seed = fold(pseudo(p.data(), f.v4, f.proto, l4));
    std::memcpy(&p[ip + h.csumOffset], &seed, 2);
    ASSERT_TRUE(completeChecksum(h, p.data(), p.size()));
    expectValid(p, f);
    // With csumStart at the packet's end, the checksum field would lie wholly beyond the buffer.
    h.csumStart = static_cast<uint16_t>(p.size());
    EXPECT_FALSE(completeChecksum(h, p.data(), p.size())) << "offsets outside the packet";
  }
}

}  // namespace
}  // namespace halvex::wg::offload
