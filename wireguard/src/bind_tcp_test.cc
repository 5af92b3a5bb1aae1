// The stream framing, and the TCP fallback binding on real loopback sockets
// against a TCP server the test plays (the relay's side of the connection).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "halvex/wg/bind_tcp.h"
#include "posix_bind.h"
#include "sockaddr.h"

namespace halvex::wg {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes datagram(size_t size, uint8_t tag) {
  Bytes d(size);
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(tag + i * 7);
  return d;
}

Bytes framed(const Bytes& d) {
  Bytes f(2 + d.size());
  StreamFrames::putLength(f.data(), d.size());
  std::copy(d.begin(), d.end(), f.begin() + 2);
  return f;
}

Bytes lengthOnly(size_t len) { return {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}; }

// --- framing -----------------------------------------------------------------

TEST(StreamFrames, FramesSplitAnywhereComeOutWholeAndInOrder) {
  const std::vector<Bytes> sent = {datagram(32, 1), datagram(148, 2), datagram(kMaxStreamFrame, 3), datagram(92, 4)};
  Bytes stream;
  for (const auto& d : sent) {
    auto f = framed(d);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{149}, size_t{4096}, stream.size()}) {
    StreamFrames frames;
    std::vector<Bytes> got;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      const size_t n = std::min(chunk, stream.size() - off);
      ASSERT_TRUE(frames.feed(std::span<const uint8_t>(stream.data() + off, n),
                              [&](std::span<const uint8_t> f) { got.emplace_back(f.begin(), f.end()); }))
          << "chunk " << chunk;
    }
    EXPECT_EQ(got, sent) << "chunk " << chunk;
    EXPECT_FALSE(frames.partial());
  }
}

TEST(StreamFrames, ImpossibleLengthsEndTheStreamWhetherTheyArriveWholeOrSplit) {
  for (size_t len : {size_t{0}, size_t{1}, kMinStreamFrame - 1, kMaxStreamFrame + 1, size_t{65535}}) {
    for (bool split : {false, true}) {
      StreamFrames frames;
      // A good frame first: what came before the bad length is still handed over.
      Bytes stream = framed(datagram(64, 9));
      auto bad = lengthOnly(len);
      stream.insert(stream.end(), bad.begin(), bad.end());
      stream.resize(stream.size() + 40, 0xee);
      size_t good = 0;
      bool ok = true;
      const size_t chunk = split ? 1 : stream.size();
      for (size_t off = 0; off < stream.size() && ok; off += chunk)
        ok = frames.feed(std::span<const uint8_t>(stream.data() + off, std::min(chunk, stream.size() - off)),
                         [&](std::span<const uint8_t>) { ++good; });
      EXPECT_FALSE(ok) << "length " << len << (split ? " split" : " whole");
      EXPECT_EQ(good, 1u) << "length " << len;
    }
  }
}

TEST(StreamFrames, AnUnfinishedFrameHoldsNoMoreThanItsOwnRoom) {
  // The relay charges each connection what its framer holds; the largest frame
  // arriving in pieces of any size must not cost a doubled buffer.
  const Bytes stream = framed(datagram(kMaxStreamFrame, 5));
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{1000}, size_t{32768}, stream.size() - 1}) {
    StreamFrames frames;
    size_t most = 0;
    for (size_t off = 0; off + 1 < stream.size(); off += chunk) {
      const size_t n = std::min(chunk, stream.size() - 1 - off);
      ASSERT_TRUE(frames.feed(std::span<const uint8_t>(stream.data() + off, n), [](std::span<const uint8_t>) {}));
      most = std::max(most, frames.held());
    }
    EXPECT_TRUE(frames.partial());
    EXPECT_LE(most, stream.size()) << "chunk " << chunk;
  }
}

// --- the binding ---------------------------------------------------------------

// A listening TCP socket on 127.0.0.1: the relay as the binding sees it.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    ep_ = *Endpoint::parse("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  }
  ~Server() { ::close(fd_); }
  const Endpoint& endpoint() const { return ep_; }
  // The next connection, or -1 after 10 s.
  int accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_ = -1;
  Endpoint ep_;
};

// Reads exactly n bytes (10 s at most); fewer when the connection ends.
Bytes readExactly(int fd, size_t n) {
  Bytes out;
  uint8_t buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// True when the other side closed the connection (within 10 s).
bool closedByPeer(int fd) {
  uint8_t buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    if (r < 0) return false;
  }
}

void writeAll(int fd, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    const ssize_t w = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(w, 0);
    off += static_cast<size_t>(w);
  }
}

Status sendTo(Bind& b, const Bytes& d, const Endpoint& to) {
  OutDatagram o{d, to, {}};
  return b.send(std::span<const OutDatagram>(&o, 1));
}

