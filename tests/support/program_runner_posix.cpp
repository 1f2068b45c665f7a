// Running a program of the build on POSIX: fork and exec, its output collected, bounded in
// time, stopped by its own PID.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "program_runner.h"

extern char** environ;

namespace vqxtest {
namespace {

std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (extra.count(name) == 0 && name.rfind("VQX_", 0) != 0) env.push_back(entry);
  }
  for (const auto& entry : extra) env.push_back(entry.first + "=" + entry.second);
  return env;
}

const char* nullDevice() {
  return "/dev/null";
}

ProgramResult runProgram(const std::vector<std::string>& programArgs,
                         const std::map<std::string, std::string>& extra, int limitSeconds,
                         const std::string& input) {
  ProgramResult result;
  int outPipe[2];
  int errPipe[2];
  int inPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0 || pipe(inPipe) != 0) return result;
  // Small enough for the pipe's buffer: written whole before the child starts.
  if (input.size() > 4096 ||
      write(inPipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    return result;
  }
  close(inPipe[1]);
  std::vector<std::string> args = programArgs;
  std::vector<std::string> envTexts = environmentWith(extra);
  std::vector<char*> argv = cStrings(args);
  std::vector<char*> envp = cStrings(envTexts);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(errPipe[0]);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  if (open > 0) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  if (open == 0 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace vqxtest
