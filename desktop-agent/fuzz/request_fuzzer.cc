// A request line as the agent's socket server decodes it, and the same bytes
// as an agent's answer as the native host reads it. Besides "no crash, no
// sanitizer report": what decodes encodes back to the same request, and every
// encoded answer is one line of valid JSON without a raw control character.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "protocol/protocol.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "*** fuzz property failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvex;
  std::string_view line(reinterpret_cast<const char*>(data), size);

  if (auto req = protocol::decodeRequest(line)) {
    std::string again = protocol::encodeRequest(*req) + "\n";
    auto back = protocol::decodeRequest(again);
    if (!back) broken("an encoded request does not decode");
    if (back->type != req->type || back->location != req->location) broken("a request changed on the way back");
  }

  if (auto v = json::parseFirst(line)) {
    protocol::Response r;
    if (protocol::decodeResponse(*v, r)) {
      std::string out = protocol::encodeResponse(r);
      if (out.find('\n') != std::string::npos) broken("an answer holds a newline");
      // No raw control of any kind reaches a terminal that prints it (--json).
      for (size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c == 0x7F) broken("an answer holds a raw C0 control or DEL");
        if (c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) <= 0x9F)
          broken("an answer holds a raw C1 control");
      }
      auto parsed = json::parse(out);
      if (!parsed) broken("an encoded answer is not JSON");
      protocol::Response again;
      if (!protocol::decodeResponse(*parsed, again) || protocol::encodeResponse(again) != out)
        broken("an answer changed on the way back");
    }
  }
  return 0;
}
