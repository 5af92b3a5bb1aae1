/*
 * Hands a URL to the desktop's opener as a child process, waits for it to end and turns its fate
 * into a Status. The child is spawned with its standard streams on /dev/null and its signal setup
 * reset, so it shares neither the host's message channel nor its SIGPIPE handling. Failure to
 * start, a non-zero exit and death by signal each give a different error text.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "nativehost/host.h"
#include "base/os.h"

extern char** environ;

namespace halvex::nativehost {
namespace {

// The desktop's "open this address" tool, by the kernel we run on.
std::string opener() {
  if (runningOnMacOS()) return "open";
  return "xdg-open";
}

}  // namespace

Status openURL(const std::string& url) {
  const std::string tool = opener();

  // The tool's chatter must never reach the message channel on our stdout.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // We ignore SIGPIPE ourselves; the tool gets the ordinary behaviour back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t deflt, none;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The argv entries must be writable char pointers, so they point into local copies that live
  // past the call. No shell is involved: the URL arrives as one argument.
  std::string arg0 = tool, arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  // The error number is the return value, not errno, hence the tests on rc.
  int rc = ::posix_spawnp(&pid, tool.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT) return fail("exec: \"" + tool + "\": executable file not found in $PATH");
  if (rc != 0) return fail(Error::fromErrno("exec: \"" + tool + "\"", rc));

  int status = 0;
  // A signal can interrupt the wait with EINTR; repeating it ensures the child is still reaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::fromErrno("wait", errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return fail(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return fail("exit status " + std::to_string(status));
}

}  // namespace halvex::nativehost
