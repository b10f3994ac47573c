// The signed endpoint list: parsing and verification rules, which list is in force, and the
// order in which bases are tried.

#include "service/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "app/build_settings.h"
#include "base/atomic_file.h"
#include "fixture.h"
#include "service/rfc3339.h"

namespace vx::service {
namespace {

using namespace std::chrono_literals;
using testing::content;
using ::testing::ElementsAre;
using testing::TempDir;
using testing::TestKey;

// Fixed instant that every parse and every Endpoints clock in this file is judged against. The
// "validUntil equal to now" and "one second later" cases show that a list stays valid only while
// validUntil is strictly later than this instant.
const auto kNow = *parseRFC3339("2026-12-16T12:00:00Z");
// validUntil for lists that must not fail on expiry, because it lies after kNow.
const std::string kFuture = "2027-01-01T00:00:00Z";

// One row of the Rules table. The list builder receives the key the parser will check against, so
// a row can sign with it or ignore it. verify switches signature and expiry checking on or off.
struct ParseCase {
  std::string name;
  std::function<std::string(const TestKey&)> list;
  bool verify = true;
  std::string error;  // empty: parses
};

// Shows that an unsigned list and an expired list both parse when verify is false, so those two
// checks belong to verification only. Every signature problem collapses into the single text "bad
// signature".
TEST(ParseEndpoints, Rules) {
  TestKey key, otherKey;
  // Baseline content: seq 7, valid until kFuture, one https base carrying one IPv4 address.
  auto good = content(7, kFuture, {{"https://a.example/client", {"192.0.2.1"}}});
  std::vector<ParseCase> cases = {
      {"valid", [&](auto& k) { return k.sign(good); }},
      {"data changed after signing",
       [&](auto& k) {
         // Re-opens the signed envelope and swaps in data with seq 8 while keeping the old sig, so
         // the signature no longer matches its data.
         auto list = nlohmann::json::parse(k.sign(good));
         list["data"] = content(8, kFuture, {{"https://a.example/client", {"192.0.2.1"}}});
         return list.dump();
       },
       true, "bad signature"},
      {"signed with another key", [&](auto&) { return otherKey.sign(good); }, true,
       "bad signature"},
      {"signature not Base64",
       [&](auto&) {
         // "%%%" cannot be Base64-decoded, yet it is reported as "bad signature" rather than as a
         // decoder error.
         return nlohmann::json{{"data", good}, {"sig", "%%%"}}.dump();
       },
       true, "bad signature"},
      {"signature missing",
       [&](auto&) {
         // Same text as the next row; only the verify flag decides between failure and success.
         return nlohmann::json{{"data", good}}.dump();
       },
       true, "bad signature"},
      {"unsigned but not verified",
       [&](auto&) {
         return nlohmann::json{{"data", good}}.dump();
       },
       false},
      {"validUntil equal to now",
       [&](auto& k) {
         // Equality with kNow already counts as expired.
         return k.sign(content(7, "2026-12-16T12:00:00Z", {{"https://a.example/x", {}}}));
       },
       true, "expired"},
      {"validUntil one second later",
       [&](auto& k) {
         return k.sign(content(7, "2026-12-16T12:00:01Z", {{"https://a.example/x", {}}}));
       }},
      {"validUntil missing",
       [&](auto& k) { return k.sign(R"({"seq":1,"api":[{"base":"https://a.example/x"}]})"); }, true,
       "expired"},
      {"expired but not verified",
       [&](auto& k) {
         // Dated years before kNow, but accepted because verify is false.
         return k.sign(content(7, "2020-01-01T00:00:00Z", {{"https://a.example/x", {}}}));
       },
       false},
      {"only http bases",
       [&](auto& k) {
         // An http base is not counted even though it carries an address, so a list without any
         // https base is refused with "no addresses".
         return k.sign(content(7, kFuture, {{"http://a.example/x", {"192.0.2.1"}}}));
       },
       true, "no addresses"},
      {"no api entries", [&](auto& k) { return k.sign(content(7, kFuture, {})); }, true,
       "no addresses"},
  };
  // ASSERT_FALSE returns from the whole test body, so a wrong result in one row stops the rows
  // after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same key both signs (through c.list) and verifies, so only the rows that ignore it or
    // use otherKey can fail on the signature.
    auto r = parseEndpoints(c.list(key), c.verify, kNow, key.publicKey());
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// Each input breaks a different layer: the outer JSON, the envelope shape, the data string, the
// data's JSON, the seq type, and the validUntil format. Only a non-empty error text is required,
// not a fixed wording.
TEST(ParseEndpoints, MalformedInputGivesDecoderErrors) {
  TestKey key;
  for (std::string bad :
       {std::string("not json"), std::string("[1,2]"), std::string(R"({"data":5})"),
        key.sign("{not json"), key.sign(R"({"seq":"seven"})"),
        key.sign(R"({"validUntil":"tomorrow"})")}) {
    SCOPED_TRACE(bad);
    // The key.sign inputs carry valid signatures, so their failures must come from decoding the
    // signed data.
    auto r = parseEndpoints(bad, true, kNow, key.publicKey());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text(), "");
  }
}

TEST(ParseEndpoints, CollectsHttpsBasesAndIPv4AddressesPerHost) {
  TestKey key;
  // Entries mix a port in a base, IPv6, IPv4-mapped IPv6, an unparsable address, an http base and
  // an entry with no addresses. The mirror list mixes https, http and ftp URLs.
  auto list = parseEndpoints(
      key.sign(content(
          3, kFuture,
          {{"https://api.one.example:8443/client", {"192.0.2.10", "2001:db8::1", "192.0.2.11"}},
           {"http://plain.example/client", {"198.51.100.7", "::ffff:198.51.100.8", "nonsense"}},
           {"https://api.one.example/other", {"203.0.113.5"}},
           {"https://noaddr.example/x", {}}},
          {"https://m1.example/e.json", "http://m2.example/e.json", "ftp://m3/e",
           "https://m4.example/e"})),
      true, kNow, key.publicKey());
  // Asserted first, because the checks below dereference the result.
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(list->seq, 3);
  // Only https bases survive, in list order and with their ports. An https entry with no addresses
  // is still a base.
  EXPECT_THAT(list->bases,
              ElementsAre("https://api.one.example:8443/client", "https://api.one.example/other",
                          "https://noaddr.example/x"));
  // Mirror URLs keep only https, in list order; the http and ftp entries are dropped.
  EXPECT_THAT(list->lists, ElementsAre("https://m1.example/e.json", "https://m4.example/e"));
  // Only plain IPv4 text is kept, gathered from every entry in order, the http one included. IPv6,
  // the IPv4-mapped form and "nonsense" are dropped.
  EXPECT_THAT(list->addrs, ElementsAre("192.0.2.10", "192.0.2.11", "198.51.100.7", "203.0.113.5"));
  // Port stripped; the "http://" entry's address still serves its host.
  EXPECT_THAT(list->hostIPs["api.one.example"],
              ElementsAre("192.0.2.10", "192.0.2.11", "203.0.113.5"));
  // The IPv4-mapped address of the http entry is not added to this host.
  EXPECT_THAT(list->hostIPs["plain.example"], ElementsAre("198.51.100.7"));
  // A host with no usable address gets no key at all, rather than an empty list.
  EXPECT_EQ(list->hostIPs.count("noaddr.example"), 0u);
}

// Every truncation and single-byte change of a signed list either fails or, when only the
// outer framing changed, yields the very same content; nothing crashes.
TEST(ParseEndpoints, DamagedListsNeverPassAsSomethingElse) {
  TestKey key;
  const std::string text = key.sign(content(
      5, kFuture, {{"https://a.example/c", {"192.0.2.1", "192.0.2.2"}}}, {"https://m.example/e"}));
  // The undamaged parse that same() compares against.
  auto original = parseEndpoints(text, true, kNow, key.publicKey());
  ASSERT_TRUE(original.ok());
  // Compares every EndpointList field this file inspects.
  auto same = [&](const EndpointList& l) {
    return l.seq == original->seq && l.bases == original->bases && l.addrs == original->addrs &&
           l.lists == original->lists && l.hostIPs == original->hostIPs;
  };
  // Every proper prefix, the empty string included, must fail under verification. The unverified
  // parse is run only to show it returns without crashing; its result is ignored.
  for (size_t n = 0; n < text.size(); ++n) {
    auto cut = parseEndpoints(text.substr(0, n), true, kNow, key.publicKey());
    EXPECT_FALSE(cut.ok()) << n;
    (void)parseEndpoints(text.substr(0, n), false, kNow, key.publicKey());
  }
  for (size_t i = 0; i < text.size(); ++i) {
    // 0x01 changes the low bit, 0x20 toggles ASCII letter case, and 0x80 turns the byte into
    // non-ASCII.
    for (unsigned char flip : {0x01, 0x20, 0x80}) {
      std::string damaged = text;
      damaged[i] = static_cast<char>(damaged[i] ^ flip);
      auto r = parseEndpoints(damaged, true, kNow, key.publicKey());
      // A damaged text may still parse. When it does, the change can only have touched the
      // framing, so the content must be identical.
      if (r.ok()) {
        EXPECT_TRUE(same(*r)) << i;
      }
      (void)parseEndpoints(damaged, false, kNow, key.publicKey());
    }
  }
}

TEST(ParseRFC3339, FormsAndTheClocksEnds) {
  using std::chrono::system_clock;
  auto base = *parseRFC3339("2027-02-14T06:48:00Z");
  // Anchors the day-and-second arithmetic to a fixed epoch count.
  EXPECT_EQ(system_clock::to_time_t(base), 1802587680);
  // The +03:00 offset is subtracted: 09:48 at +03:00 is 06:48 UTC, and ".5" adds 500 ms.
  EXPECT_EQ(*parseRFC3339("2027-02-14T09:48:00.5+03:00") - base, 500ms);
  // Lower-case "t" and "z" are accepted as well.
  EXPECT_EQ(*parseRFC3339("2027-02-14t06:48:00z"), base);
  // A year past the clock's range clamps to time_point::max() instead of failing or wrapping. The
  // next line clamps to min() in the same way.
  EXPECT_EQ(*parseRFC3339("3027-01-01T00:00:00Z"), system_clock::time_point::max());
  EXPECT_EQ(*parseRFC3339("1027-01-01T00:00:00Z"), system_clock::time_point::min());
  // Rejected: an empty string, a date alone, a time with no offset, month 13, an offset without a
  // colon, a trailing space, and a dot with no fraction digits.
  for (const char* bad :
       {"", "2027-02-14", "2027-02-14T06:48:00", "2027-13-01T00:00:00Z", "2027-02-14T06:48:00+0300",
        "2027-02-14T06:48:00Z ", "2027-02-14T06:48:00.Z"}) {
    EXPECT_FALSE(parseRFC3339(bad).ok()) << bad;
  }
}

class EndpointsInForce : public ::testing::Test {
 protected:
  // The built-in list has two bases so its order is visible. Its seq, 100 by default, is the
  // number a stored list's seq is compared with.
  EndpointSettings settings(int64_t builtinSeq = 100) {
    EndpointSettings s;
    s.builtinList =
        key.sign(content(builtinSeq, "2020-01-01T00:00:00Z",  // long expired: not looked at
                         {{"https://builtin.example/c", {"192.0.2.1"}},
                          {"https://second.example/c", {"192.0.2.2"}}}));
    s.publicKey = key.publicKey();
    s.primaryBase = "https://primary.example/c";
    // The same file that store() writes, so the stored list is what Endpoints finds.
    s.path = dir.file("endpoints.json");
    // Stored lists are checked for expiry against kNow, not the real clock.
    s.now = [] { return kNow; };
    return s;
  }
  void store(const std::string& text) {
    // writeFileAtomic yields a false value on success.
    ASSERT_FALSE(writeFileAtomic(dir.file("endpoints.json"), text));
  }

  TestKey key;
  TempDir dir;
};

// Rule shown by the rows: the stored list wins only if it verifies, has not expired and its seq is
// not below the built-in seq. Equal seq goes to the stored list; any failure falls back to the
// built-in list.
TEST_F(EndpointsInForce, StoredListChosenOnlyWhenValidAndNotOlder) {
  struct Case {
    std::string name;
    std::function<std::string()> stored;  // empty result: no file
    // Which list is in force is read from its first base.
    std::string firstBase;
  };
  // A key unrelated to settings().publicKey, used for the "badly signed" row.
  TestKey stranger;
  std::vector<Case> cases = {
      {"no stored file", [] { return std::string(); }, "https://builtin.example/c"},
      {"newer",
       [&] {
         return key.sign(content(101, kFuture, {{"https://stored.example/c", {}}}));
       },
       "https://stored.example/c"},
      {"equal seq",
       [&] {
         return key.sign(content(100, kFuture, {{"https://stored.example/c", {}}}));
       },
       "https://stored.example/c"},
      {"older",
       [&] {
         return key.sign(content(99, kFuture, {{"https://stored.example/c", {}}}));
       },
       "https://builtin.example/c"},
      {"expired",
       [&] {
         // Expires one second before kNow, so even with a newer seq the stored list is refused.
         return key.sign(content(101, "2026-12-16T11:59:59Z", {{"https://stored.example/c", {}}}));
       },
       "https://builtin.example/c"},
      {"badly signed",
       [&] {
         return stranger.sign(content(101, kFuture, {{"https://stored.example/c", {}}}));
       },
       "https://builtin.example/c"},
      {"garbage", [] { return std::string("\x01\x02garbage"); }, "https://builtin.example/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file so every row starts from its own stored text or none.
    std::remove(dir.file("endpoints.json").c_str());
    if (auto text = c.stored(); !text.empty()) store(text);
    // A fresh Endpoints per row, so the choice is made from this row's file alone.
    Endpoints e(settings());
    EXPECT_EQ(e.currentEndpoints().bases.front(), c.firstBase);
  }
}

// With no stored file and an unparsable built-in list, nothing is left but the primary base.
TEST_F(EndpointsInForce, UnparsableBuiltinListLeavesOnlyThePrimaryBase) {
  auto s = settings();
  s.builtinList = "{broken";
  Endpoints e(s);
  EXPECT_THAT(e.apiBases(), ElementsAre("https://primary.example/c"));
}

TEST_F(EndpointsInForce, ApiBasesAppendPrimaryDropRepeatsAndPutLastGoodFirst) {
  // The list repeats a.example and already contains the primary base.
  store(key.sign(content(200, kFuture,
                         {{"https://a.example/c", {}},
                          {"https://b.example/c", {}},
                          {"https://a.example/c", {}},
                          {"https://primary.example/c", {}}})));
  Endpoints e(settings());
  // List order is kept, the second "a" is dropped, and the primary appears once at the end.
  EXPECT_THAT(e.apiBases(), ElementsAre("https://a.example/c", "https://b.example/c",
                                        "https://primary.example/c"));
  // The marked base moves to the front; the others keep their relative order.
  e.markGoodBase("https://b.example/c");
  EXPECT_THAT(e.apiBases(), ElementsAre("https://b.example/c", "https://a.example/c",
                                        "https://primary.example/c"));
  // A remembered base that the list no longer has changes nothing.
  e.markGoodBase("https://gone.example/c");
  // Marking an unknown base also drops the earlier mark on b, so order returns to the list's own.
  EXPECT_THAT(e.apiBases(), ElementsAre("https://a.example/c", "https://b.example/c",
                                        "https://primary.example/c"));
  // A new process starts from the list's order.
  Endpoints restarted(settings());
  // The good-base mark is not saved with the list.
  EXPECT_EQ(restarted.apiBases().front(), "https://a.example/c");

  std::remove(dir.file("endpoints.json").c_str());
  Endpoints builtin(settings());
  // With the file gone, the built-in bases come first and the primary is appended.
  EXPECT_THAT(builtin.apiBases(),
              ElementsAre("https://builtin.example/c", "https://second.example/c",
                          "https://primary.example/c"));
}

// The list built into the program checks against the built-in key and names the demo service.
TEST(BuiltinList, VerifiesAndMatchesTheDataFile) {
  const auto& bs = buildSettings();
  // First parse without verification only to read seq, which this test uses as a Unix time for the
  // verification instant.
  auto seq = parseEndpoints(bs.builtinEndpoints, false, kNow, bs.endpointsPublicKey);
  ASSERT_TRUE(seq.ok()) << seq.error().text();
  // Verify at its signing time, since its validity window may have passed since.
  auto signedAt = std::chrono::system_clock::from_time_t(seq->seq);
  auto list = parseEndpoints(bs.builtinEndpoints, true, signedAt, bs.endpointsPublicKey);
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_THAT(list->bases, ElementsAre("https://api.velarix.example/client",
                                       "https://api.velarix-mirror.example/client"));
  // The configured primary base is the list's first base.
  EXPECT_EQ(list->bases.front(), bs.primaryBase);
  EXPECT_THAT(list->hostIPs["api.velarix.example"], ElementsAre("192.0.2.10", "192.0.2.11"));
  EXPECT_THAT(list->hostIPs["api.velarix-mirror.example"], ElementsAre("198.51.100.10"));
  EXPECT_EQ(list->lists.size(), 3u);
  EXPECT_FALSE(bs.fallbackReady());

  // VX_SOURCE_DIR locates the data file in the source tree.
  auto file = readFile(std::string(VX_SOURCE_DIR) + "/data/endpoints/endpoints.json");
  ASSERT_TRUE(file.ok());
  std::string text = *file;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // After trailing newlines are removed, the built-in text must match the file byte for byte.
  EXPECT_EQ(text, bs.builtinEndpoints);
}

}  // namespace
}  // namespace vx::service
