#pragma once
// One copy of the program per user: the first copy listens on an abstract Unix socket named
// from the unique id and the user; a later copy connects, hands its launch over and exits.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace vx::shell {

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct Acquired {
    std::unique_ptr<SingleInstance> lock;  // null: another copy runs and was told of this launch
    Error error;
  };
  // `onSecondLaunch` runs on the listener's thread for every later launch.
  static Acquired acquire(const std::string& uniqueId, std::function<void()> onSecondLaunch);

 private:
  SingleInstance(int fd, int wakeFd, std::function<void()> onSecondLaunch);
  void listen();
  int fd_, wakeFd_;
  std::function<void()> onSecondLaunch_;
  std::thread thread_;
};

}  // namespace vx::shell
