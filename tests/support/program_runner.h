// Running a program of the build as a child and collecting what it prints: the tools' suite
// runs vqx and vqx-emulator this way on Linux (fork and exec) and under Wine (CreateProcess).
// Each run is bounded; only the child started here is ever stopped, by its own PID or handle.
#pragma once

#include <map>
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

#if !defined(_WIN32)
// This process's environment as NAME=value entries, its VQX_ variables left out and `extra`
// on top: what runProgram hands the child.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra);
#endif

// What a program reads as an empty file: /dev/null, or NUL on Windows.
const char* nullDevice();

}  // namespace vqxtest
