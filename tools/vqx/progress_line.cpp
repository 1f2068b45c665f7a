// vqx's progress line on standard error.
#include "progress_line.h"

#include <cstdio>

namespace vqxcli {
namespace {

std::string mebibytes(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

std::string progressText(int64_t received, int64_t expected) {
  std::string text = "vqx: received " + mebibytes(received);
  if (expected > 0) {
    const int64_t percent = received >= expected ? 100 : received * 100 / expected;
    text += " of " + mebibytes(expected) + " (" + std::to_string(percent) + "%)";
  }
  return text;
}

ProgressLine::ProgressLine(bool enabled) : enabled_(enabled) {
  if (enabled_) setProgressCallback(&ProgressLine::onProgress, this);
}

ProgressLine::~ProgressLine() {
  if (!enabled_) return;
  setProgressCallback(nullptr, nullptr);
  if (drawnWidth_ > 0) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
}

int VQX_CALL ProgressLine::onProgress(void* self, int64_t received, int64_t expected) {
  auto* line = static_cast<ProgressLine*>(self);
  if (received < kProgressLineFrom && expected < kProgressLineFrom) return 0;
  std::string text = progressText(received, expected);
  // Over the line before it, which may have been longer (a repeat starts again from 0).
  const size_t width = text.size();
  if (width < line->drawnWidth_) text.append(line->drawnWidth_ - width, ' ');
  line->drawnWidth_ = width > line->drawnWidth_ ? width : line->drawnWidth_;
  std::fputc('\r', stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 0;
}

}  // namespace vqxcli
