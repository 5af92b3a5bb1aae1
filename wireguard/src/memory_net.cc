/*
 * Replaces the TUN device and the UDP sockets with queues in memory, so that whole devices can run
 * inside one process. A datagram goes from MemoryBind::send through MemoryNetwork::deliver, which
 * logs it, applies the filter and finds the target by address and port, into that binding's queue,
 * where receive picks it up. Where both locks are needed, the network's is taken before the
 * binding's.
 */
#include "memory_net.h"

#include <cstring>

namespace halvex::wg::testing {

void MemoryTun::inject(Packet p) {
  std::lock_guard lock(mu_);
  inbound_.push_back(std::move(p));
  // Readers and waitWritten share cv_ with different conditions, so waking just one thread could
  // wake the wrong one.
  cv_.notify_all();
}

std::vector<Packet> MemoryTun::waitWritten(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return written_.size() >= count; });
  // On timeout this returns what there is, possibly fewer than count, so the caller must check the
  // size.
  return written_;
}

std::vector<Packet> MemoryTun::written() {
  std::lock_guard lock(mu_);
  return written_;
}

Expected<size_t> MemoryTun::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !inbound_.empty(); });
  // Closing wins over packets still queued, and 0 tells the reader that the device is gone.
  if (closed_) return 0;
  size_t n = 0;
  while (n < bufs.size() && !inbound_.empty()) {
    const Packet& p = inbound_.front();
    // Each buffer must be large enough for the packet copied into it.
    std::memcpy(bufs[n].data(), p.data(), p.size());
    sizes[n++] = p.size();
    inbound_.pop_front();
  }
  return n;
}

Status MemoryTun::write(std::span<const std::span<const uint8_t>> packets) {
  std::lock_guard lock(mu_);
  for (const auto& p : packets) written_.emplace_back(p.begin(), p.end());
  cv_.notify_all();
  return {};
}

void MemoryTun::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

class MemoryNetwork::MemoryBind final : public Bind {
 public:
  MemoryBind(MemoryNetwork& net, IpAddr addr) : net_(net), addr_(addr) {}
  ~MemoryBind() override { close(); }

  Expected<uint16_t> open(uint16_t port) override {
    // Comes before netLock because close takes the same non-recursive mutex. It also means that a
    // failed open leaves the binding closed.
    close();
    std::lock_guard netLock(net_.mu_);
    if (port == 0) port = net_.nextPort_++;
    Endpoint at{addr_, port, 0};
    if (net_.binds_.contains({addr_.bytes, port})) return fail(Error::withErrno("port in use", EADDRINUSE));
    {
      std::lock_guard lock(mu_);
      at_ = at;
      open_ = true;
      queue_.clear();
    }
    net_.binds_[{addr_.bytes, port}] = this;
    return port;
  }

  void close() override {
    {
      std::lock_guard netLock(net_.mu_);
      std::lock_guard lock(mu_);
      if (!open_) return;
      // binds_ holds raw pointers, so the entry must go before the object does; the destructor
      // calls close for that reason. at_.port is the port really used, even after open(0).
      net_.binds_.erase({addr_.bytes, at_.port});
      open_ = false;
    }
    cv_.notify_all();
  }

  Expected<size_t> receive(std::span<Datagram> batch) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !open_ || !queue_.empty(); });
    if (!open_) return 0;
    size_t n = 0;
    while (n < batch.size() && !queue_.empty()) {
      Wire& w = queue_.front();
      std::memcpy(batch[n].buf.data(), w.data.data(), w.data.size());
      batch[n].size = w.data.size();
      batch[n].from = w.from;
      ++n;
      queue_.pop_front();
    }
    return n;
  }

  Status send(std::span<const OutDatagram> batch) override {
    Endpoint from;
    {
      std::lock_guard lock(mu_);
      if (!open_) return fail(Error::withErrno("not open", EBADF));
      // Copied out so that mu_ is free during deliver, which locks the target's mu_; a binding
      // sending to itself would otherwise deadlock.
      from = at_;
    }
    for (const auto& d : batch) net_.deliver(Wire{from, d.to, Packet(d.data.begin(), d.data.end())});
    return {};
  }

  Status setMark(uint32_t) override { return {}; }

  void enqueue(Wire w) {
    std::lock_guard lock(mu_);
    if (!open_) return;
    queue_.push_back(std::move(w));
    cv_.notify_all();
  }

 private:
  MemoryNetwork& net_;
  const IpAddr addr_;
  std::mutex mu_;
  std::condition_variable cv_;
  Endpoint at_;
  bool open_ = false;
  std::deque<Wire> queue_;
};

std::unique_ptr<Bind> MemoryNetwork::bind(const char* address) {
  // The address must be a literal that IpAddr::parse accepts.
  return std::make_unique<MemoryBind>(*this, *IpAddr::parse(address));
}

void MemoryNetwork::setFilter(std::function<bool(const Wire&)> f) {
  std::lock_guard lock(mu_);
  filter_ = std::move(f);
}

std::vector<Wire> MemoryNetwork::log() {
  std::lock_guard lock(mu_);
  return log_;
}

bool MemoryNetwork::waitFor(const std::function<bool(const std::vector<Wire>&)>& pred,
                            std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held and must not call back into the network; the same goes for the filter
  // in deliver.
  return cv_.wait_for(lock, limit, [&] { return pred(log_); });
}

void MemoryNetwork::deliver(const Wire& w) {
  MemoryBind* target = nullptr;
  {
    std::lock_guard lock(mu_);
    log_.push_back(w);
    cv_.notify_all();
    if (filter_ && !filter_(w)) return;
    auto it = binds_.find({w.to.addr.bytes, w.to.port});
    // An unknown destination is dropped and send still reports success, as with UDP.
    if (it == binds_.end()) return;
    target = it->second;
    // Enqueue under the network lock so the binding cannot go away meanwhile.
    target->enqueue(w);
  }
}

}  // namespace halvex::wg::testing
