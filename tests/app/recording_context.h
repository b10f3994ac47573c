/*
 * Test double for shell::Context that appends each emitted event and each window request to public
 * lists under one mutex. Tests read events and ops directly to check what the application sent and
 * in what order.
 */
#pragma once
// A window stand-in that records what the application asked of it.

#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace vx::testing {

class RecordingContext : public shell::Context {
 public:
  void emit(std::string_view event, const shell::Json& data) override {
    std::lock_guard lk(mu);
    events.push_back({std::string(event), data});
  }
  void unminimise() override { record("unminimise"); }
  void show() override { record("show"); }
  // On and off are recorded as separate entries, so a raise-then-release pair shows up as two ops.
  void setAlwaysOnTop(bool on) override { record(on ? "top:on" : "top:off"); }
  // Always succeeds, recording "open:" followed by the address.
  Error openURL(std::string_view url) override {
    record("open:" + std::string(url));
    return {};
  }
  void record(std::string op) {
    std::lock_guard lk(mu);
    ops.push_back(std::move(op));
  }
  struct Event {
    std::string name;
    shell::Json data;
  };
  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::string> ops;
};

}  // namespace vx::testing
