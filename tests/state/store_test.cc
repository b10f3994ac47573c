/*
 * Tests Store::open against a fake system root and fake secrets. A first start creates a device id
 * and a key, saves VELARIX/state.json with mode 0600 and secrets sealed under a "dpapi:" prefix,
 * and starts the log in the same folder. Plain or BOM-prefixed files load and are resealed, and
 * damaged or foreign sealed values are logged and replaced. Unreadable files are logged without
 * stopping the program, and a failed save keeps the change in memory and the old file on disk. A
 * missing or blocked settings root makes open fail.
 */
#include "state/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "platform/fake/fakes.h"
#include "state/keys.h"
#include "state/log.h"
#include "temp_dir.h"

namespace vx {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  // Store places its folder under the fake system's root, so each test gets a fresh temp folder.
  void SetUp() override { system.root = dir.path(); }
  // Store::open starts the global log in the store folder, so the log is closed after each test.
  void TearDown() override { closeLog(); }

  std::string folder() const { return dir.path() + "/VELARIX"; }
  std::string file() const { return folder() + "/state.json"; }
  void writeState(const std::string& text) {
    std::filesystem::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << text;
  }
  nlohmann::json savedJson() { return nlohmann::json::parse(*readFile(file())); }
  std::string logText() { return readFile(folder() + "/velarix.log").value(); }
  OpenedStore open() { return Store::open(system, secrets); }

  testing::TempDir dir;
  platform::FakeSystem system;
  platform::FakeSecrets secrets;
};

TEST_F(StoreTest, FirstStartMakesIdentityAndSealsTheKey) {
  auto opened = open();
  ASSERT_FALSE(opened.error) << opened.error.text();
  State st = opened.store->get();
  EXPECT_TRUE(std::regex_match(st.deviceId, std::regex("pc-[0-9a-f]{24}")));
  EXPECT_TRUE(publicKey(st.privateKey).ok());

  auto saved = savedJson();
  EXPECT_EQ(saved["token"], "");
  EXPECT_EQ(saved["deviceId"], st.deviceId);
  // rfind(prefix, 0) == 0 is a starts-with test: the key is stored sealed, not plain.
  EXPECT_EQ(saved["privateKey"].get<std::string>().rfind("dpapi:", 0), 0u);
  // Field order is the record's, optional fields are left out.
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(*readFile(file()));
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  // ordered_json keeps keys in file order, which plain json would sort.
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "email", "deviceId", "privateKey"}));

  struct stat info{};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temp file is left behind once the save finishes.
  EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));
  EXPECT_NE(logText().find("VELARIX 0.1.18 started\n"), std::string::npos);
}

TEST_F(StoreTest, PlainSecretsBehindAByteOrderMarkLoadAndGetSealed) {
  auto key = newPrivateKey().value();
  // The first three bytes are the UTF-8 byte order mark; the file also holds an unsealed token and
  // key and a field the record does not know.
  writeState("\xEF\xBB\xBF{\"token\":\"tok-1\",\"email\":\"a@b.c\",\"deviceId\":\"pc-0123456789abcdef01234567\","
             "\"privateKey\":\"" + key + "\",\"unknown\":5,\"autoConnect\":true}");
  auto opened = open();
  ASSERT_FALSE(opened.error);
  State st = opened.store->get();
  EXPECT_EQ(st.token, "tok-1");
  EXPECT_EQ(st.privateKey, key);
  EXPECT_EQ(st.deviceId, "pc-0123456789abcdef01234567");
  EXPECT_TRUE(st.autoConnect);

  auto saved = savedJson();
  EXPECT_EQ(saved["token"].get<std::string>().rfind("dpapi:", 0), 0u);
  EXPECT_EQ(saved["privateKey"].get<std::string>().rfind("dpapi:", 0), 0u);
  // The unknown field is gone because the file is rewritten from the record.
  EXPECT_FALSE(saved.contains("unknown"));
  EXPECT_EQ(saved["autoConnect"], true);
  // And it reads back the same.
  closeLog();
  EXPECT_EQ(open().store->get().token, "tok-1");
}

