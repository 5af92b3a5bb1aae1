// The gateway socket on Linux: sendmmsg/recvmmsg, and runs of same-sized
// datagrams as one message (UDP segmentation and receive offload).
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "gateway_socket.h"

namespace halvex::relay {
namespace {

// What the kernel cuts one message into: at most this many datagrams and bytes.
constexpr size_t kMaxSegments = 64;
// A UDP payload over IPv4 can hold 65507 bytes at most, so a joined message stays just below that.
// With 1452-byte datagrams a run stops at 44 (63888 bytes), since a 45th would make 65340.
constexpr size_t kMaxJoinedBytes = 65000;
constexpr size_t kMaxMessages = 64;

// The CMSG macros place a cmsghdr at the start of these bytes, hence the alignment. An int is what
// UDP_GRO reports on receive; the 16-bit segment size for sending fits too.
struct alignas(cmsghdr) Control {
  uint8_t bytes[CMSG_SPACE(sizeof(int))];
};

// Switched off for good once the kernel refuses a joined message.
bool segmentOff = false;

bool dropOnly(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ECONNREFUSED || err == EMSGSIZE;
}

}  // namespace

// The result is ignored because receiveDatagrams takes a message without a UDP_GRO control as a
// single datagram.
void prepareGatewaySocket(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
}

Sent sendDatagrams(int fd, std::span<const std::span<const uint8_t>> datagrams) {
  Sent s;
  std::array<mmsghdr, kMaxMessages> msgs;
  // Each message takes at most kMaxSegments entries, so the index used + k stays in range even
  // when all messages are full runs.
  std::array<iovec, kMaxMessages * kMaxSegments> iovs;
  std::array<Control, kMaxMessages> controls;
  std::array<size_t, kMaxMessages> counts;
  size_t i = 0;
  while (i < datagrams.size()) {
    // Messages of runs: same-sized datagrams, the last of a run may be shorter.
    size_t n = 0, used = 0;
    while (i + used < datagrams.size() && n < kMaxMessages) {
      const size_t size = datagrams[i + used].size();
      size_t count = 1, bytes = size;
      while (!segmentOff && count < kMaxSegments && i + used + count < datagrams.size()) {
        const size_t next = datagrams[i + used + count].size();
        // The kernel cuts at fixed steps of size, so a shorter datagram must end its run. Sizes
        // 1400, 1400, 600, 600 give a run of three; the fourth starts the next message.
        if (next > size || bytes + next > kMaxJoinedBytes || datagrams[i + used + count - 1].size() != size) break;
        bytes += next;
        ++count;
      }
      for (size_t k = 0; k < count; ++k) {
        const auto& d = datagrams[i + used + k];
        iovs[used + k] = {const_cast<uint8_t*>(d.data()), d.size()};
      }
      std::memset(&msgs[n], 0, sizeof msgs[n]);
      msghdr& h = msgs[n].msg_hdr;
      h.msg_iov = &iovs[used];
      h.msg_iovlen = count;
      if (count > 1) {
        // The cast loses nothing: a run of two or more passed the kMaxJoinedBytes check, so size
        // is at most 65000.
        const uint16_t segment = static_cast<uint16_t>(size);
        h.msg_control = controls[n].bytes;
        // CMSG_FIRSTHDR yields null unless the length already covers a header, so the full buffer
        // is set first and cut to what is used below.
        h.msg_controllen = sizeof controls[n].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof segment);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        h.msg_controllen = CMSG_SPACE(sizeof segment);
      }
      counts[n] = count;
      used += count;
      ++n;
    }
    size_t done = 0;
    while (done < n) {
      // This may take fewer messages than asked, and it fails only when the first one does, so an
      // error below belongs to msgs[done].
      const int r = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(n - done), 0);
      if (r > 0) {
        for (int k = 0; k < r; ++k) s.sent += counts[done + static_cast<size_t>(k)];
        done += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      const int err = r < 0 ? errno : EAGAIN;
      if (counts[done] > 1 && (err == EIO || err == EINVAL || err == EOPNOTSUPP)) {
        // No segmentation offload on this path: the rest of the call goes one by one.
        segmentOff = true;
        size_t first = 0;
        // Skips datagrams already sent or dropped, so none goes twice. With counts 3, 1, 5 and
        // done at 2, first is 4 and the last five are resent.
        for (size_t k = 0; k < done; ++k) first += counts[k];
        // Recurses one level at most: with segmentOff set, every count is 1 and this branch is not
        // reached again.
        const Sent rest = sendDatagrams(fd, datagrams.subspan(i + first, used - first));
        s.sent += rest.sent;
        s.dropped += rest.dropped;
        if (rest.error != 0) {
          s.error = rest.error;
          return s;
        }
        done = n;
        break;
      }
      if (!dropOnly(err)) {
        s.error = err;
        return s;
      }
      s.dropped += counts[done];
      ++done;
    }
    i += used;
  }
  return s;
}

int receiveDatagrams(int fd, std::span<uint8_t> buf, std::vector<std::span<const uint8_t>>& out) {
  const size_t slots = std::min(buf.size() / kSlot, kMaxMessages);
  if (slots == 0) return 0;
  std::array<mmsghdr, kMaxMessages> msgs;
  std::array<iovec, kMaxMessages> iovs;
  std::array<Control, kMaxMessages> controls;
  for (size_t k = 0; k < slots; ++k) {
    iovs[k] = {buf.data() + k * kSlot, kSlot};
    std::memset(&msgs[k], 0, sizeof msgs[k]);
    msgs[k].msg_hdr.msg_iov = &iovs[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
    msgs[k].msg_hdr.msg_control = controls[k].bytes;
    msgs[k].msg_hdr.msg_controllen = sizeof controls[k].bytes;
  }
  int r;
  do {
    r = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
  for (size_t k = 0; k < static_cast<size_t>(r); ++k) {
    msghdr& h = msgs[k].msg_hdr;
    if (h.msg_flags & MSG_TRUNC) continue;
    size_t segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<size_t>(size);
      }
    }
    const uint8_t* p = buf.data() + k * kSlot;
    const size_t total = msgs[k].msg_len;
    // Without a reported size the message is one datagram. With 3000 bytes and a segment of 1400
    // the loop yields 1400, 1400 and 200; an empty message yields nothing.
    if (segment == 0) segment = total;
    for (size_t off = 0; off < total; off += segment) out.emplace_back(p + off, std::min(segment, total - off));
  }
  return 0;
}

}  // namespace halvex::relay
