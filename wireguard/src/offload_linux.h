#pragma once
// Segmentation and coalescing for a TUN opened with IFF_VNET_HDR: the kernel
// hands us TCP/UDP super-packets of up to 64 KiB with a virtio-net header in
// front, which we cut into MTU-sized packets before encryption; decrypted
// packets of one flow are joined into super-packets again before they go
// back to the kernel. Pure functions over buffers, so they are tested without
// a TUN.
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace halvex::wg::offload {

// True when the comma-separated HALVEX_WG_OFFLOADS_OFF names `name` or "all"
// (for tests and benchmarks): "tun" (plain TUN, no virtio-net header),
// "tun-gro" (no joining on the way back), "udp-gso", "udp-gro". ("workers",
// the crypto pool, is read by dataPathWorkers().)
bool disabled(std::string_view name);

// struct virtio_net_hdr, in the host's byte order (what the TUN uses unless
// told otherwise).
inline constexpr size_t kVnetHdrSize = 10;
inline constexpr uint8_t kNeedsCsum = 1;
inline constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoUdpL4 = 5, kGsoEcn = 0x80;

struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  static VnetHdr read(const uint8_t* p);
  void write(uint8_t* p) const;
};

// Internet checksum helpers (RFC 1071), computed in the host's byte order and
// stored with memcpy, so no swapping is needed.
uint64_t sumBytes(const uint8_t* p, size_t n, uint64_t acc = 0);
// The same while copying src to dst.
uint64_t copyAndSum(uint8_t* dst, const uint8_t* src, size_t n, uint64_t acc = 0);
uint16_t fold(uint64_t sum);

// Completes the checksum the kernel left partial (kNeedsCsum) in a single
// packet. False when the offsets do not fit the packet.
bool completeChecksum(const VnetHdr& h, uint8_t* p, size_t len);

// One super-packet being cut into segments of gsoSize payload bytes each,
// every one with its own IP and TCP/UDP header, lengths and checksums.
class Splitter {
 public:
  // False when the packet is not a TCP or UDP super-packet we can cut (the
  // caller drops it). IPv6 option headers in front of TCP/UDP are repeated in
  // every segment.
  bool start(const VnetHdr& h, const uint8_t* p, size_t len);
  size_t remaining() const { return count_ - next_; }
  size_t maxSize() const { return hdrLen_ + mss_; }
  // Writes the next segment to out (at least mtu-sized) and returns its size.
  size_t next(uint8_t* out);

 private:
  const uint8_t* p_ = nullptr;
  size_t ipLen_ = 0, hdrLen_ = 0, payload_ = 0, mss_ = 0, count_ = 0, next_ = 0;
  bool v4_ = false, tcp_ = false;
};

// Decrypted packets on their way to the TUN, joined per flow: consecutive TCP
// segments (same addresses, ports, ack, options; sequence numbers following
// on; all but the last of one size) and, where the kernel takes UDP
// super-packets, same-sized UDP datagrams of one flow; only packets whose own
// checksums hold, since the kernel trusts a joined unit's. Each unit is written
// with one writev: virtio-net header, the (rewritten) headers of the first
// packet, then every packet's payload.
class Coalescer {
 public:
  static constexpr size_t kMaxUnits = 256;
  static constexpr size_t kMaxSegments = 64;

  explicit Coalescer(bool udp) : udp_(udp) {}

  // Groups the packets; then units() / iov(i) describe what to write.
  void build(std::span<const std::span<const uint8_t>> packets);
  size_t units() const { return units_.size(); }
  // The iovec list of unit i (valid until the next build()).
  std::span<const iovec> iov(size_t i);
  size_t segments(size_t i) const { return units_[i].count; }

 private:
  struct Unit {
    uint8_t key[40];  // addresses and ports
    uint8_t keyLen = 0;
    bool v4 = false, tcp = false, closed = false;
    bool checked = false;  // the first packet's checksums hold
    uint8_t ipLen = 0, hdrLen = 0;
    uint32_t nextSeq = 0;
    size_t segSize = 0, total = 0, count = 0;
    size_t firstPacket = 0, lastPacket = 0;  // indices into packets_, linked by nextInUnit_
    std::array<uint8_t, kVnetHdrSize> vnet{};
    std::array<uint8_t, 120> hdr{};
    size_t iovStart = 0;
  };

  bool tryAppend(Unit& u, const uint8_t* p, size_t len, size_t ipLen, size_t hdrLen) const;
  void finish(Unit& u);

  const bool udp_;
  std::vector<Unit> units_;
  std::span<const std::span<const uint8_t>> packets_;
  std::vector<uint32_t> nextInUnit_;
  std::vector<iovec> iovs_;
};

}  // namespace halvex::wg::offload
