#pragma once
// Inputs of the packet target: a sequence of records, each one step the
// harness takes against the device: [op][length, 2 bytes little-endian][data].
// The generator writes seeds in the same format.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvex::wg::fuzz {

enum class Op : uint8_t {
  Raw = 0,              // data is a datagram, delivered as it is
  Stamped = 1,          // data is a datagram; mac1 and mac2 are recomputed first
  Sealed = 2,           // [flags][counter, 8 LE][payload]: a transport packet on the current session
  Initiate = 3,         // the peer starts a session; data is XORed over its initiation
  DeviceInitiates = 4,  // the device starts one for queued data; data is XORed over the peer's response
  CookieToDevice = 5,   // a cookie reply to the device's initiation; data is XORed over it
  AdvanceClock = 6,     // data: [10 ms steps, 2 bytes LE]
  kCount = 7,
};

// On the op byte: the datagram comes from the address the peer roamed to.
inline constexpr uint8_t kFromRoamed = 0x80;

// Flags of a Sealed record.
inline constexpr uint8_t kSealCorruptTag = 1;
inline constexpr uint8_t kSealWrongIndex = 2;

struct Record {
  Op op;
  bool roamed;
  std::span<const uint8_t> data;
};

class RecordReader {
 public:
  explicit RecordReader(std::span<const uint8_t> in) : in_(in) {}

  bool next(Record& r) {
    if (in_.empty()) return false;
    const uint8_t opByte = in_[0];
    size_t len = 0;
    if (in_.size() >= 3) len = static_cast<size_t>(in_[1]) | static_cast<size_t>(in_[2]) << 8;
    const size_t header = std::min<size_t>(3, in_.size());
    len = std::min(len, in_.size() - header);
    r.op = static_cast<Op>((opByte & 0x7f) % static_cast<uint8_t>(Op::kCount));
    r.roamed = opByte & kFromRoamed;
    r.data = in_.subspan(header, len);
    in_ = in_.subspan(header + len);
    return true;
  }

 private:
  std::span<const uint8_t> in_;
};

inline void appendRecord(std::vector<uint8_t>& out, Op op, std::span<const uint8_t> data, bool roamed = false) {
  out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(op) | (roamed ? kFromRoamed : 0)));
  out.push_back(static_cast<uint8_t>(data.size()));
  out.push_back(static_cast<uint8_t>(data.size() >> 8));
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace halvex::wg::fuzz
