#pragma once
// TUN and UDP doubles for fuzzing. Unlike the test doubles they keep nothing
// beyond what the harness clears per input, and they let the harness wait
// until the device has finished with a datagram, so that each input is
// processed completely before the next one starts.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "halvex/wg/bind.h"
#include "halvex/wg/tun.h"

namespace halvex::wg::fuzz {

using Packet = std::vector<uint8_t>;

// How long the harness waits for the device before it calls the device stuck.
// Generous: a stall this long is a deadlock, not a busy machine.
inline constexpr auto kStuckAfter = std::chrono::seconds(20);

class FuzzTun final : public Tun {
 public:
  // Host side.
  void inject(Packet p);
  std::vector<Packet> takeWritten();

  std::string name() const override { return "hxfuzz0"; }
  int mtu() const override;
  Expected<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override;
  Status write(std::span<const std::span<const uint8_t>> packets) override;
  void close() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> inbound_;
  std::vector<Packet> written_;
  bool closed_ = false;
};

struct Sent {
  Packet data;
  Endpoint to;
};

class FuzzBind final : public Bind {
 public:
  // Ports below 1024 are refused, as without the capability to bind them;
  // port 0 gets kAnyPort. Marks at or above kRefusedMark are refused, as
  // without the capability to set them.
  static constexpr uint16_t kAnyPort = 51999;
  static constexpr uint32_t kRefusedMark = 0xffff0000;

  explicit FuzzBind(bool keepSent) : keepSent_(keepSent) {}

  // Hands one datagram to the device and waits until its receiver has
  // finished with it (it has asked for the next one).
  void deliver(const Packet& data, const Endpoint& from);
  // Waits until pred holds for what the device has sent; false on timeout.
  bool waitSent(const std::function<bool(const std::vector<Sent>&)>& pred, std::chrono::milliseconds limit);
  size_t sentCount();
  // What the device has sent since the first `from` datagrams.
  std::vector<Sent> sentSince(size_t from);
  void clearSent();

  bool isOpen();
  uint32_t mark();

  Expected<uint16_t> open(uint16_t port) override;
  void close() override;
  Expected<size_t> receive(std::span<Datagram> batch) override;
  Status send(std::span<const OutDatagram> batch) override;
  Status setMark(uint32_t mark) override;

 private:
  const bool keepSent_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  uint32_t mark_ = 0;
  std::deque<Sent> inbound_;  // Sent::to holds the source here
  uint64_t queued_ = 0;       // datagrams handed in since open
  uint64_t taken_ = 0;        // datagrams the receiver took
  uint64_t finished_ = 0;     // datagrams the receiver is done with
  std::vector<Sent> sent_;
};

}  // namespace halvex::wg::fuzz