struct Got {
  Bytes data;
  Endpoint from;
};

// Receives `count` datagrams on another thread; a watchdog closes the binding
// after 10 s so that a lost one fails the test instead of hanging it.
std::future<std::vector<Got>> receiveLater(Bind& b, size_t count) {
  return std::async(std::launch::async, [&b, count] {
    std::promise<void> done;
    auto doneF = done.get_future();
    std::thread watchdog([&] {
      if (doneF.wait_for(10s) != std::future_status::ready) b.close();
    });
    std::vector<Bytes> storage(4, Bytes(65536));
    std::vector<Datagram> batch(4);
    for (size_t i = 0; i < 4; ++i) batch[i].buf = storage[i];
    std::vector<Got> got;
    while (got.size() < count) {
      auto n = b.receive(batch);
      if (!n || *n == 0) break;
      // A joined datagram is taken apart, as the device does.
      for (size_t i = 0; i < *n; ++i) {
        const Datagram& d = batch[i];
        const size_t seg = d.segmentSize ? d.segmentSize : d.size;
        for (size_t off = 0; off < d.size; off += seg) {
          const auto at = d.buf.begin() + static_cast<long>(off);
          got.push_back({Bytes(at, at + static_cast<long>(std::min(seg, d.size - off))), d.from});
        }
      }
    }
    done.set_value();
    watchdog.join();
    return got;
  });
}

struct Opened {
  std::unique_ptr<TcpFallbackBind> bind;
  uint16_t port = 0;
};

Opened openFallback() {
  Opened o;
  o.bind = makeTcpFallbackBind(makePosixBind());
  auto p = o.bind->open(0);
  EXPECT_TRUE(p) << p.error().text();
  o.port = p ? *p : 0;
  return o;
}

TEST(TcpFallbackBind, DatagramsToTheStreamEndpointTravelFramedAndFramesComeBackFromIt) {
  Server relay;
  auto [bind, port] = openFallback();
  bind->setStreamEndpoint(relay.endpoint());
  EXPECT_FALSE(bind->streamReached());
  const std::vector<Bytes> out = {datagram(148, 1), datagram(32, 2), datagram(1452, 3)};
  for (const auto& d : out) ASSERT_TRUE(sendTo(*bind, d, relay.endpoint()));
  const int c = relay.accept();
  ASSERT_GE(c, 0) << "the binding never connected";
  Bytes want;
  for (const auto& d : out) {
    auto f = framed(d);
    want.insert(want.end(), f.begin(), f.end());
  }
  EXPECT_EQ(readExactly(c, want.size()), want);
  EXPECT_TRUE(bind->streamReached()) << "the relay took the connection";

  // Answers, one of them dribbled in byte by byte.
  auto got = receiveLater(*bind, 2);
  writeAll(c, framed(datagram(92, 4)));
  for (uint8_t b : framed(datagram(64, 5))) writeAll(c, Bytes{b});
  auto in = got.get();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].data, datagram(92, 4));
  EXPECT_EQ(in[1].data, datagram(64, 5));
  EXPECT_EQ(in[0].from, relay.endpoint());

  // The same endpoint set again (a repair): a new connection carries what follows.
  bind->setStreamEndpoint(relay.endpoint());
  EXPECT_FALSE(bind->streamReached()) << "the new connection is not made yet";
  EXPECT_TRUE(closedByPeer(c)) << "the old connection stayed";
  ASSERT_TRUE(sendTo(*bind, datagram(60, 6), relay.endpoint()));
  const int c2 = relay.accept();
  ASSERT_GE(c2, 0) << "no new connection";
  EXPECT_EQ(readExactly(c2, 62), framed(datagram(60, 6)));
  ::close(c2);
  ::close(c);
}

TEST(TcpFallbackBind, ARelayThatRefusesIsNeverReached) {
  uint16_t closedPort = 0;
  {
    // A port nobody listens on: its connections are refused.
    Server gone;
    closedPort = gone.endpoint().port;
  }
  const Endpoint to = *Endpoint::parse("127.0.0.1:" + std::to_string(closedPort));
  auto [bind, port] = openFallback();
  bind->setStreamEndpoint(to);
  ASSERT_TRUE(sendTo(*bind, datagram(148, 1), to));
  // A refused connection is retried at the next send; none of them is made.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    (void)sendTo(*bind, datagram(148, 1), to);
  }
  EXPECT_FALSE(bind->streamReached());
}

