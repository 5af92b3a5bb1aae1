/*
 * Checks the escaping alone through a table of inputs, then a whole log line by capturing standard
 * error.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace halvex {
namespace {

TEST(LogLine, OutsideTextCannotForgeALine) {
  struct Case {
    std::string in, want;
  };
  // The NUL case passes its length, 8, since a string made from the bare literal would end at the
  // NUL.
  for (const auto& c : std::vector<Case>{
           {"control plane POST /api/v1/peers: 403 no\n2026/01/01 00:00:00 connected to gw",
            "control plane POST /api/v1/peers: 403 no\\n2026/01/01 00:00:00 connected to gw"},
           {"a\rb\tc\x1b[31m\x7f", "a\\rb\\tc\\x1b[31m\\x7f"},
           {std::string("nul\0byte", 8), "nul\\x00byte"},
           {"trailing line feed\n", "trailing line feed"},
           {"São Paulo \xE2\x80\xA8 kept", "São Paulo \xE2\x80\xA8 kept"},
       })
    EXPECT_EQ(escapeLogText(c.in), c.want);

  ::testing::internal::CaptureStderr();
  // Only the final line feed is dropped, so the carriage return before it must show up escaped.
  logLine("first\nsecond\r\n");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_TRUE(out.ends_with(" first\\nsecond\\r\n")) << out;
}

}  // namespace
}  // namespace halvex
