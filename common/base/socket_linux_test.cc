// The route guard's socket option on Linux: the mark, and never an interface
// pin (the mark's routing rule picks the way out).
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/socket.h"

namespace halvex {
namespace {

TEST(GuardSocketLinux, MarksAndLeavesTheInterfaceFree) {
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  for (int family : {AF_INET, AF_INET6}) {
    UniqueFd s(socketCloexec(family, SOCK_DGRAM));
    ASSERT_TRUE(s) << std::strerror(errno);
    const int err = guardSocket(s.get(), family, 0x4858, lo);
    if (::geteuid() != 0) {
      EXPECT_EQ(err, EPERM);  // setting a mark takes CAP_NET_ADMIN
      continue;
    }
    ASSERT_EQ(err, 0) << std::strerror(err);
    uint32_t mark = 0;
    socklen_t len = sizeof mark;
    ASSERT_EQ(::getsockopt(s.get(), SOL_SOCKET, SO_MARK, &mark, &len), 0);
    EXPECT_EQ(mark, 0x4858u);
    int bound = -1;
    len = sizeof bound;
    ASSERT_EQ(::getsockopt(s.get(), SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len), 0);
    EXPECT_EQ(bound, 0);
  }
}

}  // namespace
}  // namespace halvex
