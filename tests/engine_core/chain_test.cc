#include <gtest/gtest.h>

#include "engine/wire/datagram.h"
#include "engine/wire/signature_chain.h"
#include "fakes.h"

namespace vx::engine {
namespace {

using testing::PinnedRandom;

// The default time 0x11223344 comes out after <t> as 11 22 33 44, so the byte order is visible in
// the expected bytes.
Bytes build(std::string_view spec, int64_t now = 0x11223344) {
  auto chain = newObfChain(spec).value();
  EXPECT_TRUE(chain);
  if (!chain) return {};
  PinnedRandom rnd;
  ObfEnv env{rnd, now};
  return chain->datagram(env).value();
}

TEST(SignatureChain, Tags) {
  EXPECT_EQ(build("<b 0x0102><t>"), (Bytes{1, 2, 0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(build("<t>", 0x1'00000005), (Bytes{0, 0, 0, 5}));  // low 32 bits
  EXPECT_EQ(build("<b 0x01> words between <b 0x02>"), (Bytes{1, 2}));
  EXPECT_EQ(build("<b abCD>"), (Bytes{0xab, 0xcd}));
  EXPECT_EQ(build("<dz 2>"), (Bytes{0, 0}));
  // When a datagram is built without input, <d> and <ds> contribute no bytes.
  EXPECT_EQ(build("<b 0x01><d><ds>"), (Bytes{1}));
  EXPECT_EQ(build("<r 16>").size(), 16u);
  EXPECT_EQ(build("<r 4 extra words>").size(), 4u);

  Bytes letters = build("<rc 64>");
  ASSERT_EQ(letters.size(), 64u);
  for (uint8_t ch : letters) EXPECT_TRUE(std::isalpha(ch)) << int(ch);
  Bytes digits = build("<rd 64>");
  ASSERT_EQ(digits.size(), 64u);
  for (uint8_t ch : digits) EXPECT_TRUE(std::isdigit(ch)) << int(ch);

  auto chain = newObfChain(" <b 0x01> ").value();
  EXPECT_EQ(chain->spec(), " <b 0x01> ");  // kept exactly as configured
}

TEST(SignatureChain, DataObfuscatorsWithInput) {
  auto chain = newObfChain("<dz 3><d><ds>").value();
  Bytes in{0xff, 0xee};
  // The length is 3 zero bytes from <dz 3>, plus the 2 input bytes copied by <d>, plus 3 more
  // bytes that <ds> writes for those 2 input bytes.
  ASSERT_EQ(chain->obfuscatedLen(in.size()), 3u + 2 + 3);
  Bytes out(chain->obfuscatedLen(in.size()));
  PinnedRandom rnd;
  ObfEnv env{rnd, 0};
  ASSERT_FALSE(chain->obfuscate(out, in, env));
  EXPECT_EQ(out, (Bytes{0, 0, 2, 0xff, 0xee, '/', '+', '4'}));
}

TEST(SignatureChain, ParseErrors) {
  struct Case {
    const char* spec;
    const char* err;
  } cases[] = {
      {"<b 0xabc>", "failed to build <b>: odd amount of symbols"},
      {"<b>", "failed to build <b>: empty argument"},
      {"<b 0x>", "failed to build <b>: empty argument"},
      {"<b 0xzz>", "failed to build <b>: encoding/hex: invalid byte"},
      {"<x 1>", "unknown tag <x>"},
      {"<>", "empty tag"},
      {"< \t >", "empty tag"},
      {"<r>", "failed to build <r>: strconv.Atoi: parsing \"\": invalid syntax"},
      {"<rc ten>", "failed to build <rc>: strconv.Atoi: parsing \"ten\": invalid syntax"},
      {"<rd -1>", "failed to build <rd>: negative count -1"},
      {"<b 0x01", "missing enclosing >"},
      {"<x><b 0x01", "missing enclosing >"},  // earlier errors are dropped
      {"<x><> <b 1>", "unknown tag <x>\nempty tag\nfailed to build <b>: odd amount of symbols"},
  };
  // The cases show the error rules. Several errors in one spec are joined by newlines in order,
  // but a missing closing bracket replaces all earlier errors.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto r = newObfChain(c.spec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(SignatureChain, NoTagClearsTheSlot) {
  // A spec with no tag at all yields a null chain, not an error.
  EXPECT_EQ(newObfChain("").value(), nullptr);
  EXPECT_EQ(newObfChain("just words").value(), nullptr);
}

TEST(SignatureChain, DatagramsInSlotOrderSkippingEmptySlots) {
  Obfuscation obf;
  obf.ipackets.set(0, newObfChain("<b 0x01>").value());
  obf.ipackets.set(3, newObfChain("<b 0x04><t>").value());
  PinnedRandom rnd;
  // Slots 1 and 2 are unset and skipped. Slot 3's <t> writes the time 7 as 00 00 00 07 after its
  // fixed byte.
  auto ds = signatureDatagrams(obf, 7, rnd).value();
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0], (Bytes{1}));
  EXPECT_EQ(ds[1], (Bytes{4, 0, 0, 0, 7}));
}

}  // namespace
}  // namespace vx::engine
