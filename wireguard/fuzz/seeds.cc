// Writes the seed corpora of the fuzz targets: wg_fuzz_seeds <directory>
// creates <directory>/{packet,parse,uapi}. Handshake messages are made with
// the engine's own code for the fixed identities of fixture.h, so they are
// valid for the devices the targets set up.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "cookie.h"
#include "fixture.h"
#include "messages.h"
#include "records.h"
#include "replay.h"

namespace halvex::wg::fuzz {
namespace {

namespace fs = std::filesystem;
using Bytes8 = std::vector<uint8_t>;

// One test after the write covers a failed open too: a stream that did not open ignores the write
// and stays failed. The first failure ends the whole program, leaving the seeds written before it
// in place.
void writeFile(const fs::path& path, std::span<const uint8_t> data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) {
    std::cerr << "wg_fuzz_seeds: cannot write " << path << "\n";
    std::exit(1);
  }
}

// The flags byte goes in front because the uapi target reads its first byte as flags and the rest
// as request text.
void writeText(const fs::path& path, uint8_t flags, const std::string& text) {
  Bytes8 data{flags};
  data.insert(data.end(), text.begin(), text.end());
  writeFile(path, data);
}

// Records -------------------------------------------------------------------

class Script {
 public:
  // Data must fit the record's 16-bit length, so at most 65535 bytes. Returns the script itself so
  // that steps chain in the order the harness takes them.
  Script& add(Op op, std::span<const uint8_t> data = {}, bool roamed = false) {
    appendRecord(bytes_, op, data, roamed);
    return *this;
  }
  Script& sealed(uint64_t counter, std::span<const uint8_t> payload, uint8_t flags = 0, bool roamed = false) {
    Bytes8 d{flags};
    // The counter is written low byte first, whatever the host's byte order: 9000 is 0x2328 and
    // becomes 28 23 followed by six zeros.
    for (int i = 0; i < 8; ++i) d.push_back(static_cast<uint8_t>(counter >> (8 * i)));
    d.insert(d.end(), payload.begin(), payload.end());
    return add(Op::Sealed, d, roamed);
  }
  // One step is 10 ms, so 12100 means 121 seconds and a single record can advance at most 655.35
  // seconds.
  Script& clock(uint16_t steps) {
    const uint8_t d[2] = {static_cast<uint8_t>(steps), static_cast<uint8_t>(steps >> 8)};
    return add(Op::AdvanceClock, d);
  }
  // Refers into the script. On a temporary Script it is valid only until the end of the full
  // expression, which is enough for a writeFile call but not for keeping.
  const Bytes8& bytes() const { return bytes_; }

