// Running a program of the build on POSIX: fork and exec, its output collected, bounded in
// time, stopped by its own PID.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "program_runner.h"

// Starts the child with three pipes and lets one thread poll its output and error streams, passing
// each piece to received. The system_ record lives from a successful launch until end, and its pid
// is positive only while the child is not yet reaped. waitForEnd or end reaps it, whichever comes
// first; end then lets the reader drain the pipes, joins it and drops the record.
extern char** environ;

namespace vqxtest {
namespace {

// The pointers lead into `texts`, which must stay alive and unchanged until execve; the closing
// null marks the end of the list.
std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

struct RunningProgram::System {
  pid_t pid = -1;
  std::thread reader;
  // Set once the child is reaped: a descendant that keeps the pipes open cannot hold the
  // reader for ever.
  std::atomic<bool> giveUp{false};
};

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Names in `extra` are left out here so that none appears twice; a VQX_ variable reaches the
    // child only through `extra`.
    if (extra.count(name) == 0 && name.rfind("VQX_", 0) != 0) env.push_back(entry);
  }
  for (const auto& entry : extra) env.push_back(entry.first + "=" + entry.second);
  return env;
}

const char* nullDevice() {
  return "/dev/null";
}

RunningProgram::RunningProgram() = default;

RunningProgram::~RunningProgram() {
  end();
}

bool RunningProgram::launch(const std::vector<std::string>& programArgs,
                            const std::map<std::string, std::string>& extra,
                            const std::string& input, bool /*stoppable*/) {
  if (system_ != nullptr || programArgs.empty() || input.size() > 4096) return false;
  int outPipe[2];
  int errPipe[2];
  int inPipe[2];
  // Close-on-exec keeps the pipe ends out of the program; the copies dup2 makes lack the flag, so
  // streams 0 to 2 stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return false;
  }
  if (pipe2(inPipe, O_CLOEXEC) != 0) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    return false;
  }
  // Small enough for the pipe's buffer: written whole before the child starts.
  const bool written =
      write(inPipe[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  // With the write end closed, the child reads end of file after the input, or at once when the
  // input is empty.
  close(inPipe[1]);
  std::vector<std::string> args = programArgs;
  std::vector<std::string> envTexts = environmentWith(extra);
  std::vector<char*> argv = cStrings(args);
  std::vector<char*> envp = cStrings(envTexts);
  // The argument and environment lists are built before the fork, since a child forked from a
  // threaded process should not allocate. A failed write gives -1 and shares the clean-up of a
  // failed fork.
  const pid_t pid = written ? fork() : -1;
  if (pid == 0) {
    dup2(inPipe[0], STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails: the caller then sees a started child with exit status 127,
    // and this process's exit handlers do not run twice.
    _exit(127);
  }
  close(inPipe[0]);
  // While the parent held a write end, the reader would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return false;
  }
  system_.reset(new System);
  system_->pid = pid;
  pid_ = pid;
  openStreams_ = 2;
  System* system = system_.get();
  system_->reader = std::thread([this, system, out = outPipe[0], err = errPipe[0]] {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    while (open > 0 && !system->giveUp.load()) {
      // The 100 ms limit lets the loop notice giveUp even when nothing is written.
      if (poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        received(i == 1, buffer, n > 0 ? static_cast<size_t>(n) : 0, n <= 0);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0) continue;
      close(fds[i].fd);
      received(i == 1, nullptr, 0, true);
    }
  });
  return true;
}

bool RunningProgram::requestStop() {
  // The pid must be positive, because kill with -1 would signal every process it may.
  return system_ != nullptr && system_->pid > 0 && kill(system_->pid, SIGTERM) == 0;
}

bool RunningProgram::waitForEnd(int seconds, int* exitCode) {
  if (system_ == nullptr || system_->pid <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  pid_t reaped = 0;
  // The status is checked before the clock, so even 0 seconds collects a child that has already
  // ended.
  while ((reaped = waitpid(system_->pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (reaped != system_->pid) return false;
  // Once reaped, the number may go to another process, so end must not signal it.
  system_->pid = -1;
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return WIFEXITED(status);
}

void RunningProgram::end() {
  if (system_ == nullptr) return;
  if (system_->pid > 0) {
    kill(system_->pid, SIGKILL);
    waitpid(system_->pid, nullptr, 0);
    system_->pid = -1;
  }
  // What the child wrote before it ended is still in the pipes: a short moment to read it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return openStreams_ == 0; });
  }
  // The reader uses this record through a plain pointer, so it is joined before the reset.
  system_->giveUp = true;
  system_->reader.join();
  system_.reset();
}

}  // namespace vqxtest
