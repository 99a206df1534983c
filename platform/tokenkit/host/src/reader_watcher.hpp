#pragma once
// Watches the PC/SC readers with SCardGetStatusChange, the PnP notification reader included
// so that readers coming and going are seen, and reports each card that arrives in a reader
// and each that leaves (a reader that goes away takes its card with it).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tokend_host {

class ReaderWatcher {
 public:
  struct Events {
    std::function<void(const std::string& reader, const std::vector<std::uint8_t>& atr)> card_inserted;
    std::function<void(const std::string& reader)> card_removed;
    // The readers present, whenever that list changes.
    std::function<void(const std::vector<std::string>& readers)> readers_changed;
  };

  explicit ReaderWatcher(Events events) : events_(std::move(events)) {}
  ~ReaderWatcher() { stop(); }

  // Starts the watching thread and waits (at most `first_pass`) until the cards present at
  // the start have been reported, so that a first client already sees their tokens.
  void start(std::chrono::milliseconds first_pass);
  void stop();

 private:
  void run();

  Events events_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool first_pass_done_ = false;
  std::intptr_t context_ = 0;  // SCARDCONTEXT while one is established
  bool have_context_ = false;
};

}  // namespace tokend_host
