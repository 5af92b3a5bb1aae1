#pragma once
// In-memory TUN and UDP doubles: devices under test exchange datagrams through
// a MemoryNetwork, and the test plays the host on each device's MemoryTun.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "halvex/wg/bind.h"
#include "halvex/wg/tun.h"

namespace halvex::wg::testing {

using Packet = std::vector<uint8_t>;

class MemoryTun final : public Tun {
 public:
  MemoryTun(std::string name, int mtu) : name_(std::move(name)), mtu_(mtu) {}

  // Host side: a packet the host routes into the tunnel.
  void inject(Packet p);
  // Host side: waits (bounded) until the device has written `count` packets
  // in total, then returns all written so far.
  std::vector<Packet> waitWritten(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<Packet> written();

  std::string name() const override { return name_; }
  int mtu() const override { return mtu_; }
  // The host changes the interface's MTU.
  void setMtu(int mtu) { mtu_ = mtu; }
  Expected<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override;
  Status write(std::span<const std::span<const uint8_t>> packets) override;
  void close() override;

 private:
  const std::string name_;
  std::atomic<int> mtu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> inbound_;
  std::vector<Packet> written_;
  bool closed_ = false;
};

struct Wire {
  Endpoint from, to;
  Packet data;
};

class MemoryNetwork {
 public:
  // A binding for a host with the given address; ports are allocated on open(0).
  std::unique_ptr<Bind> bind(const char* address);

  // Decides per datagram whether it is delivered (default: all).
  void setFilter(std::function<bool(const Wire&)> f);
  // Every datagram offered to the network, delivered or not, in order.
  std::vector<Wire> log();
  // Waits (bounded) until pred holds for the log.
  bool waitFor(const std::function<bool(const std::vector<Wire>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Delivers a datagram as if `from` had sent it.
  void deliver(const Wire& w);

 private:
  friend class MemoryBind;
  class MemoryBind;
  uint16_t nextPort_ = 40000;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::array<uint8_t, 16>, uint16_t>, MemoryBind*> binds_;
  std::function<bool(const Wire&)> filter_;
  std::vector<Wire> log_;
};

}  // namespace halvex::wg::testing
