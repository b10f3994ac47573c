/*
 * Fans each published event out to every subscribed stream's own queue, each capped at kBacklog by
 * dropping its oldest entry. The hub's mutex guards the subscriber list and closed flag; each
 * stream's mutex and condition variable guard its queue, and the hub lock is always taken before a
 * stream's. After close, readers drain what is queued and then get an empty string.
 */
#include "shell/web/event_hub.h"

#include <algorithm>

namespace vx::shell::web {

std::optional<std::string> EventHub::Stream::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Wakes on a new event, on close or when the timeout passes.
  cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
  if (!queue_.empty()) {
    std::string event = std::move(queue_.front());
    queue_.pop_front();
    return event;
  }
  // Queued events come out before the close marker.
  if (closed_) return std::string();
  return std::nullopt;
}

std::shared_ptr<EventHub::Stream> EventHub::subscribe() {
  auto stream = std::make_shared<Stream>();
  std::lock_guard lock(mu_);
  // A stream taken after close is already closed and never published to.
  if (closed_) {
    stream->closed_ = true;
  } else {
    streams_.push_back(stream);
  }
  return stream;
}

void EventHub::unsubscribe(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(mu_);
  streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
}

void EventHub::publish(const std::string& event) {
  std::lock_guard lock(mu_);
  for (auto& stream : streams_) {
    {
      std::lock_guard streamLock(stream->mu_);
      // Example: with 64 queued, the 65th event pushes out the oldest.
      if (stream->queue_.size() >= kBacklog) stream->queue_.pop_front();
      stream->queue_.push_back(event);
    }
    stream->cv_.notify_one();
  }
}

void EventHub::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& stream : streams_) {
    {
      std::lock_guard streamLock(stream->mu_);
      stream->closed_ = true;
    }
    stream->cv_.notify_all();
  }
  // Closed streams get no more events; a later unsubscribe finds nothing to remove.
  streams_.clear();
}

}  // namespace vx::shell::web
