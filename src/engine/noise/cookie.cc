/*
 * Computes the two 16-byte MACs that end each handshake message, and the cookie exchange built on
 * them. MAC1 is keyed by a hash of a label and the receiver's public key. MAC2 is keyed by a
 * cookie, which is a MAC of the sender's address under a random secret that the checker renews
 * after the refresh time. The checker encrypts that cookie with the message's MAC1 as associated
 * data. The generator remembers the MAC1 it last sent, opens the reply with it, and then uses the
 * cookie for MAC2 until the cookie is older than the refresh time. Each side guards its state with
 * its own shared mutex.
 */
#include "engine/noise/cookie.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "engine/noise/aead.h"

namespace vx::engine {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

std::span<const uint8_t> label(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// init resets the set time to WallTime{}, so secret or cookie counts as expired as long as the
// clock reads more than 120 s past that value.
bool expired(WallTime set, WallTime now) { return now - set > kCookieRefreshTime; }

}  // namespace

void CookieChecker::init(const NoisePublicKey& publicKey) {
  std::unique_lock lock(mutex_);
  mac1Key_ = blake2s256({label(kLabelMac1), publicKey.span()});
  mac2EncryptionKey_ = blake2s256({label(kLabelCookie), publicKey.span()});
  mac2SecretSet_ = WallTime{};
}

// The last 32 bytes are MAC1 then MAC2, and MAC1 covers everything before them. For a 148-byte
// initiation, bytes 0..115 are hashed and compared with bytes 116..131.
bool CookieChecker::checkMac1(std::span<const uint8_t> message) const {
  if (message.size() < 32) return false;
  const size_t smac2 = message.size() - 16, smac1 = smac2 - 16;
  std::shared_lock lock(mutex_);
  Mac16 mac = blake2sMac128(mac1Key_, message.first(smac1));
  return constantTimeEqual(mac, message.subspan(smac1, 16));
}

bool CookieChecker::checkMac2(std::span<const uint8_t> message, std::span<const uint8_t> source) const {
  if (message.size() < 32) return false;
  const size_t smac2 = message.size() - 16;
  std::shared_lock lock(mutex_);
  // A stale secret makes every MAC2 fail, which is also the state after init, before any reply has
  // been made.
  if (expired(mac2SecretSet_, clock_.now())) return false;
  Mac16 cookie = blake2sMac128(mac2Secret_, source);
  Mac16 mac = blake2sMac128(cookie, message.first(smac2));
  return constantTimeEqual(mac, message.subspan(smac2, 16));
}

Result<MessageCookieReply> CookieChecker::createReply(std::span<const uint8_t> message,
                                                      uint32_t receiver,
                                                      std::span<const uint8_t> source,
                                                      uint32_t type) {
  if (message.size() < 32) return Error("message too short for a cookie reply");
  {
    // The secret is renewed under the write lock before use, so the cookie below comes from a
    // secret younger than the refresh time.
    std::unique_lock lock(mutex_);
    WallTime now = clock_.now();
    if (expired(mac2SecretSet_, now)) {
      if (Error err = random_.secureFill(mac2Secret_)) return err;
      mac2SecretSet_ = now;
    }
  }
  // smac1 is where the received MAC1 starts. Those 16 bytes become the associated data, which ties
  // the reply to that one message.
  const size_t smac1 = message.size() - 32;
  MessageCookieReply reply;
  reply.type = type;
  reply.receiver = receiver;
  if (Error err = random_.secureFill(reply.nonce)) return err;
  std::shared_lock lock(mutex_);
  Mac16 cookie = blake2sMac128(mac2Secret_, source);
  xSeal(mac2EncryptionKey_, reply.nonce, cookie, message.subspan(smac1, 16), reply.cookie.data());
  // The plaintext cookie is wiped once it is encrypted.
  secureZero(cookie);
  return reply;
}

void CookieGenerator::init(const NoisePublicKey& peerPublicKey) {
  std::unique_lock lock(mutex_);
  mac1Key_ = blake2s256({label(kLabelMac1), peerPublicKey.span()});
  mac2EncryptionKey_ = blake2s256({label(kLabelCookie), peerPublicKey.span()});
  cookieSet_ = WallTime{};
}

// A message shorter than the two MACs is left unchanged.
void CookieGenerator::addMacs(std::span<uint8_t> message) {
  if (message.size() < 32) return;
  const size_t smac2 = message.size() - 16, smac1 = smac2 - 16;
  std::unique_lock lock(mutex_);
  Mac16 mac1 = blake2sMac128(mac1Key_, message.first(smac1));
  std::memcpy(message.data() + smac1, mac1.data(), 16);
  // Kept so that consumeReply can open a reply with the MAC1 of the message it answers.
  lastMac1_ = mac1;
  hasLastMac1_ = true;
  if (expired(cookieSet_, clock_.now())) {
    // Without a cookie younger than the refresh time, MAC2 is sent as 16 zero bytes.
    std::memset(message.data() + smac2, 0, 16);
    return;
  }
  Mac16 mac2 = blake2sMac128(cookie_, message.first(smac2));
  std::memcpy(message.data() + smac2, mac2.data(), 16);
}

bool CookieGenerator::consumeReply(const MessageCookieReply& reply) {
  std::unique_lock lock(mutex_);
  if (!hasLastMac1_) return false;
  Mac16 cookie{};
  // The remembered MAC1 is the associated data. A reply made for another message fails here, and
  // the previous cookie and its time stay as they were.
  if (!xOpen(mac2EncryptionKey_, reply.nonce, reply.cookie, lastMac1_, cookie.data())) return false;
  cookie_ = cookie;
  cookieSet_ = clock_.now();
  return true;
}

}  // namespace vx::engine
