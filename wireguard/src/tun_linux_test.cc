// The kernel TUN device and the configuration socket, each test in a network
// namespace of its own (the process unshares before touching anything), so
// no interface ever appears on the host.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>

#include "halvex/wg/device.h"
#include "linux_bind.h"
#include "memory_net.h"

namespace halvex::wg {
namespace {

class LinuxTunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace: " << std::strerror(errno);
  }

  static int mtuOf(const std::string& name) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const int rc = ::ioctl(s, SIOCGIFMTU, &ifr);
    ::close(s);
    return rc == 0 ? ifr.ifr_mtu : -1;
  }
};

TEST_F(LinuxTunTest, UtunGetsAKernelChosenUnitAndTheMtu) {
  auto a = createTun("utun", 1420);
  auto b = createTun("utun", 1380);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(std::regex_match((*a)->name(), std::regex("utun[0-9]+"))) << (*a)->name();
  EXPECT_NE((*a)->name(), (*b)->name());
  EXPECT_EQ(mtuOf((*a)->name()), 1420);
  EXPECT_EQ(mtuOf((*b)->name()), 1380);
  EXPECT_EQ((*b)->mtu(), 1380);
}

TEST_F(LinuxTunTest, MtuIsTheInterfacesCurrentOne) {
  auto t = createTun("utun", 1420);
  ASSERT_TRUE(t) << t.error().text();
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, (*t)->name().c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = 1280;
  ASSERT_EQ(::ioctl(s, SIOCSIFMTU, &ifr), 0) << std::strerror(errno);
  ::close(s);
  EXPECT_EQ((*t)->mtu(), 1280);
}

TEST_F(LinuxTunTest, ExplicitNameIsKept) {
  auto t = createTun("hxtest0", 1420);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ((*t)->name(), "hxtest0");
}

TEST_F(LinuxTunTest, BadArgumentsAreRefusedWithoutAnInterface) {
  EXPECT_FALSE(createTun("a-name-much-too-long", 1420));
  EXPECT_FALSE(createTun("", 1420));
  auto tooSmall = createTun("hxbad0", 100);
  ASSERT_FALSE(tooSmall);
  EXPECT_NE(tooSmall.error().text().find("MTU"), std::string::npos);
  EXPECT_EQ(if_nametoindex("hxbad0"), 0u);
}

TEST_F(LinuxTunTest, ClosingTheDeviceRemovesTheInterface) {
  auto t = createTun("utun", 1420);
  ASSERT_TRUE(t) << t.error().text();
  const std::string name = (*t)->name();
  auto dev = Device::create(std::move(*t), nullptr);
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ((*dev)->name(), name);
  ASSERT_TRUE((*dev)->up());
  EXPECT_NE(if_nametoindex(name.c_str()), 0u);
  (*dev)->close();
  EXPECT_EQ(if_nametoindex(name.c_str()), 0u);
  (*dev)->close();  // a second close is harmless
}

TEST_F(LinuxTunTest, DefaultBindingListensOnAKernelChosenPort) {
  auto t = createTun("utun", 1420);
  ASSERT_TRUE(t);
  auto dev = Device::create(std::move(*t), nullptr);
  ASSERT_TRUE(dev);
  ASSERT_TRUE((*dev)->set("private_key=" + std::string(63, '1') + "8\n"));
  ASSERT_TRUE((*dev)->up());
  const std::string r = *(*dev)->get();
  const size_t at = r.find("listen_port=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stoi(r.substr(at + 12)), 0) << r;
}

// A path narrower than the datagrams: the kernel refuses a segmented send
// whole, while it fragments single datagrams. Every datagram of every batch
// must still arrive, over IPv4 and IPv6, the second time too (when the
// destination is known to be narrow).
TEST_F(LinuxTunTest, SegmentedBatchesOverANarrowPathArriveWhole) {
  int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ifr.ifr_mtu = 1280;
  ASSERT_EQ(::ioctl(ctl, SIOCSIFMTU, &ifr), 0) << std::strerror(errno);
  ASSERT_EQ(::ioctl(ctl, SIOCGIFFLAGS, &ifr), 0);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ASSERT_EQ(::ioctl(ctl, SIOCSIFFLAGS, &ifr), 0) << std::strerror(errno);
  ::close(ctl);

  auto bind = makeDefaultBind();
  ASSERT_TRUE(bind->open(0));
  constexpr size_t kPerBatch = 16, kSize = 1400;
  for (const char* addr : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(addr);
    const bool v6 = std::strchr(addr, ':') != nullptr;
    int rx = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    const int buf = 4 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    sockaddr_storage sa{};
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    sa.ss_family = static_cast<sa_family_t>(v6 ? AF_INET6 : AF_INET);
    if (v6) {
      reinterpret_cast<sockaddr_in6*>(&sa)->sin6_addr = in6addr_loopback;
    } else {
      reinterpret_cast<sockaddr_in*>(&sa)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&sa), len), 0) << std::strerror(errno);
    ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    Endpoint to = *Endpoint::parse(v6 ? "[::1]:1" : "127.0.0.1:1");
    to.port = port;
    for (int batch = 0; batch < 2; ++batch) {
      std::vector<std::vector<uint8_t>> data;
      std::vector<OutDatagram> out;
      for (size_t i = 0; i < kPerBatch; ++i) data.emplace_back(kSize, static_cast<uint8_t>(batch * kPerBatch + i));
      for (const auto& d : data) out.push_back({d, to, {}});
      EXPECT_TRUE(bind->send(out)) << "batch " << batch;
      std::set<uint8_t> seen;
      std::vector<uint8_t> got(65536);
      pollfd p{rx, POLLIN, 0};
      while (seen.size() < kPerBatch && ::poll(&p, 1, 2000) == 1) {
        const ssize_t n = ::recv(rx, got.data(), got.size(), 0);
        ASSERT_EQ(n, static_cast<ssize_t>(kSize));
        ASSERT_TRUE(std::all_of(got.begin(), got.begin() + n, [&](uint8_t b) { return b == got[0]; }));
        seen.insert(got[0]);
      }
      EXPECT_EQ(seen.size(), kPerBatch) << "batch " << batch;
    }
    ::close(rx);
  }
}

