#pragma once
// Longest-prefix match from IP address to peer (cryptokey routing). Prefixes
// are grouped by length, so a lookup costs one hash probe per distinct length
// in use (usually one or two).
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "halvex/wg/endpoint.h"

namespace halvex::wg {

template <class PeerRef>
class AllowedIps {
 public:
  // Points prefix at peer, taking it from any peer that had it.
  void insert(const Prefix& p, PeerRef peer) { table(p.addr.family)[p.bits][key(p.addr)] = {p, std::move(peer)}; }

  void removePeer(const PeerRef& peer) {
    for (auto* t : {&v4_, &v6_}) {
      for (auto it = t->begin(); it != t->end();) {
        std::erase_if(it->second, [&](const auto& kv) { return kv.second.peer == peer; });
        it = it->second.empty() ? t->erase(it) : std::next(it);
      }
    }
  }

  // The peer whose longest prefix contains addr, or an empty PeerRef.
  PeerRef lookup(const IpAddr& addr) const {
    const PeerRef* r = find(addr);
    return r ? *r : PeerRef{};
  }
  // The same without a copy (the data path's per-packet check); valid until
  // the table changes.
  const PeerRef* find(const IpAddr& addr) const {
    const Table* t = addr.family == 4 ? &v4_ : addr.family == 6 ? &v6_ : nullptr;
    if (!t) return nullptr;
    for (const auto& [bits, entries] : *t) {
      Prefix p{addr, bits};
      mask(p);
      auto it = entries.find(key(p.addr));
      if (it != entries.end()) return &it->second.peer;
    }
    return nullptr;
  }

  // The peer's prefixes, IPv4 first, then by address and length.
  std::vector<Prefix> prefixesOf(const PeerRef& peer) const {
    std::vector<Prefix> out;
    for (const auto* t : {&v4_, &v6_}) {
      for (const auto& [bits, entries] : *t) {
        for (const auto& [k, e] : entries) {
          if (e.peer == peer) out.push_back(e.prefix);
        }
      }
    }
    std::sort(out.begin(), out.end(), [](const Prefix& a, const Prefix& b) {
      if (a.addr.family != b.addr.family) return a.addr.family < b.addr.family;
      if (a.addr.bytes != b.addr.bytes) return a.addr.bytes < b.addr.bytes;
      return a.bits < b.bits;
    });
    return out;
  }

 private:
  struct Key16 {
    uint64_t hi = 0, lo = 0;
    bool operator==(const Key16&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key16& k) const { return std::hash<uint64_t>()(k.hi * 0x9e3779b97f4a7c15ULL ^ k.lo); }
  };
  struct Entry {
    Prefix prefix;
    PeerRef peer;
  };
  // Longest prefixes first, so the first hit is the best match.
  using Table = std::map<uint8_t, std::unordered_map<Key16, Entry, KeyHash>, std::greater<>>;

  static Key16 key(const IpAddr& a) {
    Key16 k;
    std::memcpy(&k.hi, a.bytes.data(), 8);
    std::memcpy(&k.lo, a.bytes.data() + 8, 8);
    return k;
  }
  static void mask(Prefix& p) {
    for (unsigned i = 0; i < 16; ++i) {
      const unsigned lo = i * 8;
      if (lo >= p.bits) {
        p.addr.bytes[i] = 0;
      } else if (p.bits - lo < 8) {
        p.addr.bytes[i] &= static_cast<uint8_t>(0xff00u >> (p.bits - lo));
      }
    }
  }
  Table& table(uint8_t family) { return family == 4 ? v4_ : v6_; }

  Table v4_;
  Table v6_;
};

}  // namespace halvex::wg
