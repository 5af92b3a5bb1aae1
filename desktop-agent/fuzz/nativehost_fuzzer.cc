// The browser's side of the native-messaging channel: the input is everything
// the browser writes, the host runs over it to its end. Besides "no crash, no
// sanitizer report": standard output holds whole frames only, each one JSON
// object with a type, never more replies than messages.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json/json.h"
#include "nativehost/host.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "*** fuzz property failed: %s\n", what);
  std::abort();
}

int memoryFile(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // OPEN_HALVEX must find no opener to start, and no agent answers: every
  // relayed request becomes AGENT_NOT_RUNNING.
  ::setenv("PATH", "/nonexistent", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvex;
  int in = memoryFile("in");
  int out = memoryFile("out");
  if (::write(in, data, size) != static_cast<ssize_t>(size) || ::lseek(in, 0, SEEK_SET) != 0) std::abort();
  (void)nativehost::Run(in, out, "/nonexistent/agent.sock", "https://example.com");

  off_t n = ::lseek(out, 0, SEEK_END);
  std::string written(static_cast<size_t>(n), '\0');
  if (::pread(out, written.data(), written.size(), 0) != n) std::abort();
  ::close(in);
  ::close(out);

  size_t frames = 0;
  for (size_t at = 0; at < written.size(); ++frames) {
    if (written.size() - at < 4) broken("a partial length on standard output");
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(written[at + i])); };
    uint32_t len = b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
    at += 4;
    if (written.size() - at < len) broken("a partial body on standard output");
    auto v = json::parse(std::string_view(written).substr(at, len));
    if (!v || v->kind != json::Value::Kind::Object || v->members.empty() || v->members.front().first != "type")
      broken("a reply that is not an object starting with its type");
    at += len;
  }
  // Every message takes at least its 4-byte length.
  if (frames > size / 4) broken("more replies than messages");
  return 0;
}
