#pragma once
// The IP side of the engine: the kernel TUN interface, or an in-memory double.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace halvex::wg {

class Tun {
 public:
  virtual ~Tun() = default;
  virtual std::string name() const = 0;
  // The interface's current MTU (the user may change it after creation).
  virtual int mtu() const = 0;
  // Blocks until at least one packet is there, then reads as many as are
  // ready, up to bufs.size(); packet i lands in bufs[i] with its length in
  // sizes[i]. Returns the count, or 0 once the device is closed.
  virtual Expected<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) = 0;
  // Writes each packet to the interface; a packet the interface refuses is
  // dropped and reported, the rest are still written.
  virtual Status write(std::span<const std::span<const uint8_t>> packets) = 0;
  // Wakes blocked readers and releases the interface. Idempotent.
  virtual void close() = 0;
};

}  // namespace halvex::wg
