/*
 * Tests the handshake from both ends, the wiping of records that hold secrets, and the MACs and
 * cookies added to messages. The handshake tests start from an initiation made in SetUp and play
 * both peers in one process, passing byte arrays between them. The cookie tests need no handshake
 * and move time by passing later time points instead of sleeping. Keys are generated afresh on
 * each run, so results are compared between the two sides rather than with fixed vectors.
 */
#include "noise.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "cookie.h"
#include "messages.h"

namespace halvex::wg {
namespace {

Identity makeIdentity() {
  Identity id;
  id.privateKey = generatePrivateKey();
  id.publicKey = publicKey(id.privateKey);
  // createInitiation and consumeInitiation refuse an identity without this flag.
  id.has = true;
  return id;
}

// Each record holding a secret: the secret's bytes must not be left in the
// record's memory once it is destroyed (a copy on the stack, an early return).
template <class T>
bool secretOutlives(void (*fill)(T&, const Key&)) {
  Key secret = generatePrivateKey();
  alignas(T) unsigned char storage[sizeof(T)];
  // Placement new lets the destructor run while the storage stays alive, so its bytes can still be
  // examined afterwards.
  T* t = new (storage) T();
  fill(*t, secret);
  std::destroy_at(t);
  // Tries each offset at which a whole key fits. SessionKeys holds two 32-byte keys, so i runs
  // from 0 to 32 and a surviving receive key would match at 32. Only an unbroken copy of the key
  // is found, not a fragment.
  for (size_t i = 0; i + secret.size() <= sizeof storage; ++i) {
    if (std::memcmp(storage + i, secret.data(), secret.size()) == 0) return true;
  }
  return false;
}

// The plain function pointer lets one parameter type cover different records; the lambdas assigned
// to it must therefore capture nothing.
struct WipeCase {
  const char* name;
  bool (*outlives)();
};
// googletest finds this by argument-dependent lookup; without it a failure would print the
// struct's raw bytes, which are pointers.
void PrintTo(const WipeCase& c, std::ostream* os) { *os << c.name; }

class SecretRecords : public testing::TestWithParam<WipeCase> {};

TEST_P(SecretRecords, WipeTheirSecretsWhenDestroyed) { EXPECT_FALSE(GetParam().outlives()); }

// The last lambda turns each name into a test name suffix, so names must be unique and contain
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Records, SecretRecords,
    testing::Values(
        WipeCase{"IdentityPrivateKey",
                 [] { return secretOutlives<Identity>([](Identity& r, const Key& k) { r.privateKey = k; }); }},
        WipeCase{"HandshakeChainingKey",
                 [] { return secretOutlives<Handshake>([](Handshake& r, const Key& k) { r.chainingKey = k; }); }},
        WipeCase{"HandshakeEphemeral",
                 [] { return secretOutlives<Handshake>([](Handshake& r, const Key& k) { r.localEphemeral = k; }); }},
        WipeCase{"ConsumedInitiationChainingKey",
                 [] {
                   return secretOutlives<ConsumedInitiation>(
                       [](ConsumedInitiation& r, const Key& k) { r.chainingKey = k; });
                 }},
        WipeCase{"SessionKeys",
                 [] { return secretOutlives<SessionKeys>([](SessionKeys& r, const Key& k) { r.receive = k; }); }}),
    [](const auto& tc) { return std::string(tc.param.name); });

class HandshakeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The secret that consumeInitiation derives again from the responder's private key and the
    // decrypted static key.
    ASSERT_TRUE(dh(staticStatic, initiator.privateKey, responder.publicKey));
    ASSERT_TRUE(createInitiation(init.data(), hsI, initiator, responder.publicKey, staticStatic, 0x11223344,
                                 tai64n(std::chrono::system_clock::now())));
  }

  Identity initiator = makeIdentity();
  Identity responder = makeIdentity();
  Key staticStatic{};
  Key psk{};
  Handshake hsI, hsR;
  std::array<uint8_t, msg::kInitiationSize> init{};
  std::array<uint8_t, msg::kResponseSize> resp{};
};

TEST_F(HandshakeTest, BothSidesDeriveCrossedKeys) {
  EXPECT_EQ(init[0], msg::kInitiation);
  EXPECT_EQ(msg::getU32(init.data() + msg::init::kSender), 0x11223344u);
  auto in = consumeInitiation(init.data(), responder);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->remoteStatic, initiator.publicKey);
  EXPECT_EQ(in->senderIndex, 0x11223344u);

  auto rkeys = createResponse(resp.data(), hsR, *in, psk, 0x55667788);
  ASSERT_TRUE(rkeys);
  EXPECT_EQ(msg::getU32(resp.data() + msg::resp::kReceiver), 0x11223344u);
  auto ikeys = consumeResponse(resp.data(), hsI, initiator, psk);
  ASSERT_TRUE(ikeys);
  EXPECT_EQ(ikeys->send, rkeys->receive);
  EXPECT_EQ(ikeys->receive, rkeys->send);
  // The two checks above would also pass if both directions shared one key; this rules that out.
  EXPECT_NE(ikeys->send, ikeys->receive);
  EXPECT_EQ(hsI.remoteIndex, 0x55667788u);
  EXPECT_EQ(hsI.state, Handshake::State::ResponseConsumed);
}

TEST_F(HandshakeTest, InitiationForAnotherResponderOrTamperedIsRefused) {
  // A different public key starts a different transcript hash and a different private key gives
  // another DH result, so the static field does not open.
  EXPECT_FALSE(consumeInitiation(init.data(), makeIdentity()));
  // One byte from each protected field. The timestamp is 12 bytes long, so offset 20 falls in its
  // tag and not in the encrypted text.
  for (size_t at : {msg::init::kEphemeral + 3, msg::init::kStatic + 5, msg::init::kTimestamp + 20}) {
    auto t = init;
    t[at] ^= 0x80;
    EXPECT_FALSE(consumeInitiation(t.data(), responder)) << "byte " << at;
  }
}