// --- the configuration socket (no privileges needed) ------------------------

class UapiSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("hxwg-uapi-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "hxu0.sock").string();
    auto d = Device::create(std::make_unique<testing::MemoryTun>("hxu0", 1420), net.bind("198.18.0.7"), nullptr);
    ASSERT_TRUE(d);
    dev = std::move(*d);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A client connection (close-on-exec, like the server's own), or -1.
  int connectClient() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  // Writes `request` on fd and reads until the server closes or an answer
  // ends with a blank line.
  static std::string ask(int fd, const std::string& request) {
    [[maybe_unused]] auto w = ::write(fd, request.data(), request.size());
    std::string out;
    char buf[4096];
    while (!out.ends_with("\n\n")) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // One connection, one request.
  std::string exchange(const std::string& request) {
    const int fd = connectClient();
    if (fd < 0) return "connect failed";
    std::string out = ask(fd, request);
    ::close(fd);
    return out;
  }

  static std::set<int> openDescriptors() {
    std::set<int> listed;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      listed.insert(std::stoi(e.path().filename().string()));
    }
    // Without the listing's own descriptor, closed by now.
    std::set<int> fds;
    for (int fd : listed) {
      if (::fcntl(fd, F_GETFD) >= 0) fds.insert(fd);
    }
    return fds;
  }

  testing::MemoryNetwork net;
  std::filesystem::path dir;
  std::string path;
  std::unique_ptr<Device> dev;
};

TEST_F(UapiSocketTest, AnswersGetAndSetAndReportsErrno) {
  auto server = UapiServer::start(*dev, path);
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(exchange("set=1\nlisten_port=51999\n\n"), "errno=0\n\n");
  EXPECT_EQ(exchange("get=1\n\n"), "listen_port=51999\nerrno=0\n\n");
  EXPECT_EQ(exchange("set=1\nlisten_port=nope\n\n"), "errno=22\n\n");
  EXPECT_EQ(exchange("get=1\n\n"), "listen_port=51999\nerrno=0\n\n");
  (*server)->stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(UapiSocketTest, SecondServerOnALiveSocketIsRefusedButAStaleFileIsReplaced) {
  auto first = UapiServer::start(*dev, path);
  ASSERT_TRUE(first);
  auto second = UapiServer::start(*dev, path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().sysErrno(), EADDRINUSE);
  EXPECT_EQ(exchange("get=1\n\n"), "listen_port=0\nerrno=0\n\n") << "the first server must keep working";
  (*first)->stop();

  // A socket file left by a crash: bound, never listened on, closed.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  auto third = UapiServer::start(*dev, path);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(exchange("get=1\n\n"), "listen_port=0\nerrno=0\n\n");
}

TEST_F(UapiSocketTest, ClientThatHangsUpBeforeItsAnswerDoesNotTakeTheProcessDown) {
  auto server = UapiServer::start(*dev, path);
  ASSERT_TRUE(server) << server.error().text();
  // A request without its blank line is answered only once the client's end
  // closes, so the answer always meets a hung-up peer: a write that would
  // raise SIGPIPE unless the server asks for an error instead.
  const int fd = connectClient();
  ASSERT_GE(fd, 0);
  const std::string cutShort = "get=1\n";
  ASSERT_EQ(::write(fd, cutShort.data(), cutShort.size()), static_cast<ssize_t>(cutShort.size()));
  ::close(fd);
  EXPECT_EQ(exchange("get=1\n\n"), "listen_port=0\nerrno=0\n\n") << "the server must keep serving";
}

TEST_F(UapiSocketTest, EveryDescriptorTheServerOpensIsCloseOnExec) {
  // A program the agent starts must not inherit the listening socket or a
  // connection, or it would hold the device's configuration open.
  const std::set<int> before = openDescriptors();
  auto server = UapiServer::start(*dev, path);
  ASSERT_TRUE(server) << server.error().text();
  const int client = connectClient();
  ASSERT_GE(client, 0);
  // Once answered, the connection is accepted and stays open for more.
  ASSERT_EQ(ask(client, "get=1\n\n"), "listen_port=0\nerrno=0\n\n");
  size_t opened = 0;
  for (int fd : openDescriptors()) {
    if (before.contains(fd) || fd == client) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    ++opened;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " is inherited by child processes";
  }
  // The listener, the wake-up pair and the connection.
  EXPECT_GE(opened, 4u);
  ::close(client);
  (*server)->stop();
  EXPECT_EQ(openDescriptors(), before) << "stop() must close everything it opened";
}

}  // namespace
}  // namespace halvex::wg
