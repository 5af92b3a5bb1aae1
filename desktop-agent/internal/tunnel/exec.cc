/*
 * Runs a command to its end and turns what happened into a RunResult. run makes a pipe, prepares
 * the child through SpawnSetup, starts it, closes its own write end, reads until end of file and
 * only then waits for the exit status. That order matters: a child that prints more than the pipe
 * holds would block if nobody read before waiting. Failures go through failed, which wraps the
 * cause in a text with the command line and the trimmed output.
 */
#include "tunnel/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/log.h"
#include "tunnel/parse.h"

extern char** environ;

namespace halvex::tunnel {
namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::string commandLine(const std::string& tool, const std::vector<std::string>& args) {
  // The space is added even without arguments, so an error then reads "route : exit status 1: ".
  std::string line = tool + " ";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += args[i];
  }
  return line;
}

RunResult failed(const std::string& tool, const std::vector<std::string>& args, std::string output, Error cause) {
  // Built first, since the next statement moves both output and cause away.
  std::string text = commandLine(tool, args) + ": " + cause.text() + ": " + trimSpace(output);
  return RunResult{std::move(output), fail(Error::withCause(std::move(text), std::move(cause)))};
}

}  // namespace

RunResult run(const std::string& tool, const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec so that tools started by other threads never hold our pipe open.
  if (!pipeCloexec(fds)) return failed(tool, args, "", Error::fromErrno("cannot start", errno));
  int readEnd = fds[0], writeEnd = fds[1];

  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Both streams share one pipe, which keeps their order. The copies made by dup2 stay open in the
  // tool, while the pipe's own descriptors close on exec.
  posix_spawn_file_actions_adddup2(&s.actions_, writeEnd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&s.actions_, writeEnd, STDERR_FILENO);
  // The agent blocks its termination signals for the thread that waits on them;
  // the tool must not inherit that mask.
  sigset_t none, deflt;
  sigemptyset(&none);
  sigemptyset(&deflt);
  // An ignored signal stays ignored across exec; the default action is restored so that the tool
  // ends when it writes to a closed pipe.
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr_, &none);
  posix_spawnattr_setsigdefault(&s.attr_, &deflt);
  posix_spawnattr_setflags(&s.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, tool.c_str(), &s.actions_, &s.attr_, argv.data(), environ);
  ::close(writeEnd);
  // posix_spawnp returns the error number itself, so rc is used and not errno.
  if (rc != 0) {
    ::close(readEnd);
    return failed(tool, args, "", Error::fromErrno("cannot start", rc));
  }

  std::string output;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(readEnd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(readEnd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failed(tool, args, std::move(output), Error::fromErrno("wait", errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return RunResult{std::move(output), {}};
    return failed(tool, args, std::move(output), Error("exit status " + std::to_string(WEXITSTATUS(status))));
  }
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return failed(tool, args, std::move(output),
                Error("killed by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")"));
}

std::string must(const RunResult& r) {
  if (!r.err) logLine(r.err.error().text());
  return r.output;
}

}  // namespace halvex::tunnel
