// Refreshing the stored endpoint list from the mirrors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "base/atomic_file.h"
#include "fixture.h"
#include "service/endpoints.h"
#include "service_emulator.h"

namespace vx::service {
namespace {

using testing::content;
using testing::demoCerts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::TestKey;

// The emulator plays every mirror: its TLS uses the demo certificate, and download.resolve sends
// raw.files.example to it on loopback. Paths without a fault serve served.json.
class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::EmulatorOptions opts;
    opts.certFile = demoCerts().cert;
    opts.keyFile = demoCerts().key;
    opts.quiet = true;
    opts.endpointsFile = dir.file("served.json");
    mirror = std::make_unique<server::ServiceEmulator>(opts);
    // Port 0 lets the emulator pick a port, which is then used in url() and download.resolve.
    port = *mirror->listen("127.0.0.1", 0);
  }
  // Mirror n's URL; path(n) is the request path the emulator records for it.
  std::string url(int n) const {
    return vx::sprintf("https://raw.files.example:%d/m%d/endpoints.json", port, n);
  }
  std::string path(int n) const { return vx::sprintf("/m%d/endpoints.json", n); }
  // A signed list naming all three mirrors, so refreshing can reach them in order.
  std::string list(int64_t seq) const {
    return key.sign(content(seq, "2099-01-01T00:00:00Z",
                            {{"https://fresh.example/c", {"192.0.2.9"}}},
                            {url(1), url(2), url(3)}));
  }
  void serve(const std::string& text) {
    ASSERT_FALSE(writeFileAtomic(dir.file("served.json"), text));
  }

  // The built-in seq is 100 and its mirrors are url(1..3). caFile trusts the demo CA, noProxy "*"
  // keeps any environment proxy out, and log collects the refresh lines.
  Endpoints endpoints() {
    EndpointSettings s;
    s.builtinList = list(100);
    s.publicKey = key.publicKey();
    s.primaryBase = "https://primary.example/c";
    s.path = dir.file("endpoints.json");
    s.download.caFile = demoCerts().ca;
    s.download.noProxy = "*";
    s.download.resolve = {vx::sprintf("raw.files.example:%d:127.0.0.1", port)};
    s.log = [this](const std::string& line) { log.push_back(line); };
    return Endpoints(s);
  }
  std::vector<std::string> requested() {
    std::vector<std::string> paths;
    for (const auto& r : mirror->requests()) paths.push_back(r.path);
    return paths;
  }
  // Moves both access and modification time back by the given hours from now.
  void age(const std::string& file, std::chrono::hours by) {
    timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= by.count() * 3600;
    tv[1] = tv[0];
    ASSERT_EQ(utimes(file.c_str(), tv), 0);
  }

  TestKey key;
  TempDir dir;
  std::unique_ptr<server::ServiceEmulator> mirror;
  int port = 0;
  std::vector<std::string> log;
};

// Mirror 1 returns 404 and mirror 2 a list whose data was swapped after signing. Each failure is
// logged and the next mirror is tried; mirror 3's verified list is stored and takes effect.
TEST_F(RefreshTest, MirrorsInOrderUntilOneGivesAVerifiedList) {
  std::string good = list(150);
  serve(good);
  mirror->setFault(path(1), {.status = 404, .rawBody = "nope"});
  auto tampered = nlohmann::json::parse(list(160));
  tampered["data"] = content(999, "2099-01-01T00:00:00Z", {{"https://evil.example/c", {}}});
  mirror->setFault(path(2), {.status = 200, .rawBody = tampered.dump()});

  Endpoints e = endpoints();
  e.refreshEndpoints();
  EXPECT_THAT(requested(), ElementsAre(path(1), path(2), path(3)));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "endpoints refresh from " + url(1) + ": 404 Not Found");
  EXPECT_EQ(log[1], "endpoints refresh from " + url(2) + ": bad signature");

  auto stored = readFile(dir.file("endpoints.json"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, good);  // written unchanged
  struct stat st {};
  ASSERT_EQ(stat(dir.file("endpoints.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind once the write finishes.
  EXPECT_NE(access(dir.file("endpoints.json.tmp").c_str(), F_OK), 0);
  // The refreshed list is in force in the same object, without restarting.
  EXPECT_EQ(e.currentEndpoints().bases.front(), "https://fresh.example/c");
}

// Refresh looks at the stored file's age when it is called. At 23 hours it sends no request at
// all, even though the file is unreadable. At 25 hours it fetches.
TEST_F(RefreshTest, StoredFileYoungerThanADayIsLeftAloneEvenIfBad) {
  serve(list(150));
  ASSERT_FALSE(writeFileAtomic(dir.file("endpoints.json"), "hand-edited"));
  Endpoints e = endpoints();
  age(dir.file("endpoints.json"), std::chrono::hours(23));
  e.refreshEndpoints();
  EXPECT_TRUE(requested().empty());
  // The hand-edited file does not parse, so the built-in seq 100 stays in force.
  EXPECT_EQ(e.currentEndpoints().seq, 100);  // the built-in list is in force meanwhile

  age(dir.file("endpoints.json"), std::chrono::hours(25));
  e.refreshEndpoints();
  EXPECT_THAT(requested(), ElementsAre(path(1)));
  EXPECT_EQ(e.currentEndpoints().seq, 150);
}

// A verified list with seq 99, below the built-in 100, is neither written nor logged, and mirrors
// 2 and 3 are not tried.
TEST_F(RefreshTest, OlderListIsNotWrittenAndEndsTheRound) {
  serve(list(99));
  Endpoints e = endpoints();
  e.refreshEndpoints();
  EXPECT_THAT(requested(), ElementsAre(path(1)));
  EXPECT_NE(access(dir.file("endpoints.json").c_str(), F_OK), 0);
  EXPECT_TRUE(log.empty());
}

TEST_F(RefreshTest, BodiesAreCutAt64KiB) {
  // A validly signed list that is larger than 64 KiB cannot be read whole.
  nlohmann::ordered_json big = nlohmann::json::parse(content(
      150, "2099-01-01T00:00:00Z", {{"https://fresh.example/c", {}}}, {url(1), url(2), url(3)}));
  // The padding pushes the signed body past the read limit, so mirror 1 fails even though its
  // signature is valid.
  big["pad"] = std::string(70000, 'p');
  mirror->setFault(path(1), {.status = 200, .rawBody = key.sign(big.dump())});
  serve(list(151));
  Endpoints e = endpoints();
  e.refreshEndpoints();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], HasSubstr("endpoints refresh from " + url(1) + ": "));
  // Mirror 2 serves seq 151, which is stored and takes effect after mirror 1 fails.
  EXPECT_EQ(e.currentEndpoints().seq, 151);
}

// With the emulator stopped, all three mirrors fail with one log line each. The stale stored file
// is kept byte for byte.
TEST_F(RefreshTest, EveryMirrorFailingLeavesTheStoredFile) {
  mirror->stop();
  std::string old = list(120);
  ASSERT_FALSE(writeFileAtomic(dir.file("endpoints.json"), old));
  age(dir.file("endpoints.json"), std::chrono::hours(48));
  Endpoints e = endpoints();
  e.refreshEndpoints();
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(*readFile(dir.file("endpoints.json")), old);
}

}  // namespace
}  // namespace vx::service
