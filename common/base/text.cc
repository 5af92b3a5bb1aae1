/*
 * Trims Unicode white space from both ends of UTF-8 text. trimSpace moves inward from the front
 * with spaceAt and from the back with spaceBefore, which retries spaceAt one, two and three bytes
 * before the end. The first byte that belongs to no space stops each walk.
 */
#include "base/text.h"

#include <cstdint>

namespace halvex {
namespace {

bool isSpaceCode(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character starting at s[i], 0 if there is none.
size_t spaceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return isSpaceCode(c) ? 1 : 0;
  // C2 A0 gives 0x02 << 6 | 0x20 = 0xA0, a no-break space.
  if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (b(i + 1) & 0xC0) == 0x80)
    return isSpaceCode((uint32_t{c} & 0x1F) << 6 | (b(i + 1) & 0x3F)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF && i + 2 < s.size() && (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80)
    return isSpaceCode((uint32_t{c} & 0x0F) << 12 | (uint32_t{b(i + 1)} & 0x3F) << 6 | (b(i + 2) & 0x3F)) ? 3 : 0;
  // No code in isSpaceCode needs four bytes, so longer sequences are never spaces.
  return 0;
}

// Length of the white-space character ending just before s[end], 0 if none.
size_t spaceBefore(std::string_view s, size_t end) {
  // The length must match exactly: before the end of " x", spaceAt finds 1 byte where 2 are asked
  // for, so the x stays.
  for (size_t len = 1; len <= 3 && len <= end; ++len)
    if (spaceAt(s, end - len) == len) return len;
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    size_t n = spaceBefore(s, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace halvex
