/*
 * Runs small shell scripts through run and checks the output, the error text and the cause behind
 * it. The fixture puts a temporary folder first on PATH and tool writes a script there, so a name
 * such as route starts the script and not the system's command. Table cases cover the ways a tool
 * can end; single tests cover arguments, a missing tool, a changed PATH and the logging of must.
 */
#include "tunnel/exec.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ostream>

#include "tunnel/test_util.h"

namespace halvex::tunnel {
namespace {

using testutil::spit;
using testutil::TempDir;

// Tools written as shell scripts into a directory put first on PATH.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value stays behind the folder in PATH, so other commands are still found, and
    // TearDown puts it back for the next test.
    oldPath_ = ::getenv("PATH");
    ::setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  void tool(const std::string& name, const std::string& body) {
    // The script must exist before chmod can make it executable; without that bit run would report
    // a start failure.
    spit(dir_.file(name), "#!/bin/sh\n" + body);
    ::chmod(dir_.file(name).c_str(), 0755);
  }
  TempDir dir_;
  std::string oldPath_;
};

struct RunCase {
  std::string name;
  std::string script;
  std::vector<std::string> args;
  std::string output;
  std::string error;  // empty: success
  std::string cause;
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunCases : public RunTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunCases, OutputAndError) {
  const RunCase& c = GetParam();
  tool("route", c.script);
  RunResult r = run("route", c.args);
  EXPECT_EQ(r.output, c.output);
  if (c.error.empty()) {
    EXPECT_TRUE(r.ok()) << r.err.error().text();
    return;
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.error().text(), c.error);
  ASSERT_NE(r.err.error().cause(), nullptr);
  EXPECT_EQ(r.err.error().cause()->text(), c.cause);
}

// Killing by signal 9 shows that output written before the end is kept. Where the tool prints
// nothing, the error text still ends with the colon and space that stand before the output.
INSTANTIATE_TEST_SUITE_P(
    Run, RunCases,
    ::testing::Values(
        RunCase{"FailureKeepsWholeOutput", "echo 'not in table'\nexit 1\n", {"-n", "get", "default"},
                "not in table\n", "route -n get default: exit status 1: not in table", "exit status 1"},
        RunCase{"FailureWithoutOutput", "exit 3\n", {"x"}, "", "route x: exit status 3: ", "exit status 3"},
        RunCase{"FailureTrimsOnlyTheErrorText", "printf '  a\\n\\n b \\n\\n'\nexit 2\n", {"-q"},
                "  a\n\n b \n\n", "route -q: exit status 2: a\n\n b", "exit status 2"},
        RunCase{"SuccessKeepsTrailingLineFeeds", "printf 'gateway: 10.0.0.1\\n\\n\\n'\n", {},
                "gateway: 10.0.0.1\n\n\n", "", ""},
        RunCase{"StdoutAndStderrInWrittenOrder", "echo out1\necho err1 >&2\necho out2\necho err2 >&2\nexit 1\n",
                {"a"}, "out1\nerr1\nout2\nerr2\n", "route a: exit status 1: out1\nerr1\nout2\nerr2", "exit status 1"},
        RunCase{"StandardInputIsEmpty", "if read line; then echo \"got $line\"; else echo eof; fi\n", {}, "eof\n",
                "", ""},
        RunCase{"KilledBySignal", "echo partial\nkill -9 $$\n", {"x"}, "partial\n",
                "route x: killed by signal 9 (Killed): partial", "killed by signal 9 (Killed)"}),
    testutil::CaseName());

TEST_F(RunTest, ArgumentsArriveOneByOneAndUnchanged) {
  tool("networksetup", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  // A shell would split, expand or drop some of these: the empty string, the quotes, $HOME and the
  // star. Each must arrive as one argument, and the one with a line feed prints over two lines.
  RunResult r = run("networksetup", {"-setdnsservers", "USB 10/100/1000 LAN", "", "a'b\"c $HOME *", "x\ny"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "[-setdnsservers]\n[USB 10/100/1000 LAN]\n[]\n[a'b\"c $HOME *]\n[x\ny]\n");
}

TEST_F(RunTest, MissingToolIsAStartFailure) {
  RunResult r = run("hxt-no-such-tool", {"-a", "b"});
  EXPECT_EQ(r.output, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.error().text(), "hxt-no-such-tool -a b: cannot start: No such file or directory: ");
  ASSERT_NE(r.err.error().cause(), nullptr);
  EXPECT_EQ(r.err.error().cause()->text(), "cannot start: No such file or directory");
}

TEST_F(RunTest, ToolIsLookedUpOnThePathOfTheCall) {
  TempDir other;
  spit(other.file("ifconfig"), "#!/bin/sh\necho second\n");
  ::chmod(other.file("ifconfig").c_str(), 0755);
  tool("ifconfig", "echo first\n");
  EXPECT_EQ(run("ifconfig", {}).output, "first\n");
  ::setenv("PATH", (other.path() + ":" + oldPath_).c_str(), 1);
  // The environment is changed between two calls in one process, so a path remembered from the
  // first call would give first again.
  EXPECT_EQ(run("ifconfig", {}).output, "second\n");
}

TEST_F(RunTest, MustLogsTheErrorAndReturnsTheOutput) {
  tool("route", "echo 'gateway: 10.0.0.1'\nexit 1\n");
  ::testing::internal::CaptureStderr();
  std::string out = must(run("route", {"get"}));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "gateway: 10.0.0.1\n");
  // Only the end is compared because the logger puts text of its own before the message.
  EXPECT_TRUE(log.ends_with(" route get: exit status 1: gateway: 10.0.0.1\n")) << log;

  tool("route", "echo fine\n");
  ::testing::internal::CaptureStderr();
  out = must(run("route", {}));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "fine\n");
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace halvex::tunnel
