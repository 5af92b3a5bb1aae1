#pragma once
// The UDP side of the engine: the kernel sockets, or an in-memory double.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "halvex/wg/endpoint.h"

namespace halvex::wg {

struct Datagram {
  std::span<uint8_t> buf;  // capacity on input
  size_t size = 0;         // received length
  Endpoint from;
  LocalAddr local;  // where it arrived (unset when the binding cannot tell)
  // 0: buf holds one datagram. Otherwise the kernel joined several from the
  // same sender: buf[0..size) is datagrams of segmentSize bytes each, the
  // last one possibly shorter.
  size_t segmentSize = 0;
};

struct OutDatagram {
  std::span<const uint8_t> data;
  Endpoint to;
  LocalAddr local;  // source to send from; unset: the kernel's choice
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Starts listening on port (0: any free one) and returns the bound port.
  virtual Expected<uint16_t> open(uint16_t port) = 0;
  // Stops listening and wakes a blocked receive(). open() may follow.
  virtual void close() = 0;
  // Blocks until datagrams arrive and returns how many were stored in batch,
  // or 0 once closed. Buffers of 64 KiB take joined datagrams whole; a
  // datagram that does not fit is dropped.
  virtual Expected<size_t> receive(std::span<Datagram> batch) = 0;
  // Sends the whole batch; datagrams to unreachable endpoints are dropped.
  virtual Status send(std::span<const OutDatagram> batch) = 0;
  // Firewall mark on outgoing datagrams (0: none).
  virtual Status setMark(uint32_t mark) = 0;
  // Sends only through the interface with this index, whatever the routes say
  // (0: no pin). Kept across open(); bindings without it refuse a non-zero index.
  virtual Status setInterface(unsigned ifindex);
};

}  // namespace halvex::wg