 private:
  Bytes8 bytes_;
};

// An initiation from the peer to the device at a real time; mac1 and mac2
// are left for the harness (Stamped) or set here.
Bytes8 peerInitiation(uint32_t sender, bool withMac1) {
  // createInitiation takes the static-static secret ready-made, so it is computed first from the
  // peer's private and the device's public key.
  Key staticStatic{};
  check(dh(staticStatic, peerIdentity().privateKey, deviceIdentity().publicKey), "static DH");
  Handshake hs;
  std::array<uint8_t, msg::kInitiationSize> m{};
  check(createInitiation(m.data(), hs, peerIdentity(), deviceIdentity().publicKey, staticStatic, sender,
                         tai64n(std::chrono::system_clock::now())),
        "create initiation");
  // The macs come last because mac1 covers the message before it; any later change to those bytes
  // would break it. This generator has taken no cookie reply, so it has no cookie to make a mac2
  // from.
  if (withMac1) {
    CookieGenerator gen;
    gen.init(deviceIdentity().publicKey);
    gen.addMacs(m.data(), m.size(), Clock::now());
  }
  return Bytes8(m.begin(), m.end());
}

void packetSeeds(const fs::path& dir) {
  const auto v4 = ipv4Packet(kPeerTunnelV4, kDeviceTunnelV4, 40, 1);
  const auto v6 = ipv6Packet(kPeerTunnelV6, "fd00::1", 64, 2);
  const auto spoofed = ipv4Packet("10.0.0.9", kDeviceTunnelV4, 20, 3);
  auto truncated = v4;
  // Byte 3 is the low half of the IPv4 total length. Raising it by 8 without adding data makes the
  // header's length exceed the packet, which parseIp must refuse. There is no carry into byte 2.
  truncated[3] = static_cast<uint8_t>(truncated[3] + 8);  // claims more than it carries

  // The second counter 0 is a plain repeat. After 9000, counter 5 is 8995 behind and 8999 only 1
  // behind, so with a window of 1 to 8994 the first is too old and the second still fits.
  writeFile(dir / "session_data_and_replay", Script()
                                                 .add(Op::Initiate)
                                                 .sealed(0, v4)
                                                 .sealed(1, v6)
                                                 .sealed(0, v4)
                                                 .sealed(9000, v4)
                                                 .sealed(5, v4)
                                                 .sealed(8999, v6)
                                                 .sealed(10, v4, kSealCorruptTag)
                                                 .sealed(11, v4, kSealWrongIndex)
                                                 .sealed(12, {})
                                                 .sealed(13, spoofed)
                                                 .sealed(14, truncated)
                                                 .bytes());
  // Counter 0 can come back after Initiate because a new session counts from zero; within one
  // session it would be a replay. Records without data XOR nothing, so their handshake messages
  // stay intact.
  writeFile(dir / "device_initiates", Script()
                                          .add(Op::DeviceInitiates)
                                          .sealed(0, v4)
                                          .add(Op::CookieToDevice)
                                          .sealed(1, v6)
                                          .add(Op::Initiate)
                                          .sealed(0, v4)
                                          .bytes());
  // No mac1 is needed, since Stamped recomputes both macs. The same message is sent twice, and the
  // repeat carries an old timestamp, which WireGuard refuses because each initiation must be newer
  // than the last.
  const auto stamped = peerInitiation(0x01020304, false);
  writeFile(dir / "stamped_initiation",
            Script().add(Op::Stamped, stamped).add(Op::Stamped, stamped).add(Op::Initiate).sealed(0, v4).bytes());
  // Raw delivers the bytes untouched, so here mac1 has to be set already.
  writeFile(dir / "initiation_without_cookie", Script().add(Op::Raw, peerInitiation(0x05060708, true)).bytes());
  // The four zeros leave the type and reserved bytes alone; the next four change the sender index.
  // The sealed fields do not authenticate that index, only the macs cover it.
  const uint8_t flipSender[8] = {0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
  writeFile(dir / "initiation_other_index", Script().add(Op::Initiate, flipSender).sealed(0, v4).bytes());
  // The third argument of sealed is its flags, so roamed comes fourth. The last packet arrives
  // from the original address again, making the peer move back.
  writeFile(dir / "roaming", Script()
                                 .add(Op::Initiate)
                                 .sealed(0, v4, 0, true)
                                 .add(Op::Initiate, {}, true)
                                 .sealed(1, v6)
                                 .bytes());
  // The clock first passes 121 seconds, just over WireGuard's 120-second rekey time, then 181 in
  // total, just over the 180 seconds after which a session's keys are refused. The new Initiate
  // then replaces them.
  writeFile(dir / "session_lifetime", Script()
                                          .add(Op::Initiate)
                                          .sealed(0, v4)
                                          .clock(12100)
                                          .sealed(1, v4)
                                          .clock(6000)
                                          .sealed(2, v4)
                                          .add(Op::Initiate)
                                          .sealed(0, v6)
                                          .bytes());
  // The limit itself is the first refused counter, so one below it is the last that can be
  // accepted.
  writeFile(dir / "counter_limits", Script()
                                        .add(Op::Initiate)
                                        .sealed(kRejectAfterMessages - 1, v4)
                                        .sealed(kRejectAfterMessages, v4)
                                        .sealed(uint64_t{1} << 60, v4)
                                        .bytes());

  // The body is all zeros apart from type and receiver index. It is sent as Stamped, so its macs
  // are right and it has to be refused for something else.
  Bytes8 response(msg::kResponseSize, 0);
  msg::putType(response.data(), msg::kResponse);
  msg::putU32(response.data() + msg::resp::kReceiver, 0x1234);
  Bytes8 cookie(msg::kCookieReplySize, 0x41);
  msg::putType(cookie.data(), msg::kCookieReply);
  Bytes8 keepalive(msg::kTransportMinSize, 0);
  msg::putType(keepalive.data(), msg::kTransport);
  // Three bytes cannot hold even the four-byte type field, and 5 lies just past WireGuard's
  // message types 1 to 4.
  const uint8_t shortOne[3] = {1, 0, 0};
  const uint8_t unknownType[8] = {5, 0, 0, 0, 1, 2, 3, 4};
  writeFile(dir / "malformed", Script()
                                   .add(Op::Raw, shortOne)
                                   .add(Op::Raw, unknownType)
                                   .add(Op::Raw, keepalive)
                                   .add(Op::Raw, cookie)
                                   .add(Op::Stamped, response)
                                   .add(Op::Raw, Bytes8(msg::kInitiationSize - 1, 1))
                                   .bytes());
}

// Parsers -------------------------------------------------------------------

void parseSeeds(const fs::path& dir) {
  // The numbers passed as p follow the order of enum Part in parse_fuzzer.cc, from 0 for Ip to 5
  // for Text. Reordering that enum means changing them here, or seeds reach the wrong parser.
  auto part = [](uint8_t p, std::span<const uint8_t> rest) {
    Bytes8 d{p};
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
  };
  writeFile(dir / "ip_v4", part(0, ipv4Packet(kPeerTunnelV4, kDeviceTunnelV4, 40, 1)));
  writeFile(dir / "ip_v6", part(0, ipv6Packet(kPeerTunnelV6, "fd00::1", 40, 1)));
  // An empty difference would mean the same, but at full length a mutation can flip any byte of
  // the message without first growing the input.
  writeFile(dir / "initiation_intact", part(1, Bytes8(msg::kInitiationSize, 0)));
  writeFile(dir / "response_intact", part(2, Bytes8(msg::kResponseSize, 0)));
  writeFile(dir / "cookie_reply_intact", part(3, Bytes8(msg::kCookieReplySize, 0)));
  // Each step is nine bytes, a mode and an eight-byte value, as fuzzReplay reads them. Mode 4
  // gives bytes from 148 up; 148 % 16 is 4, so both final steps ask for kRejectAfterMessages - 4,
  // and the second is a duplicate.
  Bytes8 replay;
  for (uint8_t mode : {0, 1, 1, 2, 3, 2, 4, 4}) {
    replay.push_back(mode);
    for (int i = 0; i < 8; ++i) replay.push_back(static_cast<uint8_t>(mode * 37 + i));
  }
  writeFile(dir / "replay_steps", part(4, replay));
  int n = 0;
  for (const char* text : {"198.18.0.1:51820", "[fe80::1%1]:51820", "10.1.2.3/8", "fd00::1/64", "::ffff:1.2.3.4",
                           "0.0.0.0/0"}) {
    // The view ends before the terminating NUL, so that byte does not become part of the text to
    // parse.
    const std::string_view t(text);
    writeFile(dir / ("text_" + std::to_string(n++)),
              part(5, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size())));
  }
}

// Configuration -------------------------------------------------------------

void uapiSeeds(const fs::path& dir) {
  const std::string peer = "public_key=" + hexKey(peerIdentity().publicKey) + "\n";
  const std::string other = "public_key=" + hexKey(otherIdentity().publicKey) + "\n";
  const std::string own = "public_key=" + hexKey(deviceIdentity().publicKey) + "\n";
  const std::string fresh = "public_key=" + hexKey(patternKey(0x77)) + "\n";
  // Bit 0 is up and the delivery sits above it: up | viaSet is 5, and (5 >> 1) % 3 is 2,
  // Device::set. With neither via flag the text goes to ipc unchanged and must bring its own first
  // line.
  const uint8_t up = 1, viaIpc = 1 << 1, viaSet = 2 << 1;
  struct Seed {
    const char* name;
    uint8_t flags;
    std::string text;
  };
  // These run on top of the target's baseline, where other is already a peer. Texts for ipc end
  // with an empty line, those for Device::set do not. Where a good line precedes a bad one, the
  // order matters: a refusal must then also undo the good line.
  const Seed seeds[] = {
      {"get", up, "get=1\n\n"},
      {"full_set", up | viaIpc,
       "private_key=" + hexKey(patternKey(0x21)) + "\nlisten_port=51830\nfwmark=7\nreplace_peers=true\n" + fresh +
           "preshared_key=" + hexKey(presharedKey()) +
           "\nendpoint=[fd99::2]:51821\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
           "allowed_ip=10.9.0.0/16\nallowed_ip=::/0\nprotocol_version=1\n\n"},
      {"set_whole_request", up, "set=1\nlisten_port=51821\n" + peer + "allowed_ip=10.0.0.3/32\n\n"},
      {"refused_port", up | viaSet, "listen_port=80\n"},
      {"refused_port_with_mark", up | viaSet, "fwmark=42\nlisten_port=100\n"},
      {"refused_mark", up | viaSet, "fwmark=4294967295\n"},
      {"any_port", up | viaSet, "listen_port=0\n"},
      {"mark_off", up | viaSet, "fwmark=\n"},
      {"remove_peer", viaSet, peer + "remove=true\n"},
      {"update_only_unknown", viaSet, fresh + "update_only=true\nallowed_ip=10.5.0.0/16\n"},
      {"own_key_as_peer", viaSet, own + "allowed_ip=10.6.0.0/16\n"},
      {"drop_private_key", up | viaSet, "private_key=" + std::string(64, '0') + "\n"},
      {"scoped_endpoint", viaSet, other + "endpoint=[fe80::1%1]:51820\n"},
      {"move_prefix", viaSet, other + "allowed_ip=10.0.0.2/32\n"},
      {"replace_allowed", viaSet, peer + "replace_allowed_ips=true\n"},
      {"keepalive_up", up | viaSet, other + "persistent_keepalive_interval=1\n"},
      {"bad_line_after_good", up | viaSet, "listen_port=51840\n" + peer + "endpoint=example.org:1\n"},
      {"bad_key", viaSet, "private_key=abcd\n"},
      {"unknown_key", viaIpc, "mtu=1420\n\n"},
      {"not_a_request", up, "hello\n\n"},
  };
  // The name becomes the file name, so it must be unique; a second seed of the same name would
  // overwrite the first.
  for (const auto& s : seeds) writeText(dir / s.name, s.flags, s.text);
}

}  // namespace
}  // namespace halvex::wg::fuzz

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::cerr << "usage: wg_fuzz_seeds <directory>\n";
    return 2;
  }
  const fs::path root(argv[1]);
  for (const char* sub : {"packet", "parse", "uapi"}) {
    std::error_code ec;
    // A directory that already exists is not an error, so the program can be run again over an old
    // corpus.
    fs::create_directories(root / sub, ec);
    if (ec) {
      std::cerr << "wg_fuzz_seeds: " << (root / sub).string() << ": " << ec.message() << "\n";
      return 1;
    }
  }
  // The writers only open files and never create directories, so all three must exist by now.
  halvex::wg::fuzz::packetSeeds(root / "packet");
  halvex::wg::fuzz::parseSeeds(root / "parse");
  halvex::wg::fuzz::uapiSeeds(root / "uapi");
  std::cout << "seeds written to " << root.string() << "\n";
  return 0;
}
