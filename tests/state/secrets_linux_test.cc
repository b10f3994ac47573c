/*
 * Checks that LinuxSecrets seals data with a key file it creates with mode 0600. Sealed data opens
 * only with the same key file, machine id and user id, and tampered or too-short input is refused.
 */
#include "platform/linux/secrets_linux.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/encoding.h"
#include "temp_dir.h"

namespace vx::platform {
namespace {

TEST(LinuxSecrets, OpensOnlyForTheSameUserOnTheSameMachine) {
  testing::TempDir dir;
  const std::string keyFile = dir.path() + "/state/seal.key";
  // The "state" folder does not exist yet, so the stat below shows that protect created the path
  // to the key file.
  LinuxSecrets mine(keyFile, "machine-a", 1000);
  auto sealed = mine.protect(asBytes("the token"));
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  EXPECT_EQ(asString(mine.unprotect(*sealed).value()), "the token");

  struct stat st{};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Same key file, another machine or user: refused.
  EXPECT_FALSE(LinuxSecrets(keyFile, "machine-b", 1000).unprotect(*sealed).ok());
  EXPECT_FALSE(LinuxSecrets(keyFile, "machine-a", 1001).unprotect(*sealed).ok());
  // Another user's key file: refused.
  EXPECT_FALSE(LinuxSecrets(dir.path() + "/other.key", "machine-a", 1000).unprotect(*sealed).ok());

  Bytes tampered = *sealed;
  // Flipping one bit of the last byte must make unsealing fail.
  tampered.back() ^= 1;
  EXPECT_FALSE(mine.unprotect(tampered).ok());
  EXPECT_FALSE(mine.unprotect(asBytes("short")).ok());
}

}  // namespace
}  // namespace vx::platform
