// The agent's own DNS client, as a name server's datagram or TCP message
// reaches it. Besides "no crash, no sanitizer report": an accepted answer is
// one dotted IPv4 address; the same message is never accepted as the answer
// to another name, nor with another id; and a message with the truncation
// flag is never read for an address.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tunnel/dns_query.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "*** fuzz property failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using halvex::tunnel::dnsAnswerA;
  if (size < 2) return 0;
  const uint16_t id = static_cast<uint16_t>(data[0] << 8 | data[1]);
  // The names a question of the seeds may carry; the fuzzer finds the rest.
  static const char* const kNames[] = {"gw.test", "GW.Test.", "a.b.c.example", "x"};
  for (const char* name : kNames) {
    auto a = dnsAnswerA(data, size, id, name);
    if (!a) continue;
    in_addr addr{};
    if (::inet_pton(AF_INET, a->c_str(), &addr) != 1) broken("an accepted answer is not an IPv4 address");
    if (size > 2 && (data[2] & 0x02)) broken("a truncated answer was read for an address");
    if (dnsAnswerA(data, size, static_cast<uint16_t>(id + 1), name)) broken("accepted with another id");
    if (dnsAnswerA(data, size, id, std::string("other-") + name)) broken("accepted as the answer to another name");
  }
  // Names that are no names never make a query.
  std::string host(reinterpret_cast<const char*>(data), std::min<size_t>(size, 300));
  if (auto q = halvex::tunnel::dnsQueryA(host, id)) {
    if (q->size() < 12 + 2 + 4 || q->size() > 12 + 255 + 4) broken("a query of impossible size");
  }
  return 0;
}
