/*
 * Checks the padding arithmetic and the IP header parsing on small hand-made inputs. The parser is
 * given zeroed buffers with only the bytes that matter filled in, so each expectation can be
 * traced to a few header bytes.
 */
#include "packet.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace halvex::wg {
namespace {

struct PadCase {
  size_t len;
  int mtu;
  size_t want;
};
void PrintTo(const PadCase& c, std::ostream* os) { *os << "len " << c.len << " mtu " << c.mtu; }

class Padding : public testing::TestWithParam<PadCase> {};

TEST_P(Padding, ToSixteenWithinMtu) { EXPECT_EQ(paddedSize(GetParam().len, GetParam().mtu), GetParam().want); }

// 1413 would round up to 1424 and is held at the MTU of 1420. A packet already over the MTU, such
// as 1500, keeps its length and is not cut.
INSTANTIATE_TEST_SUITE_P(Cases, Padding,
                         testing::Values(PadCase{0, 1420, 0}, PadCase{1, 1420, 16}, PadCase{16, 1420, 16},
                                         PadCase{17, 1420, 32}, PadCase{1419, 1420, 1420},
                                         PadCase{1420, 1420, 1420}, PadCase{1413, 1420, 1420},
                                         PadCase{1500, 1420, 1500}, PadCase{1401, 1401, 1401}));

TEST(ParseIp, ReadsAddressesAndTrustsTheHeaderLength) {
  std::vector<uint8_t> v4(60, 0);
  v4[0] = 0x45;
  v4[3] = 28;  // 28 bytes of packet, then padding
  v4[12] = 10, v4[15] = 1, v4[16] = 10, v4[19] = 2;
  auto i = parseIp(v4.data(), v4.size());
  ASSERT_TRUE(i);
  EXPECT_EQ(i->length, 28u);
  EXPECT_EQ(i->src.toString(), "10.0.0.1");
  EXPECT_EQ(i->dst.toString(), "10.0.0.2");

  std::vector<uint8_t> v6(48, 0);
  v6[0] = 0x60;
  v6[5] = 8;
  // The IPv6 length field leaves out the fixed header, so 8 here means 40 + 8 = 48 bytes in all.
  v6[8] = 0xfd, v6[23] = 1, v6[24] = 0xfd, v6[39] = 2;
  auto j = parseIp(v6.data(), v6.size());
  ASSERT_TRUE(j);
  EXPECT_EQ(j->length, 48u);
  EXPECT_EQ(j->src.toString(), "fd00::1");
  EXPECT_EQ(j->dst.toString(), "fd00::2");
}

TEST(ParseIp, RefusesMalformedPackets) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x45;
  p[3] = 41;  // claims more than there is
  EXPECT_FALSE(parseIp(p.data(), p.size()));
  p[3] = 19;  // shorter than a header
  EXPECT_FALSE(parseIp(p.data(), p.size()));
  p[0] = 0x55;  // neither version 4 nor 6
  // A length that fits the buffer, so only the version can cause the refusal.
  p[3] = 40;
  EXPECT_FALSE(parseIp(p.data(), p.size()));
  EXPECT_FALSE(parseIp(p.data(), 10));
  p[0] = 0x60;
  p[5] = 1;  // 40 + 1 bytes claimed
  EXPECT_FALSE(parseIp(p.data(), p.size()));
}

}  // namespace
}  // namespace halvex::wg
