/*
 * Checks that the first acquire of an id takes the lock, and that each later acquire returns no
 * lock and no error and fires the first copy's callback once. Dropping the first lock frees the id
 * for the next launch.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vx::shell {
namespace {

TEST(SingleInstance, LaterLaunchesAreHandedToTheFirst) {
  // The pid keeps this id apart from other test processes running at the same time.
  const std::string id = "velarix-test-" + std::to_string(::getpid());
  std::atomic<int> launches{0};
  auto first = SingleInstance::acquire(id, [&] { ++launches; });
  ASSERT_FALSE(first.error) << first.error.text();
  ASSERT_NE(first.lock, nullptr);

  for (int i = 0; i < 2; ++i) {
    auto second = SingleInstance::acquire(id, [] { FAIL() << "a second copy must not listen"; });
    EXPECT_FALSE(second.error) << second.error.text();
    EXPECT_EQ(second.lock, nullptr);
  }
  // Polls for up to about two seconds, because each handoff reaches the first copy's callback
  // asynchronously.
  for (int i = 0; i < 2000 && launches < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(launches, 2);

  // Once the first copy is gone, the next launch becomes the first.
  first.lock.reset();
  auto again = SingleInstance::acquire(id, [] {});
  EXPECT_NE(again.lock, nullptr);
}

}  // namespace
}  // namespace vx::shell
