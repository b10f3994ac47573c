#pragma once
// Fan-out of the program's events to the page's open event streams. Every event is a complete
// record, so a stream that falls behind loses its oldest events, never the newest.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vx::shell::web {

class EventHub {
 public:
  class Stream {
   public:
    // Waits up to `timeout` for the next event. nullopt on timeout; an empty string once the
    // hub is closed.
    std::optional<std::string> next(std::chrono::milliseconds timeout);

   private:
    friend class EventHub;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool closed_ = false;
  };

  static constexpr size_t kBacklog = 64;

  std::shared_ptr<Stream> subscribe();
  void unsubscribe(const std::shared_ptr<Stream>& stream);
  void publish(const std::string& event);
  // Ends every stream, now and for later subscribers.
  void close();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;
  bool closed_ = false;
};

}  // namespace vx::shell::web