TEST(TcpFallbackBind, TheReceiverMovesToTheStreamAndBackToUdp) {
  Server relay;
  auto [bind, port] = openFallback();
  auto udpPeer = makePosixBind();
  auto peerPort = udpPeer->open(0);
  ASSERT_TRUE(peerPort);
  const Endpoint bindAt = *Endpoint::parse("127.0.0.1:" + std::to_string(port));

  // Blocked in the UDP sockets when the stream takes over.
  auto first = receiveLater(*bind, 2);
  ASSERT_TRUE(sendTo(*udpPeer, datagram(40, 1), bindAt));
  std::this_thread::sleep_for(100ms);  // lets the receiver settle in the UDP sockets (not a condition)
  bind->setStreamEndpoint(relay.endpoint());
  ASSERT_TRUE(sendTo(*bind, datagram(33, 2), relay.endpoint()));
  const int c = relay.accept();
  ASSERT_GE(c, 0);
  writeAll(c, framed(datagram(48, 3)));
  auto a = first.get();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].data, datagram(40, 1));
  EXPECT_EQ(a[1].data, datagram(48, 3));
  EXPECT_EQ(a[1].from, relay.endpoint());

  // And back: UDP on the same port again.
  auto second = receiveLater(*bind, 1);
  bind->setStreamEndpoint(std::nullopt);
  EXPECT_TRUE(closedByPeer(c)) << "the stream outlived the switch back";
  ASSERT_TRUE(sendTo(*udpPeer, datagram(56, 4), bindAt));
  auto b = second.get();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].data, datagram(56, 4));
  ::close(c);
}

TEST(TcpFallbackBind, AnImpossibleLengthEndsTheConnectionAndTheNextSendConnectsAgain) {
  for (size_t len : {size_t{0}, kMinStreamFrame - 1, kMaxStreamFrame + 1, size_t{65535}}) {
    Server relay;
    auto [bind, port] = openFallback();
    bind->setStreamEndpoint(relay.endpoint());
    ASSERT_TRUE(sendTo(*bind, datagram(32, 1), relay.endpoint()));
    const int c1 = relay.accept();
    ASSERT_GE(c1, 0);
    readExactly(c1, 34);
    Bytes bad = lengthOnly(len);
    bad.resize(2 + 64, 0x55);
    writeAll(c1, bad);
    EXPECT_TRUE(closedByPeer(c1)) << "length " << len;
    ::close(c1);

    // The next datagram opens a new connection, starting at a frame boundary.
    int c2 = -1;
    for (int i = 0; i < 20 && c2 < 0; ++i) {
      ASSERT_TRUE(sendTo(*bind, datagram(40, 2), relay.endpoint()));
      c2 = relay.accept();
    }
    ASSERT_GE(c2, 0) << "length " << len << ": no new connection";
    auto f = readExactly(c2, 2);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ((size_t{f[0]} << 8) | f[1], 40u) << "length " << len;
    ::close(c2);
  }
}

