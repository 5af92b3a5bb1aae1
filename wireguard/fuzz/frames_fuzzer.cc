// The TCP relay's and the TCP binding's framing (StreamFrames) against a plain
// model: the input is cut into reads of sizes the input chooses and fed in
// turn. Besides "no crash, no sanitizer report": the frames handed over, in
// order, and the point where the stream is refused are exactly the model's;
// the memory held for an unfinished frame never exceeds that one frame's
// room; partial() says whether the model holds an unfinished frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "halvex/wg/bind_tcp.h"

namespace {

using halvex::wg::StreamFrames;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "*** fuzz property failed: %s\n", what);
  std::abort();
}

struct Model {
  std::vector<std::vector<uint8_t>> frames;
  bool refused = false;
  size_t consumed = 0;  // bytes up to the end of the last whole frame or the bad length
};

Model parse(std::span<const uint8_t> s) {
  Model m;
  size_t i = 0;
  while (i + 2 <= s.size()) {
    const size_t len = (size_t{s[i]} << 8) | s[i + 1];
    if (!StreamFrames::lengthOk(len)) {
      m.refused = true;
      break;
    }
    if (i + 2 + len > s.size()) break;
    m.frames.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(i + 2),
                          s.begin() + static_cast<std::ptrdiff_t>(i + 2 + len));
    i += 2 + len;
  }
  m.consumed = i;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: how the stream is cut (a read size between 1 and 256, or
  // sizes taken from the stream's own bytes).
  const uint8_t how = data[0];
  std::span<const uint8_t> stream(data + 1, size - 1);
  const Model want = parse(stream);

  StreamFrames frames;
  std::vector<std::vector<uint8_t>> got;
  bool ok = true;
  size_t off = 0, k = 0;
  while (off < stream.size() && ok) {
    size_t n = how < 128 ? size_t{how} + 1 : size_t{stream[(off + k) % stream.size()]} * (how - 127) + 1;
    n = std::min(n, stream.size() - off);
    ++k;
    ok = frames.feed(stream.subspan(off, n), [&](std::span<const uint8_t> f) { got.emplace_back(f.begin(), f.end()); });
    off += n;
    if (frames.held() > 2 + halvex::wg::kMaxStreamFrame) broken("an unfinished frame holds more than one frame's room");
    frames.trim();
    if (!frames.partial() && frames.held() != 0) broken("trim kept memory while nothing was held");
  }
  if (ok == want.refused) broken("the stream was refused where the model was not, or the other way round");
  if (got != want.frames) broken("frames differ from the model's");
  if (ok && frames.partial() != (want.consumed < stream.size())) broken("partial() disagrees with the model");
  return 0;
}
