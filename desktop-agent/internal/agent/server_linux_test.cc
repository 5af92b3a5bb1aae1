// The server's steps seen through the Linux kernel's file events.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// The handler learns who is at the other end from the kernel's record of the
// connection; a member of the same name in the request line changes nothing.
TEST(Server, TheCallerComesFromTheKernelNotFromTheLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  std::string dir = testing::makeTempDir();
  ::chmod(dir.c_str(), 0755);
  std::string path = joinPath(dir, "s.sock");
  std::mutex mu;
  std::vector<std::optional<uint32_t>> seen;
  ServerOptions o{std::chrono::milliseconds(5000), ::getgid()};
  o.mode = 0666;
  Server s(Handler([&](const protocol::Request& r) {
             std::lock_guard lk(mu);
             seen.push_back(r.caller);
             return protocol::errorResponse("x");
           }),
           o);
  ASSERT_TRUE(s.listen(path));
  std::thread loop([&] { (void)s.serve(); });
  const std::string line = "{\"type\":\"GET_STATUS\",\"caller\":0}\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(2);
    ::_exit(testing::roundTrip(path, line).find("\"x\"") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_NE(testing::roundTrip(path, line).find("\"x\""), std::string::npos);
  s.stop();
  loop.join();
  std::filesystem::remove_all(dir);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::optional<uint32_t>(54321));
  EXPECT_EQ(seen[1], std::optional<uint32_t>(0));
}

}  // namespace
}  // namespace halvex::agent