TEST_F(StoreTest, DamagedOrForeignSecretsAreReplaced) {
  struct Case {
    const char* name;
    std::string token, key;
    const char* tokenLog;
    const char* keyLog;
  };
  // A value sealed under another FakeSecrets identity cannot be opened by the test's own.
  platform::FakeSecrets other("someone-else");
  std::string foreign = seal(other, "x").value();
  // In every case the token is dropped and a fresh key is made, each with its reason appended to
  // the log line; a bare prefix and bad base64 after the prefix both read as damaged.
  Case cases[] = {
      {"empty sealed", "dpapi:", "dpapi:", "stored login unreadable, signing in again: sealed value is damaged",
       "stored tunnel key unreadable, making a new one: sealed value is damaged"},
      {"bad base64", "dpapi:%%%", "dpapi:@@", "stored login unreadable, signing in again: sealed value is damaged",
       "stored tunnel key unreadable, making a new one: sealed value is damaged"},
      {"other user", foreign, foreign, "stored login unreadable, signing in again: The parameter is incorrect.",
       "stored tunnel key unreadable, making a new one: The parameter is incorrect."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole folder clears the log as well, so each case's log checks see only its own
    // run.
    std::filesystem::remove_all(folder());
    writeState(R"({"token":")" + c.token + R"(","privateKey":")" + c.key + R"("})");
    auto opened = open();
    ASSERT_FALSE(opened.error);
    State st = opened.store->get();
    EXPECT_EQ(st.token, "");
    EXPECT_TRUE(publicKey(st.privateKey).ok());
    EXPECT_NE(logText().find(c.tokenLog), std::string::npos) << logText();
    EXPECT_NE(logText().find(c.keyLog), std::string::npos);
    closeLog();
  }
}

TEST_F(StoreTest, UnreadableFilesNeverStopTheProgram) {
  struct Case {
    const char* text;
    bool logged;
    const char* email;
  } cases[] = {
      {"not json at all", true, ""},
      {"[1,2]", true, ""},
      {R"({"email":"kept@x.y","token":42})", true, "kept@x.y"},  // the good field still loads
      {"", true, ""},
      {"null", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::remove_all(folder());
    writeState(c.text);
    auto opened = open();
    ASSERT_FALSE(opened.error);
    EXPECT_EQ(opened.store->get().email, c.email);
    EXPECT_EQ(logText().find("settings file unreadable: ") != std::string::npos, c.logged) << logText();
    closeLog();
  }
}

TEST_F(StoreTest, OptionalFieldsAppearOnlyWhenSet) {
  auto opened = open();
  // update returns an Error that tests false when the save succeeds.
  ASSERT_FALSE(opened.store->update([](State& s) {
    s.autostartOff = true;
    s.seenUpdate = "0.2.0";
    s.protocol = "xray";
  }));
  auto saved = savedJson();
  EXPECT_EQ(saved["autostartOff"], true);
  EXPECT_EQ(saved["seenUpdate"], "0.2.0");
  EXPECT_EQ(saved["protocol"], "xray");
  // autoConnect was never set, so it is left out of the file.
  EXPECT_FALSE(saved.contains("autoConnect"));
  // Clearing protocol to an empty string removes the key from the next save.
  opened.store->update([](State& s) { s.protocol.clear(); });
  EXPECT_FALSE(savedJson().contains("protocol"));
}

TEST_F(StoreTest, FailedSaveKeepsTheChangeInMemoryAndTheOldFile) {
  auto opened = open();
  const std::string before = *readFile(file());
  // Makes sealing fail, so the save inside the next update fails.
  secrets.failProtect = true;
  Error e = opened.store->update([](State& s) {
    s.email = "new@x.y";
    s.token = "t";
  });
  EXPECT_TRUE(e);
  EXPECT_EQ(opened.store->get().email, "new@x.y");
  // The failed save leaves the file on disk exactly as it was before the update.
  EXPECT_EQ(*readFile(file()), before);
}

TEST_F(StoreTest, MissingSettingsRootIsFatal) {
  system.root.clear();
  auto opened = open();
  EXPECT_TRUE(opened.error);
  EXPECT_EQ(opened.store, nullptr);
  system.root = dir.path() + "/file";
  // A plain file at the root path blocks creating the folder, so open fails here too.
  std::ofstream(system.root) << "x";  // a file where the folder should go
  EXPECT_TRUE(open().error);
}

TEST(Seal, EmptyStaysEmptyAndPlainPassesThrough) {
  platform::FakeSecrets s;
  // Empty text passes through both ways. Text without the full "dpapi:" prefix is returned
  // unchanged, and the bare prefix with no data after it is an error.
  EXPECT_EQ(seal(s, "").value(), "");
  EXPECT_EQ(unseal(s, "").value(), "");
  EXPECT_EQ(unseal(s, "dpap").value(), "dpap");
  EXPECT_EQ(unseal(s, "plain-token").value(), "plain-token");
  EXPECT_EQ(unseal(s, seal(s, "secret").value()).value(), "secret");
  EXPECT_EQ(unseal(s, "dpapi:").error().text(), "sealed value is damaged");
}

}  // namespace
}  // namespace vx
