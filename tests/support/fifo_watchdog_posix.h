// For the tests that name a FIFO where a file is expected: should the code under test open it
// as a plain file is opened, and so wait for a writer, the watchdog opens the other end after a
// while, the wait ends, and the test can fail instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vqxtest {

class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::string path, std::chrono::seconds patience = std::chrono::seconds(20));
  ~FifoWatchdog();
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;

  // Ends the watch: whether a reader waiting in its open had to be let go.
  bool stop();

 private:
  std::string path_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool released_ = false;
  std::thread thread_;  // last: it runs as soon as it is made
};

}  // namespace vqxtest