TEST_F(HandshakeTest, PresharedKeyMismatchFailsWithoutLosingTheHandshake) {
  auto in = consumeInitiation(init.data(), responder);
  ASSERT_TRUE(in);
  Key otherPsk{};
  otherPsk[0] = 1;
  // Differs from the initiator's key in one byte, so both DH steps succeed and the failure comes
  // from the tag of the empty field.
  ASSERT_TRUE(createResponse(resp.data(), hsR, *in, otherPsk, 7));
  const Handshake before = hsI;
  EXPECT_FALSE(consumeResponse(resp.data(), hsI, initiator, psk));
  EXPECT_EQ(hsI.state, Handshake::State::InitiationCreated);
  EXPECT_EQ(hsI.chainingKey, before.chainingKey);
  // The same pending handshake still completes with the right response.
  ASSERT_TRUE(createResponse(resp.data(), hsR, *in, psk, 7));
  // Passes only if the failed attempt left the ephemeral key, hash and chaining key of hsI as they
  // were.
  EXPECT_TRUE(consumeResponse(resp.data(), hsI, initiator, psk));
}

TEST_F(HandshakeTest, ResponseIsAcceptedOnlyOnce) {
  auto in = consumeInitiation(init.data(), responder);
  ASSERT_TRUE(in);
  ASSERT_TRUE(createResponse(resp.data(), hsR, *in, psk, 7));
  ASSERT_TRUE(consumeResponse(resp.data(), hsI, initiator, psk));
  // The state is now ResponseConsumed, so this is refused before any cryptography runs.
  EXPECT_FALSE(consumeResponse(resp.data(), hsI, initiator, psk));
}

class CookieTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both objects take the receiver's public key, since mac1 is keyed to the peer a message is
    // meant for.
    gen.init(responder.publicKey);
    checker.init(responder.publicKey);
    m[0] = msg::kInitiation;
  }

  Identity responder = makeIdentity();
  CookieGenerator gen;
  CookieChecker checker;
  // One fixed instant for the whole test, so the offsets added to it are exact however slowly the
  // test runs.
  const Clock::time_point now = Clock::now();
  const std::array<uint8_t, 6> addr{198, 18, 0, 1, 0xca, 0x6c};  // address, then port
  std::array<uint8_t, msg::kInitiationSize> m{};
};

TEST_F(CookieTest, Mac1BindsTheReceiverAndTheMessage) {
  gen.addMacs(m.data(), m.size(), now);
  EXPECT_TRUE(checker.checkMac1(m.data(), m.size()));
  auto t = m;
  t[10] ^= 1;
  EXPECT_FALSE(checker.checkMac1(t.data(), t.size()));
  CookieChecker other;
  other.init(makeIdentity().publicKey);
  EXPECT_FALSE(other.checkMac1(m.data(), m.size()));
}

TEST_F(CookieTest, ReplyGivesTheSenderAMac2ThatProvesItsAddress) {
  const std::array<uint8_t, 6> otherAddr{198, 18, 0, 9, 0xca, 0x6c};
  gen.addMacs(m.data(), m.size(), now);
  EXPECT_FALSE(checker.checkMac2(m.data(), m.size(), bytes(addr), now)) << "no cookie yet: mac2 is zero";

  std::array<uint8_t, msg::kCookieReplySize> reply{};
  checker.createReply(reply.data(), m.data(), m.size(), 42, bytes(addr), now);
  EXPECT_EQ(msg::getU32(reply.data() + msg::cookie::kReceiver), 42u);
  ASSERT_TRUE(gen.consumeReply(reply.data(), now));
  EXPECT_FALSE(gen.consumeReply(reply.data(), now)) << "a reply is good for one message only";

  // The MACs have to be added again: the message was stamped before the cookie arrived, so its
  // mac2 could not use it.
  gen.addMacs(m.data(), m.size(), now + std::chrono::seconds(1));
  EXPECT_TRUE(checker.checkMac1(m.data(), m.size()));
  EXPECT_TRUE(checker.checkMac2(m.data(), m.size(), bytes(addr), now + std::chrono::seconds(1)));
  // Same port and same message; just the last address byte differs, 9 instead of 1.
  EXPECT_FALSE(checker.checkMac2(m.data(), m.size(), bytes(otherAddr), now + std::chrono::seconds(1)));

  // Both the sender's cookie and the responder's secret expire after two minutes.
  gen.addMacs(m.data(), m.size(), now + std::chrono::seconds(121));
  // Either expiry alone is enough to make this fail, so the check does not tell which one took
  // effect.
  EXPECT_FALSE(checker.checkMac2(m.data(), m.size(), bytes(addr), now + std::chrono::seconds(121)));
}

TEST_F(CookieTest, ReplyForAnotherMessageIsRefused) {
  gen.addMacs(m.data(), m.size(), now);
  auto other = m;
  other[20] = 1;
  // A second generator stamps the changed message, so gen still remembers the mac1 of m. Had gen
  // stamped both, the reply would match its latest message and be accepted.
  CookieGenerator otherGen;
  otherGen.init(responder.publicKey);
  otherGen.addMacs(other.data(), other.size(), now);
  std::array<uint8_t, msg::kCookieReplySize> reply{};
  checker.createReply(reply.data(), other.data(), other.size(), 1, bytes(addr), now);
  EXPECT_FALSE(gen.consumeReply(reply.data(), now));
}

}  // namespace
}  // namespace halvex::wg
