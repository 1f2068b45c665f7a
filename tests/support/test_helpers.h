// Small helpers shared by the suites: a free loopback port, standard error as text,
// an error record filled with a pattern so that any write into it shows, a text put into a
// record's field.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "VantQixRestClient.h"

namespace vqxtest {

// Sets or removes an environment variable of this process (on Windows the process environment
// that libcurl reads, not only the C runtime's copy).
void setEnvironment(const char* name, const std::string& value);
void unsetEnvironment(const char* name);

// A fresh folder under the temporary folder, named `prefix` and a random part; empty on failure.
std::string makeTemporaryFolder(const std::string& prefix);

// The whole file, or an empty text when it cannot be read.
std::string readTextFile(const std::string& path);

// A 127.0.0.1 port that was free a moment ago (bound, then closed): connecting to it gives
// code 7, and a peer may bind it (it may be taken meanwhile: retry). Throws when none is free.
int freeLoopbackPort();

// Everything written to standard error (the file descriptor) while `work` runs.
std::string captureStderr(const std::function<void()>& work);

// CPU time (user and system) this process has used so far, in seconds.
double processCpuSeconds();

// Standard Base64 of `bytes` (or the URL-safe alphabet without padding), written apart from
// the library's codec so that a fault shared by its encoder and decoder cannot hide.
std::string base64(const std::string& bytes, bool urlSafeUnpadded = false);

// Every byte `fill`, texts terminated at the end of their fields, status 12345,
// apiError.code 777 and apiError.status 888.
RestErrorInfo patternedErrorRecord(char fill = 'x');

// Puts `text` and its terminator into a record's field; a text the field cannot hold whole
// fails the test instead of being cut.
template <std::size_t Width>
void setText(char (&field)[Width], const std::string& text) {
  ASSERT_LT(text.size(), Width);
  std::memcpy(field, text.c_str(), text.size() + 1);
}

}  // namespace vqxtest
