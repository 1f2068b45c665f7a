// Running a program of the build as a child and collecting what it prints: the tools' suite
// runs vqx and vqx-emulator this way on Linux (fork and exec) and under Wine (CreateProcess).
// Each run is bounded; only the child started here is ever stopped, by its own PID or handle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vqxtest {

struct ProgramResult {
  int exitCode = -1;  // -1: stopped after the time limit, ended by a signal or never started
  std::string out;
  std::string err;
};

// Runs args[0] (a path; a relative one is taken from this test program's folder) with
// args[1..], this process's environment without its VQX_ variables and with `extra` on top,
// and `input` (at most 4 KiB) on standard input, which is never a terminal. Stopped after
// `limitSeconds`.
ProgramResult runProgram(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extra, int limitSeconds,
                         const std::string& input = "");

// A program of the build that runs while a test talks to it, then is asked to stop the way a
// user stops it: SIGTERM on POSIX; on Windows Ctrl-C in the console it gets of its own (hidden),
// sent by vqx_console_interrupt.exe beside this test program, since only a process attached to
// a console can send it an event. What it prints is collected all along. One still running
// when the object goes is ended, by its own PID or handle.
class RunningProgram {
 public:
  RunningProgram();
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Starts it as runProgram does (the same path rule, environment and input); false when it
  // could not be started.
  bool start(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra,
             const std::string& input = "");
  int64_t pid() const { return pid_; }  // -1 when not started
  // Whether its standard output shows `text` within `seconds`; false as soon as it has closed
  // its output without it.
  bool waitForOutput(const std::string& text, int seconds);
  std::string output();  // its standard output so far
  // Asks it to stop, waits up to `seconds` for it to end, and ends it after that.
  ProgramResult stop(int seconds);
  // Waits up to `seconds` for it to end by itself, and ends it after that.
  ProgramResult wait(int seconds);

 private:
  struct System;  // the child's PID or handles and the threads reading its output
  // The system's part (program_runner_posix.cpp, program_runner_win.cpp). `stoppable`: on
  // Windows a console of its own, which stop() needs; runProgram's children get none.
  bool launch(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra,
              const std::string& input, bool stoppable);
  bool requestStop();
  bool waitForEnd(int seconds, int* exitCode);  // false: still running
  void end();                                   // killed and reaped, its readers joined
  // Called by the reading threads; `closed` once a stream has ended.
  void received(bool error, const char* data, size_t size, bool closed);
  ProgramResult finish(int seconds, bool ask);
  friend ProgramResult runProgram(const std::vector<std::string>&,
                                  const std::map<std::string, std::string>&, int,
                                  const std::string&);

  std::unique_ptr<System> system_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int openStreams_ = 0;
  int64_t pid_ = -1;
};

#if !defined(_WIN32)
// This process's environment as NAME=value entries, its VQX_ variables left out and `extra`
// on top: what runProgram hands the child.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra);
#endif

// What a program reads as an empty file: /dev/null, or NUL on Windows.
const char* nullDevice();

}  // namespace vqxtest