// Frames of the same size in a row come back joined (as UDP's receive
// offload joins datagrams); taken apart they must be exactly what was sent,
// whatever runs, sizes and read boundaries the stream had.
TEST(TcpFallbackBind, RunsOfFramesReceivedInBatchesComeBackWholeAndInOrder) {
  Server relay;
  auto [bind, port] = openFallback();
  bind->setStreamEndpoint(relay.endpoint());
  ASSERT_TRUE(sendTo(*bind, datagram(32, 0), relay.endpoint()));
  const int c = relay.accept();
  ASSERT_GE(c, 0);
  std::vector<Bytes> sent;
  uint8_t tag = 1;
  // Longer and shorter than a run's first, more than a datagram joins, more
  // than 64 KiB of one size, the largest frame between runs.
  for (auto [size, count] : std::vector<std::pair<size_t, int>>{
           {1400, 3}, {100, 1}, {1400, 2}, {1452, 150}, {60, 1}, {60, 1}, {kMaxStreamFrame, 1}, {32, 70}, {33, 1},
           {1452, 50}}) {
    for (int i = 0; i < count; ++i) sent.push_back(datagram(size, tag++));
  }
  Bytes stream;
  for (const auto& d : sent) {
    auto f = framed(d);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  auto got = receiveLater(*bind, sent.size());
  // Written in pieces that cut frames at odd places.
  for (size_t off = 0, piece = 1; off < stream.size(); off += piece, piece = piece * 7 % 40000 + 1)
    writeAll(c, Bytes(stream.begin() + static_cast<long>(off),
                      stream.begin() + static_cast<long>(std::min(stream.size(), off + piece))));
  auto in = got.get();
  ASSERT_EQ(in.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(in[i].data, sent[i]) << "datagram " << i;
    EXPECT_EQ(in[i].from, relay.endpoint());
  }
  ::close(c);
}

// The frames of a stream read back: a length that is not a frame's, or a cut
// one, fails the test.
std::vector<Bytes> parseFrames(const Bytes& stream) {
  std::vector<Bytes> frames;
  StreamFrames f;
  EXPECT_TRUE(f.feed(stream, [&](std::span<const uint8_t> d) { frames.emplace_back(d.begin(), d.end()); }));
  EXPECT_FALSE(f.partial()) << "the stream ends inside a frame";
  return frames;
}

// Everything readable until the sender has been quiet for a while.
Bytes readUntilQuiet(int fd) {
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) != 1) break;
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// A peer that stops reading fills the socket: batches are then written in
// part and the rest queued, until the queue drops whole frames. What arrives
// is still whole frames in the order sent, some missing; and a new connection
// made while a frame was half written starts at a frame boundary.
TEST(TcpFallbackBind, PartialWritesToAFullSocketKeepFramesWholeAndInOrder) {
  Server relay;
  auto [bind, port] = openFallback();
  bind->setStreamEndpoint(relay.endpoint());
  ASSERT_TRUE(sendTo(*bind, datagram(32, 0), relay.endpoint()));
  const int c1 = relay.accept();
  ASSERT_GE(c1, 0);
  ASSERT_EQ(readExactly(c1, 34).size(), 34u);
  // Each datagram carries its number, so that order and content can be checked.
  auto numbered = [](uint32_t i) {
    Bytes d = datagram(40 + (i * 389) % 1500, static_cast<uint8_t>(i));
    d[0] = static_cast<uint8_t>(i >> 16);
    d[1] = static_cast<uint8_t>(i >> 8);
    d[2] = static_cast<uint8_t>(i);
    return d;
  };
  auto number = [](const Bytes& d) { return (uint32_t{d[0]} << 16) | (uint32_t{d[1]} << 8) | d[2]; };
  auto check = [&](const std::vector<Bytes>& frames, uint32_t& last, const char* what) {
    for (const auto& f : frames) {
      ASSERT_GE(f.size(), 3u);
      const uint32_t i = number(f);
      ASSERT_EQ(f, numbered(i)) << what << ": frame " << i << " damaged";
      ASSERT_GT(i, last) << what << ": frame " << i << " after " << last;
      last = i;
    }
  };
  uint32_t next = 1;
  auto offer = [&](int batches) {
    for (int b = 0; b < batches; ++b) {
      std::vector<Bytes> data;
      for (int k = 0; k < 64; ++k) data.push_back(numbered(next++));
      std::vector<OutDatagram> batch;
      for (const auto& d : data) batch.push_back(OutDatagram{d, relay.endpoint(), {}});
      ASSERT_TRUE(bind->send(batch));
    }
  };
  // About 20 MB towards a reader that takes nothing for now.
  offer(400);
  const Bytes first = readUntilQuiet(c1);
  auto frames = parseFrames(first);
  ASSERT_FALSE(frames.empty());
  EXPECT_LT(frames.size(), next - 1) << "nothing was dropped: the socket never filled";
  uint32_t last = 0;
  check(frames, last, "first connection");

  // Stalled again, then replaced while the socket is full.
  offer(100);
  bind->setStreamEndpoint(relay.endpoint());
  EXPECT_TRUE(closedByPeer(c1)) << "the old connection stayed";
  offer(1);
  const int c2 = relay.accept();
  ASSERT_GE(c2, 0) << "no new connection";
  const Bytes second = readUntilQuiet(c2);
  frames = parseFrames(second);
  ASSERT_FALSE(frames.empty());
  last = 0;
  check(frames, last, "second connection");
  EXPECT_EQ(last, next - 1) << "the last batch did not arrive";
  ::close(c2);
  ::close(c1);
}

#if defined(__linux__)
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(TcpFallbackBind, APeerThatNeverReadsCostsBoundedMemoryAndSendsNeverBlock) {
  Server relay;
  auto [bind, port] = openFallback();
  bind->setStreamEndpoint(relay.endpoint());
  ASSERT_TRUE(sendTo(*bind, datagram(32, 1), relay.endpoint()));
  const int c = relay.accept();  // accepted, never read
  ASSERT_GE(c, 0);
  const size_t before = residentBytes();
  const Bytes d = datagram(1452, 7);
  std::vector<OutDatagram> batch(64, OutDatagram{d, relay.endpoint(), {}});
  // 64 x 64 x 1452 bytes x 40: about 240 MB offered to a peer that takes nothing.
  for (int i = 0; i < 40 * 64; ++i) ASSERT_TRUE(bind->send(batch));
  const size_t grown = residentBytes() - std::min(before, residentBytes());
  EXPECT_LT(grown, size_t{16} << 20) << "grew by " << grown << " bytes";
  ::close(c);
}
#endif

}  // namespace
}  // namespace halvex::wg
