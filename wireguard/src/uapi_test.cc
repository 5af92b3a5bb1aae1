/*
 * Exercises the request parser and the text form of endpoints on plain strings, with no socket or
 * device. One test feeds a long valid request and inspects the resulting DeviceChange, a
 * parameterised suite feeds one faulty request per case and expects EINVAL, and the last test
 * sends endpoints through parse and toString.
 */
#include "uapi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>

namespace halvex::wg {
namespace {

const std::string kHexA(64, 'a');
// Unlike kHexA, the two digits of each byte differ here, so swapped halves would show up when the
// key is turned back into hex.
const std::string kHexB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ParseSet, FullRequestInOrder) {
  // The line after the blank one has an unknown key, so the request succeeds only if parsing stops
  // at the blank line.
  auto r = parseSet("private_key=" + kHexA + "\nlisten_port=51820\nfwmark=0\nreplace_peers=true\npublic_key=" +
                    kHexB +
                    "\npreshared_key=" + kHexA +
                    "\nendpoint=[fd99::2]:51821\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                    "allowed_ip=10.0.0.0/8\nallowed_ip=::/0\nprotocol_version=1\npublic_key=" +
                    kHexA + "\nremove=true\n\nignored=after the blank line\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->listenPort, 51820);
  EXPECT_EQ(r->fwmark, 0u);
  EXPECT_TRUE(r->replacePeers);
  ASSERT_EQ(r->peers.size(), 2u);
  const auto& p = r->peers[0];
  EXPECT_EQ(toHex(bytes(p.publicKey)), kHexB);
  EXPECT_EQ(p.endpoint->toString(), "[fd99::2]:51821");
  EXPECT_EQ(p.persistentKeepalive, 25);
  EXPECT_TRUE(p.replaceAllowedIps);
  ASSERT_EQ(p.allowedIps.size(), 2u);
  EXPECT_EQ(p.allowedIps[1].toString(), "::/0");
  EXPECT_TRUE(r->peers[1].remove);
}

struct BadLine {
  const char* name;
  std::string text;
};
// Makes gtest print a failing case by its name instead of dumping the bytes of the struct.
void PrintTo(const BadLine& b, std::ostream* os) { *os << b.name; }

class ParseSetRejects : public testing::TestWithParam<BadLine> {};

TEST_P(ParseSetRejects, WithEinval) {
  auto r = parseSet(GetParam().text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sysErrno(), EINVAL);
  EXPECT_FALSE(r.error().text().empty());
}

const std::string kPeer = "public_key=" + kHexB + "\n";

// The kPeer prefix matters: without it a peer line would be refused as an unknown device key, also
// with EINVAL, and its value would go untested. The non-hex key has the full 64 characters, so it
// fails on its digits, not its length. Names become part of the test names, so they must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSetRejects,
    testing::Values(BadLine{"short_key", "private_key=abcd\n"}, BadLine{"non_hex_key", "private_key=" +
                                                                                           std::string(64, 'g') + "\n"},
                    BadLine{"port_too_big", "listen_port=65536\n"}, BadLine{"port_text", "listen_port=x\n"},
                    BadLine{"replace_peers_false", "replace_peers=false\n"},
                    BadLine{"unknown_device_key", "mtu=1420\n"}, BadLine{"no_equals", "listen_port\n"},
                    BadLine{"peer_key_before_peer", "endpoint=1.2.3.4:5\n"},
                    BadLine{"device_key_inside_peer", kPeer + "private_key=" + kHexA + "\n"},
                    BadLine{"endpoint_without_port", kPeer + "endpoint=1.2.3.4\n"},
                    BadLine{"endpoint_hostname", kPeer + "endpoint=example.org:51820\n"},
                    BadLine{"endpoint_v6_unbracketed", kPeer + "endpoint=fd99::2:51820\n"},
                    BadLine{"allowed_ip_bad_prefix", kPeer + "allowed_ip=10.0.0.0/40\n"},
                    BadLine{"keepalive_negative", kPeer + "persistent_keepalive_interval=-1\n"},
                    BadLine{"protocol_version_2", kPeer + "protocol_version=2\n"},
                    BadLine{"unknown_peer_key", kPeer + "colour=blue\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Endpoint, RoundTripsAndRejects) {
  // These must be spelled exactly as toString writes them, since the output is compared with the
  // input.
  for (const char* ok : {"198.18.0.1:51820", "[fd99::2]:1", "[::1]:65535", "0.0.0.0:0"}) {
    auto e = Endpoint::parse(ok);
    ASSERT_TRUE(e) << ok;
    EXPECT_EQ(e->toString(), ok);
  }
  for (const char* bad : {"198.18.0.1", "198.18.0.1:65536", "[fd99::2]", "[fd99::2]51820", "[1.2.3.4]:5", ":5", ""}) {
    EXPECT_FALSE(Endpoint::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace halvex::wg
