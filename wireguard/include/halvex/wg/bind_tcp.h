#pragma once
// WireGuard's datagrams over TCP, for networks that let no UDP through. On the
// stream each datagram is a 2-byte big-endian length followed by the datagram;
// nothing else (WireGuard's own encryption protects the content).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "halvex/wg/bind.h"

namespace halvex::wg {

// A frame carries one WireGuard message: at least a keepalive (32 bytes), at
// most the largest UDP payload over IPv4 (a longer one could not be passed on
// as one datagram). Any other length ends the connection.
inline constexpr size_t kMinStreamFrame = 32;
inline constexpr size_t kMaxStreamFrame = 65507;

// Cuts a byte stream into frames. Holds at most one incomplete frame.
class StreamFrames {
 public:
  // Hands each complete frame in `bytes` to onFrame(std::span<const uint8_t>);
  // false at the first impossible length (the stream is then unusable).
  template <class OnFrame>
  bool feed(std::span<const uint8_t> bytes, OnFrame&& onFrame) {
    while (!bytes.empty()) {
      if (pending_.empty() && bytes.size() >= 2) {
        // Whole frames straight from the input, without a copy.
        const size_t len = (size_t{bytes[0]} << 8) | bytes[1];
        if (!lengthOk(len)) return false;
        if (bytes.size() >= 2 + len) {
          onFrame(bytes.subspan(2, len));
          bytes = bytes.subspan(2 + len);
          continue;
        }
      }
      // A frame split across reads: gathered in pending_.
      const size_t need = pending_.size() < 2 ? 2 - pending_.size() : 2 + pendingLength() - pending_.size();
      const size_t take = std::min(need, bytes.size());
      // Exactly one frame's room, never a doubled vector's: a holder of many
      // unfinished frames is charged what they take.
      if (pending_.empty()) pending_.reserve(2);
      else if (pending_.size() == 2) pending_.reserve(2 + pendingLength());
      pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (pending_.size() == 2 && !lengthOk(pendingLength())) return false;
      if (pending_.size() >= 2 && pending_.size() == 2 + pendingLength()) {
        onFrame(std::span<const uint8_t>(pending_).subspan(2));
        pending_.clear();
      }
    }
    return true;
  }
  // True while part of a frame is held.
  bool partial() const { return !pending_.empty(); }
  // Bytes of memory the unfinished frame holds.
  size_t held() const { return pending_.capacity(); }
  // Forgets a partial frame and gives its memory back.
  void reset() { std::vector<uint8_t>().swap(pending_); }
  // Gives the memory back when nothing is held (many idle streams cost nothing).
  void trim() {
    if (pending_.empty()) reset();
  }

  static bool lengthOk(size_t len) { return len >= kMinStreamFrame && len <= kMaxStreamFrame; }
  // Writes the 2-byte length of a datagram of `len` bytes.
  static void putLength(uint8_t* out, size_t len) {
    out[0] = static_cast<uint8_t>(len >> 8);
    out[1] = static_cast<uint8_t>(len);
  }

 private:
  size_t pendingLength() const { return (size_t{pending_[0]} << 8) | pending_[1]; }
  std::vector<uint8_t> pending_;
};

// A binding that carries the datagrams for one chosen endpoint over a TCP
// connection to it, and everything else over the UDP binding it wraps. The
// device above does not know the difference: frames read from the connection
// arrive from that endpoint. One connection, TCP_NODELAY, opened when there
// is something to send and opened again after it breaks; the firewall mark
// and the interface pin apply to it as to the UDP sockets. Buffers both ways
// are bounded: datagrams that find them full are dropped, as UDP would.
class TcpFallbackBind : public Bind {
 public:
  // From now on datagrams to `ep` travel over TCP; nullopt: all over UDP again.
  // The endpoint already in use again: its connection is replaced by a new one.
  virtual void setStreamEndpoint(std::optional<Endpoint> ep) = 0;
  virtual std::optional<Endpoint> streamEndpoint() const = 0;
  // Whether a connection to the stream endpoint has been made since it was
  // last set: a relay that took the connection is reachable, whatever its
  // gateway answers.
  virtual bool streamReached() const = 0;
};

// `log` (optional) hears of connections made, lost and refused.
std::unique_ptr<TcpFallbackBind> makeTcpFallbackBind(std::unique_ptr<Bind> udp,
                                                     std::function<void(std::string_view)> log = {});
// The same around this system's default UDP binding.
std::unique_ptr<TcpFallbackBind> makeDefaultTcpFallbackBind(std::function<void(std::string_view)> log = {});

}  // namespace halvex::wg
