/*
 * Passes packets between a harness and a device in memory, through mutex-guarded queues instead of
 * a kernel interface and sockets. Packets injected on the TUN side wait until read copies them
 * out, and written ones pile up until taken. On the UDP side, deliver queues a datagram and blocks
 * while receive advances the counters that release it; sent datagrams go to a log that waitSent
 * watches. Closing either side wakes its blocked readers, which then return 0.
 */
#include "fuzz_net.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "fixture.h"

namespace halvex::wg::fuzz {

void FuzzTun::inject(Packet p) {
  std::lock_guard lock(mu_);
  inbound_.push_back(std::move(p));
  cv_.notify_all();
}

std::vector<Packet> FuzzTun::takeWritten() {
  std::lock_guard lock(mu_);
  return std::exchange(written_, {});
}

int FuzzTun::mtu() const { return kMtu; }

Expected<size_t> FuzzTun::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !inbound_.empty(); });
  // Checked before the queue, so packets still waiting at close are never handed out. Nothing
  // resets closed_, so every later read also returns 0.
  if (closed_) return 0;
  size_t n = 0;
  while (n < bufs.size() && !inbound_.empty()) {
    const Packet& p = inbound_.front();
    // A packet longer than its buffer is cut to fit, and the rest is lost with pop_front.
    const size_t len = std::min(p.size(), bufs[n].size());
    if (len) std::memcpy(bufs[n].data(), p.data(), len);
    sizes[n++] = len;
    inbound_.pop_front();
  }
  return n;
}

Status FuzzTun::write(std::span<const std::span<const uint8_t>> packets) {
  std::lock_guard lock(mu_);
  for (const auto& p : packets) written_.emplace_back(p.begin(), p.end());
  return {};
}

void FuzzTun::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void FuzzBind::deliver(const Packet& data, const Endpoint& from) {
  std::unique_lock lock(mu_);
  if (!open_) return;
  inbound_.push_back(Sent{data, from});
  // This datagram's place in the count since open: the third one waits until finished_ reaches 3.
  const uint64_t mine = ++queued_;
  cv_.notify_all();
  if (!cv_.wait_for(lock, kStuckAfter, [&] { return finished_ >= mine || !open_; })) {
    propertyFailed("the device's UDP receiver did not come back for the next datagram");
  }
}

bool FuzzBind::waitSent(const std::function<bool(const std::vector<Sent>&)>& pred,
                        std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held, so it must not call back into this object, and it sees the whole log
  // since the last clearSent.
  return cv_.wait_for(lock, limit, [&] { return pred(sent_); });
}

size_t FuzzBind::sentCount() {
  std::lock_guard lock(mu_);
  return sent_.size();
}

std::vector<Sent> FuzzBind::sentSince(size_t from) {
  std::lock_guard lock(mu_);
  if (from >= sent_.size()) return {};
  return std::vector<Sent>(sent_.begin() + static_cast<std::ptrdiff_t>(from), sent_.end());
}

void FuzzBind::clearSent() {
  std::lock_guard lock(mu_);
  sent_.clear();
}

bool FuzzBind::isOpen() {
  std::lock_guard lock(mu_);
  return open_;
}

uint32_t FuzzBind::mark() {
  std::lock_guard lock(mu_);
  return mark_;
}

Expected<uint16_t> FuzzBind::open(uint16_t port) {
  if (port != 0 && port < 1024) return fail(Error::withErrno("bind: permission denied", EACCES));
  std::lock_guard lock(mu_);
  if (open_) return fail(Error::withErrno("bind: already open", EADDRINUSE));
  open_ = true;
  mark_ = 0;  // new sockets carry no mark
  inbound_.clear();
  // Restarted together with the emptied queue, since the three counts are only comparable within
  // one opening.
  queued_ = taken_ = finished_ = 0;
  return port ? port : kAnyPort;
}

void FuzzBind::close() {
  std::lock_guard lock(mu_);
  open_ = false;
  cv_.notify_all();
}

Expected<size_t> FuzzBind::receive(std::span<Datagram> batch) {
  std::unique_lock lock(mu_);
  // Asking again means everything taken before has been dealt with.
  finished_ = taken_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !open_ || !inbound_.empty(); });
  if (!open_) return 0;
  size_t n = 0;
  while (n < batch.size() && !inbound_.empty()) {
    Sent& s = inbound_.front();
    const size_t len = std::min(s.data.size(), batch[n].buf.size());
    if (len) std::memcpy(batch[n].buf.data(), s.data.data(), len);
    batch[n].size = len;
    batch[n].from = s.to;
    inbound_.pop_front();
    ++n;
  }
  // finished_ stays behind until the next call. With two datagrams queued and a batch of one, the
  // first call leaves taken_ at 1 and finished_ at 0; the second raises finished_ to 1, releasing
  // only the first deliver.
  taken_ += n;
  return n;
}

Status FuzzBind::send(std::span<const OutDatagram> batch) {
  std::lock_guard lock(mu_);
  if (!open_) return fail(Error::withErrno("send: not open", EBADF));
  // Without keepSent_ the datagrams are dropped but success is still reported, so the log cannot
  // grow.
  if (keepSent_) {
    for (const auto& d : batch) sent_.push_back(Sent{Packet(d.data.begin(), d.data.end()), d.to});
    cv_.notify_all();
  }
  return {};
}

Status FuzzBind::setMark(uint32_t mark) {
  if (mark >= kRefusedMark) return fail(Error::withErrno("set mark: operation not permitted", EPERM));
  std::lock_guard lock(mu_);
  mark_ = mark;
  return {};
}

}  // namespace halvex::wg::fuzz
