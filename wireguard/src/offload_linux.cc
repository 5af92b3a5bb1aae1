#include "offload_linux.h"

#include "batch_pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace halvex::wg::offload {
namespace {

constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void putBe16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void putSum(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Sum of the pseudo-header: addresses, protocol and the transport length.
uint64_t pseudoSum(const uint8_t* ip, bool v4, uint8_t proto, size_t l4Len) {
  uint64_t s = v4 ? sumBytes(ip + 12, 8) : sumBytes(ip + 8, 32);
  const uint8_t tail[4] = {static_cast<uint8_t>(l4Len >> 8), static_cast<uint8_t>(l4Len), 0, proto};
  return sumBytes(tail, 4, s);
}

struct Headers {
  bool v4 = false;
  uint8_t proto = 0;
  size_t ipLen = 0, l4Len = 0;  // header lengths
};

// IP and TCP/UDP header lengths of a packet, if it is one we may cut or join:
// IPv4 without fragmentation, IPv6 without extension headers.
bool parseHeaders(const uint8_t* p, size_t len, Headers& h) {
  if (len < 20) return false;
  if (p[0] >> 4 == 4) {
    h.v4 = true;
    h.ipLen = static_cast<size_t>(p[0] & 0xf) * 4;
    if (h.ipLen < 20 || len < h.ipLen || be16(p + 2) != len) return false;
    if (be16(p + 6) & 0x3fff) return false;  // a fragment
    h.proto = p[9];
  } else if (p[0] >> 4 == 6) {
    h.v4 = false;
    h.ipLen = 40;
    if (len < 40 || be16(p + 4) + 40u != len) return false;
    h.proto = p[6];
  } else {
    return false;
  }
  if (h.proto == kTcp) {
    if (len < h.ipLen + 20) return false;
    h.l4Len = static_cast<size_t>(p[h.ipLen + 12] >> 4) * 4;
    if (h.l4Len < 20 || len < h.ipLen + h.l4Len) return false;
  } else if (h.proto == kUdp) {
    h.l4Len = 8;
    if (len < h.ipLen + 8) return false;
  } else {
    return false;
  }
  return true;
}

// The IPv6 header and the extension headers that every segment repeats
// unchanged (hop-by-hop and destination options, a routing header with no
// segment left): the transport header follows them. A fragment header, or a
// routing header still to be followed (its last address would be the
// checksum's destination), is not a shape that can be cut.
bool skipIpv6Extensions(const uint8_t* p, size_t len, Headers& h) {
  constexpr uint8_t kHopByHop = 0, kRouting = 43, kDestOptions = 60;
  size_t off = 40;
  uint8_t next = p[6];
  for (int i = 0; i < 8 && (next == kHopByHop || next == kRouting || next == kDestOptions); ++i) {
    if (len < off + 8) return false;
    if (next == kHopByHop && off != 40) return false;
    if (next == kRouting && p[off + 3] != 0) return false;
    next = p[off];
    off += (static_cast<size_t>(p[off + 1]) + 1) * 8;
  }
  h.v4 = false;
  h.ipLen = off;
  h.proto = next;
  return true;
}

// A joined run goes to the kernel with its checksum left to complete, which
// the kernel trusts: the segments' own checksums are not looked at again. So
// a packet is joined only once its own checksums are seen to hold. UDP
// without a checksum is never joined: over IPv4 it is taken unchecked, over
// IPv6 it must be dropped, and the kernel does either (and counts) itself.
bool checksumsHold(const uint8_t* p, size_t len, const Headers& h) {
  if (h.v4 && fold(sumBytes(p, h.ipLen)) != 0xffff) return false;
  const uint8_t* l4 = p + h.ipLen;
  const size_t l4Len = len - h.ipLen;
  if (h.proto == kUdp && l4[6] == 0 && l4[7] == 0) return false;
  return fold(sumBytes(l4, l4Len, pseudoSum(p, h.v4, h.proto, l4Len))) == 0xffff;
}

void ipv4Checksum(uint8_t* ip, size_t ipLen) {
  ip[10] = ip[11] = 0;
  putSum(ip + 10, static_cast<uint16_t>(~fold(sumBytes(ip, ipLen))));
}

}  // namespace

bool disabled(std::string_view name) { return speedUpSwitchedOff(name); }

VnetHdr VnetHdr::read(const uint8_t* p) {
  VnetHdr h;
  h.flags = p[0];
  h.gsoType = p[1];
  std::memcpy(&h.hdrLen, p + 2, 2);
  std::memcpy(&h.gsoSize, p + 4, 2);
  std::memcpy(&h.csumStart, p + 6, 2);
  std::memcpy(&h.csumOffset, p + 8, 2);
  return h;
}

void VnetHdr::write(uint8_t* p) const {
  p[0] = flags;
  p[1] = gsoType;
  std::memcpy(p + 2, &hdrLen, 2);
  std::memcpy(p + 4, &gsoSize, 2);
  std::memcpy(p + 6, &csumStart, 2);
  std::memcpy(p + 8, &csumOffset, 2);
}

namespace {

// Sums 32-bit words (and copies them to dst when asked): 16 bytes a step in
// two 64-bit lanes, each lane's low and high word added apart so no carry is
// lost; the tail word by word.
template <bool Copy>
uint64_t sumWords(uint8_t* dst, const uint8_t* p, size_t n, uint64_t acc) {
  typedef uint64_t Pair __attribute__((vector_size(16)));
  Pair lo{}, hi{};
  const Pair low32 = {0xffffffffu, 0xffffffffu};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Pair x;
    std::memcpy(&x, p + i, 16);
    if constexpr (Copy) std::memcpy(dst + i, &x, 16);
    lo += x & low32;
    hi += x >> 32;
  }
  acc += lo[0] + lo[1] + hi[0] + hi[1];
  p += i;
  n -= i;
  if constexpr (Copy) {
    std::memcpy(dst + i, p, n);
  }
  while (n >= 4) {
    uint32_t a;
    std::memcpy(&a, p, 4);
    acc += a;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t a;
    std::memcpy(&a, p, 2);
    acc += a;
    p += 2;
    n -= 2;
  }
  if (n) {
    uint16_t a = 0;
    std::memcpy(&a, p, 1);  // the odd byte is the high-order byte of a zero-padded word
    acc += a;
  }
  return acc;
}

}  // namespace

