// The FIFO watchdog: after its patience, it keeps opening the FIFO's writing end without
// waiting, which succeeds only while a reader waits in its open, and lets that open return.
#include "fifo_watchdog_posix.h"

#include <fcntl.h>
#include <unistd.h>

namespace vqxtest {

FifoWatchdog::FifoWatchdog(std::string path, std::chrono::seconds patience)
    : path_(std::move(path)), thread_([this, patience] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ended_.wait_for(lock, patience, [&] { return done_; })) return;
        // Every reader that comes, one after another (libcurl may open the file once per
        // hop), for a minute at most.
        for (int attempt = 0; attempt < 1200 && !done_; ++attempt) {
          const int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (writer >= 0) {
            close(writer);
            released_ = true;
          }
          ended_.wait_for(lock, std::chrono::milliseconds(50), [&] { return done_; });
        }
      }) {}

FifoWatchdog::~FifoWatchdog() {
  stop();
}

bool FifoWatchdog::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  ended_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  return released_;
}

}  // namespace vqxtest
