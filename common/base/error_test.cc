/*
 * Checks that wrapping prefixes the cause's text, keeps the cause reachable and carries its errno
 * upward, and that a caller's full text is stored unchanged.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace halvex {
namespace {

TEST(Error, WrapChainsTextAndKeepsCause) {
  Error leaf = Error::fromErrno("open /x/device.key", ENOENT);
  Error mid = Error::wrap("device key", leaf);
  EXPECT_EQ(mid.text(), "device key: open /x/device.key: No such file or directory");
  ASSERT_NE(mid.cause(), nullptr);
  EXPECT_EQ(mid.cause()->text(), leaf.text());
  EXPECT_EQ(mid.sysErrno(), ENOENT);
}

TEST(Error, WithCauseKeepsGivenText) {
  Error e = Error::withCause("route -n get default: exit status 1: not in table", Error("exit status 1"));
  EXPECT_EQ(e.text(), "route -n get default: exit status 1: not in table");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "exit status 1");
  // The cause came from a plain message, so the errno copied from it is 0.
  EXPECT_EQ(e.sysErrno(), 0);
}

}  // namespace
}  // namespace halvex