uint64_t sumBytes(const uint8_t* p, size_t n, uint64_t acc) { return sumWords<false>(nullptr, p, n, acc); }

uint64_t copyAndSum(uint8_t* dst, const uint8_t* src, size_t n, uint64_t acc) {
  return sumWords<true>(dst, src, n, acc);
}

uint16_t fold(uint64_t s) {
  s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

bool completeChecksum(const VnetHdr& h, uint8_t* p, size_t len) {
  if (!(h.flags & kNeedsCsum)) return true;
  const size_t start = h.csumStart, at = start + h.csumOffset;
  if (start >= len || at + 2 > len) return false;
  // The field holds the pseudo-header sum already; the rest covers it.
  uint16_t sum = static_cast<uint16_t>(~fold(sumBytes(p + start, len - start)));
  if (sum == 0 && h.csumOffset == 6) sum = 0xffff;  // UDP: zero means "no checksum"
  putSum(p + at, sum);
  return true;
}

bool Splitter::start(const VnetHdr& h, const uint8_t* p, size_t len) {
  const uint8_t type = h.gsoType & ~kGsoEcn;
  Headers hd;
  // The IPv4 total length of a super-packet may be anything; check the rest.
  if (len < 20) return false;
  if (p[0] >> 4 == 4 && len >= 20) {
    hd.v4 = true;
    hd.ipLen = static_cast<size_t>(p[0] & 0xf) * 4;
    hd.proto = p[9];
  } else if (p[0] >> 4 == 6 && len >= 40) {
    if (!skipIpv6Extensions(p, len, hd)) return false;
  } else {
    return false;
  }
  if (hd.ipLen < 20 || len < hd.ipLen + 8) return false;
  if (type == kGsoTcp4 || type == kGsoTcp6) {
    if (hd.proto != kTcp || hd.v4 != (type == kGsoTcp4) || len < hd.ipLen + 20) return false;
    hd.l4Len = static_cast<size_t>(p[hd.ipLen + 12] >> 4) * 4;
    if (hd.l4Len < 20) return false;
  } else if (type == kGsoUdpL4) {
    if (hd.proto != kUdp) return false;
    hd.l4Len = 8;
  } else {
    return false;
  }
  p_ = p;
  v4_ = hd.v4;
  tcp_ = hd.proto == kTcp;
  ipLen_ = hd.ipLen;
  hdrLen_ = hd.ipLen + hd.l4Len;
  mss_ = h.gsoSize;
  if (mss_ == 0 || len <= hdrLen_) return false;
  payload_ = len - hdrLen_;
  count_ = (payload_ + mss_ - 1) / mss_;
  next_ = 0;
  return true;
}

size_t Splitter::next(uint8_t* out) {
  const size_t i = next_++;
  const size_t off = i * mss_;
  const size_t plen = std::min(mss_, payload_ - off);
  const size_t total = hdrLen_ + plen;
  std::memcpy(out, p_, hdrLen_);
  // The payload's share of the transport checksum comes with its copy; the
  // headers are whole 32-bit words, so the sums simply add.
  const uint64_t payloadSum = copyAndSum(out + hdrLen_, p_ + hdrLen_ + off, plen);
  if (v4_) {
    putBe16(out + 2, total);
    putBe16(out + 4, static_cast<uint16_t>(be16(p_ + 4) + i));
    ipv4Checksum(out, ipLen_);
  } else {
    putBe16(out + 4, total - 40);
  }
  uint8_t* l4 = out + ipLen_;
  const size_t l4Total = total - ipLen_;
  if (tcp_) {
    putBe32(l4 + 4, be32(p_ + ipLen_ + 4) + static_cast<uint32_t>(off));
    uint8_t flags = l4[13];
    if (i + 1 != count_) flags &= static_cast<uint8_t>(~(kFin | kPsh));
    if (i != 0) flags &= static_cast<uint8_t>(~kCwr);
    l4[13] = flags;
    l4[16] = l4[17] = 0;
    const uint64_t sum = sumBytes(l4, hdrLen_ - ipLen_, pseudoSum(out, v4_, kTcp, l4Total) + payloadSum);
    putSum(l4 + 16, static_cast<uint16_t>(~fold(sum)));
  } else {
    putBe16(l4 + 4, l4Total);
    l4[6] = l4[7] = 0;
    uint16_t sum = static_cast<uint16_t>(
        ~fold(sumBytes(l4, hdrLen_ - ipLen_, pseudoSum(out, v4_, kUdp, l4Total) + payloadSum)));
    putSum(l4 + 6, sum == 0 ? 0xffff : sum);
  }
  return total;
}

// ---------------------------------------------------------------------------

bool Coalescer::tryAppend(Unit& u, const uint8_t* p, size_t len, size_t ipLen, size_t hdrLen) const {
  const uint8_t* first = packets_[u.firstPacket].data();
  if (u.closed || u.count >= kMaxSegments || ipLen != u.ipLen || hdrLen != u.hdrLen) return false;
  const size_t payload = len - hdrLen;
  // The joined packet's length, headers included, must fit the 16-bit
  // length fields (IPv4 total, UDP, and IPv6 payload length alike).
  if (payload > u.segSize || u.hdrLen + u.total + payload > 65535) return false;
  // Addresses and ports.
  const uint8_t* key = u.v4 ? p + 12 : p + 8;
  const size_t addrLen = u.v4 ? 8 : 32;
  if (std::memcmp(key, u.key, addrLen) != 0 || std::memcmp(p + ipLen, u.key + addrLen, 4) != 0) return false;
  // The same IP header otherwise: TOS/traffic class, TTL/hop limit, options.
  if (u.v4) {
    if (p[1] != first[1] || p[8] != first[8] || std::memcmp(p + 20, first + 20, ipLen - 20) != 0) return false;
  } else {
    if (std::memcmp(p, first, 4) != 0 || p[7] != first[7]) return false;
  }
  if (u.tcp) {
    const uint8_t* t = p + ipLen;
    const uint8_t* ft = first + ipLen;
    if (be32(t + 4) != u.nextSeq) return false;
    if (std::memcmp(t + 8, ft + 8, 4) != 0) return false;  // ack
    if ((t[13] & ~kPsh) != kAck) return false;
    if (std::memcmp(t + 20, ft + 20, hdrLen - ipLen - 20) != 0) return false;  // options, timestamps included
  }
  return true;
}

void Coalescer::finish(Unit& u) {
  const uint8_t* first = packets_[u.firstPacket].data();
  if (u.count == 1) {
    VnetHdr{}.write(u.vnet.data());
    return;
  }
  const uint8_t* last = packets_[u.lastPacket].data();
  std::memcpy(u.hdr.data(), first, u.hdrLen);
  uint8_t* h = u.hdr.data();
  const size_t total = u.hdrLen + u.total;
  const size_t l4Total = total - u.ipLen;
  if (u.v4) {
    putBe16(h + 2, total);
    ipv4Checksum(h, u.ipLen);
  } else {
    putBe16(h + 4, total - 40);
  }
  uint8_t* l4 = h + u.ipLen;
  VnetHdr v;
  v.flags = kNeedsCsum;
  v.hdrLen = static_cast<uint16_t>(u.hdrLen);
  v.gsoSize = static_cast<uint16_t>(u.segSize);
  v.csumStart = u.ipLen;
  if (u.tcp) {
    v.gsoType = u.v4 ? kGsoTcp4 : kGsoTcp6;
    l4[13] = static_cast<uint8_t>(l4[13] | (last[u.ipLen + 13] & kPsh));
    std::memcpy(l4 + 14, last + u.ipLen + 14, 2);  // the latest window
    v.csumOffset = 16;
    putSum(l4 + 16, fold(pseudoSum(h, u.v4, kTcp, l4Total)));
  } else {
    v.gsoType = kGsoUdpL4;
    putBe16(l4 + 4, l4Total);
    v.csumOffset = 6;
    putSum(l4 + 6, fold(pseudoSum(h, u.v4, kUdp, l4Total)));
  }
  v.write(u.vnet.data());
}

void Coalescer::build(std::span<const std::span<const uint8_t>> packets) {
  packets_ = packets;
  units_.clear();
  nextInUnit_.assign(packets.size(), UINT32_MAX);
  for (size_t i = 0; i < packets.size(); ++i) {
    const uint8_t* p = packets[i].data();
    const size_t len = packets[i].size();
    Headers hd;
    bool joinable = parseHeaders(p, len, hd) && (hd.proto == kTcp || udp_) && len > hd.ipLen + hd.l4Len;
    if (joinable && hd.proto == kTcp) {
      const uint8_t flags = p[hd.ipLen + 13];
      joinable = (flags & ~kPsh) == kAck;
    }
    const size_t hdrLen = hd.ipLen + hd.l4Len;
    bool checked = false;  // this packet's checksums are known to hold
    if (joinable) {
      // The newest units first: a flow's next segment usually follows closely.
      bool placed = false;
      for (size_t k = units_.size(); k-- > 0 && units_.size() - k <= 8;) {
        Unit& u = units_[k];
        if (u.tcp != (hd.proto == kTcp) || u.v4 != hd.v4 || !tryAppend(u, p, len, hd.ipLen, hdrLen)) continue;
        // Checked only when there is something to join: a packet that goes
        // alone is left for the kernel to check.
        if (!checksumsHold(p, len, hd)) {
          joinable = false;
          break;
        }
        if (!u.checked) {
          u.checked = true;
          const auto& f = packets_[u.firstPacket];
          if (!checksumsHold(f.data(), f.size(), hd)) {
            u.closed = true;  // the first goes alone; this one starts a unit
            checked = true;
            break;
          }
        }
        const size_t payload = len - hdrLen;
        nextInUnit_[u.lastPacket] = static_cast<uint32_t>(i);
        u.lastPacket = i;
        u.total += payload;
        ++u.count;
        u.nextSeq += static_cast<uint32_t>(payload);
        // A short segment ends the run, as does a push.
        if (payload < u.segSize || (u.tcp && (p[hd.ipLen + 13] & kPsh))) u.closed = true;
        placed = true;
        break;
      }
      if (placed) continue;
    }
    Unit u;
    u.firstPacket = u.lastPacket = i;
    u.checked = checked;
    u.count = 1;
    u.total = len;
    if (joinable) {
      u.v4 = hd.v4;
      u.tcp = hd.proto == kTcp;
      u.ipLen = static_cast<uint8_t>(hd.ipLen);
      u.hdrLen = static_cast<uint8_t>(hdrLen);
      u.segSize = len - hdrLen;
      u.total = u.segSize;
      const size_t addrLen = hd.v4 ? 8 : 32;
      std::memcpy(u.key, hd.v4 ? p + 12 : p + 8, addrLen);
      std::memcpy(u.key + addrLen, p + hd.ipLen, 4);
      if (u.tcp) {
        u.nextSeq = be32(p + hd.ipLen + 4) + static_cast<uint32_t>(u.segSize);
        u.closed = (p[hd.ipLen + 13] & kPsh) != 0;
      }
    } else {
      u.closed = true;
      u.hdrLen = 0;
    }
    units_.push_back(u);
  }
  // The iovec lists: for a single packet the packet itself; for a joined run
  // the rewritten headers, then each payload.
  iovs_.clear();
  for (auto& u : units_) {
    u.iovStart = iovs_.size();
    if (u.count == 1) {
      VnetHdr{}.write(u.vnet.data());
      iovs_.push_back({u.vnet.data(), kVnetHdrSize});
      iovs_.push_back({const_cast<uint8_t*>(packets_[u.firstPacket].data()), packets_[u.firstPacket].size()});
      continue;
    }
    finish(u);
    iovs_.push_back({u.vnet.data(), kVnetHdrSize});
    iovs_.push_back({u.hdr.data(), u.hdrLen});
    for (uint32_t j = static_cast<uint32_t>(u.firstPacket); j != UINT32_MAX; j = nextInUnit_[j]) {
      const auto& pk = packets_[j];
      iovs_.push_back({const_cast<uint8_t*>(pk.data()) + u.hdrLen, pk.size() - u.hdrLen});
    }
  }
}

std::span<const iovec> Coalescer::iov(size_t i) {
  const size_t start = units_[i].iovStart;
  const size_t end = i + 1 < units_.size() ? units_[i + 1].iovStart : iovs_.size();
  return std::span<const iovec>(iovs_.data() + start, end - start);
}

}  // namespace halvex::wg::offload
