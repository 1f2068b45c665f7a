// The progress line vqx draws on a terminal while a large answer arrives, through the
// library's progress callback. It never draws on a file or a pipe, and never shows a byte of
// the answer, only counts.
#pragma once

#include <cstdint>
#include <string>

#include "VantQixRestClient.h"

namespace vqxcli {

// Answers from this size on (received or announced) get a line.
constexpr int64_t kProgressLineFrom = 1024 * 1024;

// The line's text: "vqx: received 1.5 MiB of 3.0 MiB (50%)", or without a known length
// "vqx: received 1.5 MiB".
std::string progressText(int64_t received, int64_t expected);

// Sets the library's callback for the calls of its lifetime when `enabled` (standard error is
// a terminal); at its end the callback goes and a drawn line is ended with a newline.
class ProgressLine {
 public:
  explicit ProgressLine(bool enabled);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  static int VQX_CALL onProgress(void* self, int64_t received, int64_t expected);

  bool enabled_;
  size_t drawnWidth_ = 0;  // 0: nothing drawn yet
};

}  // namespace vqxcli
