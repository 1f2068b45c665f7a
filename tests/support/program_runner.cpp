// The part of program_runner.h both systems share: collecting the output and the order of
// stopping (ask, wait bounded, end).
#include "program_runner.h"

#include <chrono>

namespace vqxtest {

// Runs a child either in one call that starts it, waits and returns, or through an object a test
// can watch before it calls stop or wait. Both ways go through launch and finish. Reading threads
// hand their data to received, which fills the shared texts under mutex_ and wakes waitForOutput.
ProgramResult runProgram(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extra, int limitSeconds,
                         const std::string& input) {
  RunningProgram program;
  if (!program.launch(args, extra, input, false)) return ProgramResult();
  return program.wait(limitSeconds);
}

bool RunningProgram::start(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& extra,
                           const std::string& input) {
  return launch(args, extra, input, true);
}

void RunningProgram::received(bool error, const char* data, size_t size, bool closed) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    (error ? err_ : out_).append(data, size);
    // At zero no more output can come, so a waiter looking for text that never appeared gives up
    // before its time limit.
    if (closed) --openStreams_;
  }
  changed_.notify_all();
}

bool RunningProgram::waitForOutput(const std::string& text, int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(seconds),
                    [&] { return out_.find(text) != std::string::npos || openStreams_ == 0; });
  return out_.find(text) != std::string::npos;
}

std::string RunningProgram::output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

ProgramResult RunningProgram::stop(int seconds) {
  return finish(seconds, true);
}

ProgramResult RunningProgram::wait(int seconds) {
  return finish(seconds, false);
}

ProgramResult RunningProgram::finish(int seconds, bool ask) {
  ProgramResult result;
  if (system_ == nullptr) return result;
  int code = -1;
  // When the request fails the wait is skipped: end kills a child still running at once, and the
  // exit code stays -1.
  const bool asked = !ask || requestStop();
  const bool ended = asked && waitForEnd(seconds, &code);
  // Comes before the lock is taken: end joins the reading threads, and they need mutex_ inside
  // received to finish.
  end();
  std::lock_guard<std::mutex> lock(mutex_);
  result.exitCode = ended ? code : -1;
  result.out = out_;
  result.err = err_;
  if (!asked) result.err += "\n(program_runner: the stop request could not be sent)\n";
  return result;
}

}  // namespace vqxtest
