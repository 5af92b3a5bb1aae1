// The server's steps seen through the Linux kernel's file events.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/testing.h"

namespace halvex::agent {
namespace {

// The socket must never be reachable at its path before its owner, group and
// mode are set: it may only arrive there whole, by a rename.
TEST(Server, SocketArrivesAtItsPathOnlyComplete) {
  std::string dir = testing::makeTempDir();
  std::string path = joinPath(dir, "s.sock");
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  Server s([](const std::string&, const std::string&) { return protocol::errorResponse("x"); },
           ServerOptions{std::chrono::milliseconds(1000), ::getgid()});
  ASSERT_TRUE(s.listen(path));

  std::vector<uint32_t> masks;
  alignas(inotify_event) char buf[8192];
  ssize_t n = ::read(in, buf, sizeof buf);
  for (ssize_t off = 0; n > 0 && off < n;) {
    auto* ev = reinterpret_cast<inotify_event*>(buf + off);
    if (ev->len && std::string(ev->name) == "s.sock") masks.push_back(ev->mask);
    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
  ::close(in);
  EXPECT_EQ(masks, std::vector<uint32_t>{IN_MOVED_TO});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvex::agent
