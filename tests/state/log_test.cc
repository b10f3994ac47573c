/*
 * Tests the process-wide log. Lines logged before openLog are dropped, openLog writes a start line
 * carrying the version, and every line starts with a timestamp. At open, a file above 1 MiB is
 * moved to .old. Engine verbose messages are filtered by their text, and the viewer opens only a
 * log that already exists.
 */
#include "state/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/atomic_file.h"
#include "platform/fake/fakes.h"
#include "temp_dir.h"

namespace vx {
namespace {

class LogTest : public ::testing::Test {
 protected:
  // The log is global and each test opens it in its own temp folder, so it is closed after every
  // test.
  void TearDown() override { closeLog(); }
  std::string path() const { return dir.path() + "/velarix.log"; }
  std::string text(const std::string& p) { return readFile(p).value(); }
  testing::TempDir dir;
};

TEST_F(LogTest, StartLineAndLineFormat) {
  // Logged before openLog, so it must not reach the file; the regex allows exactly two lines.
  logf("dropped before the log is open %d", 1);
  openLog(dir.path());
  // %v prints true as "true", and %q wraps the text in quotes with the inner quote escaped by a
  // backslash.
  logf("value %d of %s is %v: %q", 3, "x", true, "a\"b");
  std::string t = text(path());
  EXPECT_TRUE(std::regex_match(t, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d VELARIX 0\\.1\\.18 started\n"
                                             "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d value 3 of x is true: \"a\\\\\"b\"\n")))
      << t;
}

TEST_F(LogTest, RotatesOnlyAboveOneMebibyte) {
  struct Case {
    size_t size;
    bool rotates;
  } cases[] = {{1048576, false}, {1048577, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    closeLog();
    std::filesystem::remove(path() + ".old");
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << std::string(c.size, 'x');
    openLog(dir.path());  // the start line is the first line checked against the size
    if (c.rotates) {
      EXPECT_EQ(std::filesystem::file_size(path() + ".old"), c.size);
      // After rotation, the new file holds only the start line, which is well under 100 bytes.
      EXPECT_LT(std::filesystem::file_size(path()), 100u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path() + ".old"));
      // Without rotation, the start line is appended, so the file grows past the size it had.
      EXPECT_GT(std::filesystem::file_size(path()), c.size);
    }
  }
}

TEST_F(LogTest, EngineVerboseFilter) {
  struct Case {
    std::string message;
    bool kept;
  } cases[] = {
      {"Routine: handshake worker 1 - started", false},
      {"peer(abcd…wxyz) - Received handshake response", true},
      {"peer(abcd…wxyz) - Sending keepalive packet", false},
      {"Received message with unknown type", true},
      {"Invalid MAC1 for handshake initiation", true},
      {"Sending Cookie Reply", true},
      {"New KEYPAIR generated", true},
      {"Routine:", false},
      {"Routine", false},
      {"UAPI: Updating listen port", false},
  };
  // The cases show worker-start, keepalive and UAPI lines dropped, handshake, cookie, MAC and
  // keypair lines kept, and a bare "Routine" dropped even with nothing after it.
  for (const auto& c : cases) EXPECT_EQ(engineVerboseKept(c.message), c.kept) << c.message;

  openLog(dir.path());
  engineVerbose("Routine: handshake worker 1 - started");
  engineVerbose("peer(x) - Received handshake response");
  // The literal "%broken" shows that engine text is written as is, not used as a format string.
  engineError("Failed to send data packets: %broken");
  std::string t = text(path());
  EXPECT_EQ(t.find("Routine"), std::string::npos);
  EXPECT_NE(t.find(" engine: peer(x) - Received handshake response\n"), std::string::npos);
  EXPECT_NE(t.find(" engine: Failed to send data packets: %broken\n"), std::string::npos);
}

TEST_F(LogTest, OpenLogOpensTheFileOnlyOnceItExists) {
  platform::FakeProcesses procs;
  // Before openLog no file exists, so no viewer is opened.
  openLogViewer(procs);
  EXPECT_TRUE(procs.opened.empty());
  openLog(dir.path());
  openLogViewer(procs);
  EXPECT_EQ(procs.opened, std::vector<std::string>{path()});
}

}  // namespace
}  // namespace vx
