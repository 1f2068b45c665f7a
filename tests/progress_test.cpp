// setProgressCallback against the test service: what the callback is told while an answer's
// body arrives, how its refusal ends the call, that it belongs to the thread that set it, and
// that the call's time limit and answer cap hold with a callback that blocks or keeps going.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VantQixRestClient.h"
#include "library_env.h"
#include "test_helpers.h"
#include "test_service.h"
#include "transport/progress_hook.h"
#include "transport/rest_handler.h"
#include "transport/service_request.h"

namespace {

using Clock = std::chrono::steady_clock;
using vqxtest::Answer;

struct Report {
  std::int64_t received;
  std::int64_t expected;
};

// What a callback saw, and when to refuse: at the call numbered `abortAt` (1 = the first;
// 0 = never) or at the first that has `abortAtReceived` bytes, by returning 1 or, with
// `throwInstead`, by throwing.
struct Recorder {
  std::vector<Report> reports;
  std::thread::id thread;
  std::size_t abortAt = 0;
  std::int64_t abortAtReceived = -1;
  bool throwInstead = false;
  std::chrono::milliseconds blockFirst{0};
};

int VQX_CALL record(void* context, std::int64_t received, std::int64_t expected) {
  auto* recorder = static_cast<Recorder*>(context);
  recorder->reports.push_back({received, expected});
  recorder->thread = std::this_thread::get_id();
  if (recorder->reports.size() == 1 && recorder->blockFirst.count() > 0) {
    std::this_thread::sleep_for(recorder->blockFirst);
  }
  if (recorder->reports.size() != recorder->abortAt && received != recorder->abortAtReceived) {
    return 0;
  }
  if (recorder->throwInstead) throw std::runtime_error("refused by the test");
  return 1;
}

class ProgressTest : public vqxtest::LibraryFixture {
 protected:
  void SetUp() override {
    vqxtest::LibraryFixture::SetUp();
    setProgressCallback(nullptr, nullptr);
  }
  void TearDown() override { setProgressCallback(nullptr, nullptr); }

  std::string url(const std::string& path) const { return service().httpsUrl() + path; }

  // genericRestCall GET of `path`; `body` receives the answer's length, or -1 for no block.
  static int get(const std::string& target, std::int32_t& status, long long& bodyBytes) {
    const char* lines[] = {nullptr};
    char* body = nullptr;
    const int rc = genericRestCall("GET", target.c_str(), lines, nullptr, &status, &body);
    bodyBytes = body == nullptr ? -1 : static_cast<long long>(std::string(body).size());
    freeRestCallData(body);
    return rc;
  }
};

// A body of `bytes` 'x's arriving at `perSecond` (0: as fast as it is read).
Answer streamed(long long bytes, bool chunked, double perSecond) {
  Answer answer;
  answer.streamBytes = bytes;
  answer.chunked = chunked;
  answer.streamBytesPerSecond = perSecond;
  return answer;
}

TEST_F(ProgressTest, ReceivedGrowsToTheWholeBodyWithTheAnnouncedLength) {
  constexpr long long kBytes = 3 * 1024 * 1024;
  const struct {
    const char* name;
    Answer answer;
    std::int64_t expected;
  } cases[] = {
      {"with a length", streamed(kBytes, false, 4.0 * 1024 * 1024), kBytes},
      {"chunked", streamed(kBytes, true, 4.0 * 1024 * 1024), -1},
      {"small, at once", vqxtest::json(200, "{\"a\":1}"), 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().script("/progress/body", c.answer);
    Recorder recorder;
    ASSERT_EQ(setProgressCallback(&record, &recorder), VQX_OK);
    std::int32_t status = 0;
    long long bodyBytes = 0;
    const auto started = Clock::now();
    EXPECT_EQ(get(url("/progress/body"), status, bodyBytes), VQX_OK);
    const auto elapsed = Clock::now() - started;
    EXPECT_EQ(status, 200);
    const long long total = c.answer.streamBytes > 0 ? c.answer.streamBytes
                                                     : static_cast<long long>(c.answer.body.size());
    EXPECT_EQ(bodyBytes, total);
    ASSERT_FALSE(recorder.reports.empty());
    EXPECT_EQ(recorder.thread, std::this_thread::get_id());
    EXPECT_EQ(recorder.reports.back().received, total) << "the last call has the whole body";
    for (std::size_t i = 0; i < recorder.reports.size(); ++i) {
      EXPECT_EQ(recorder.reports[i].expected, c.expected) << "call " << i;
      EXPECT_GT(recorder.reports[i].received, 0) << "call " << i;
      // Only the last call repeats the count before it: the end of the body after its last
      // step.
      if (i > 0 && i + 1 < recorder.reports.size()) {
        EXPECT_GT(recorder.reports[i].received, recorder.reports[i - 1].received) << "call " << i;
      }
    }
    // One call as the body starts, one at the end, one per pacing interval between.
    const auto intervals = elapsed / vqx::ProgressPacer::kInterval;
    EXPECT_LE(recorder.reports.size(), static_cast<std::size_t>(intervals) + 2);
  }
  EXPECT_GE(service().requests().size(), 3u);
}

// A refusal, by return value or by an exception, at the first call or at the one that has
// the whole body, ends the call as a transfer failure with nothing written.
TEST_F(ProgressTest, RefusalEndsTheCallAsAbortedWithNothingWritten) {
  const std::string small = "{\"whole\":true}";
  const struct {
    const char* name;
    Answer answer;
    std::size_t abortAt;
    std::int64_t abortAtReceived;
    bool throwInstead;
  } cases[] = {
      {"first call of a long body", streamed(2 * 1024 * 1024, false, 4.0 * 1024 * 1024), 1, -1,
       false},
      {"exception at the first call", streamed(2 * 1024 * 1024, true, 4.0 * 1024 * 1024), 1, -1,
       true},
      {"the whole body in", vqxtest::json(200, small), 0, static_cast<std::int64_t>(small.size()),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().script("/progress/refused", c.answer);
    Recorder recorder;
    recorder.abortAt = c.abortAt;
    recorder.abortAtReceived = c.abortAtReceived;
    recorder.throwInstead = c.throwInstead;
    setProgressCallback(&record, &recorder);
    std::int32_t status = -7;
    char untouched = 0;
    char* body = &untouched;
    const char* lines[] = {nullptr};
    EXPECT_EQ(
        genericRestCall("GET", url("/progress/refused").c_str(), lines, nullptr, &status, &body),
        VQX_E_TRANSFER);
    EXPECT_EQ(status, -7);
    EXPECT_EQ(body, &untouched);
    ASSERT_FALSE(recorder.reports.empty());
    if (c.abortAt != 0) {
      EXPECT_EQ(recorder.reports.size(), c.abortAt) << "no call after the refusal";
    } else {
      EXPECT_EQ(recorder.reports.back().received, c.abortAtReceived) << "no call after the refusal";
    }

    // An export with an error record names libcurl's code for it.
    service().script("/r3_zul/status", c.answer);
    recorder.reports.clear();
    RestErrorInfo info = vqxtest::patternedErrorRecord();
    EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), &info), VQX_E_TRANSFER);
    EXPECT_EQ(info.status, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_STREQ(info.message, "Operation was aborted by an application callback");
  }
}

TEST_F(ProgressTest, BelongsToTheThreadThatSetItUntilTurnedOff) {
  service().script("/progress/thread", vqxtest::json(200, "{\"t\":1}"));
  Recorder mine;
  ASSERT_EQ(setProgressCallback(&record, &mine), VQX_OK);
  std::int32_t status = 0;
  long long bytes = 0;
  int otherStatus = 0;
  std::thread other([&] {
    std::int32_t s = 0;
    long long b = 0;
    otherStatus = get(url("/progress/thread"), s, b);
  });
  other.join();
  EXPECT_EQ(otherStatus, VQX_OK);
  EXPECT_TRUE(mine.reports.empty()) << "another thread's call is not reported";

  EXPECT_EQ(get(url("/progress/thread"), status, bytes), VQX_OK);
  EXPECT_FALSE(mine.reports.empty());

  // Another thread's own callback does not reach this one's, and null turns it off.
  Recorder theirs;
  std::thread setter([&] {
    setProgressCallback(&record, &theirs);
    std::int32_t s = 0;
    long long b = 0;
    EXPECT_EQ(get(url("/progress/thread"), s, b), VQX_OK);
  });
  setter.join();
  EXPECT_FALSE(theirs.reports.empty());
  const std::size_t before = mine.reports.size();
  ASSERT_EQ(setProgressCallback(nullptr, &mine), VQX_OK);
  EXPECT_EQ(get(url("/progress/thread"), status, bytes), VQX_OK);
  EXPECT_EQ(mine.reports.size(), before);
}

// The transfer's limits stand with a callback: one that blocks past the deadline ends the
// attempt as soon as it returns, and a body past the cap ends at the cap.
TEST_F(ProgressTest, DeadlineAndAnswerCapHoldWithACallback) {
  const struct {
    const char* name;
    Answer answer;
    std::chrono::milliseconds blockFirst;
    std::size_t cap;
    int code;
  } cases[] = {
      {"blocks past the deadline", streamed(2 * 1024 * 1024, false, 256.0 * 1024),
       std::chrono::milliseconds(3000), VQX_MAX_ANSWER_BYTES, CURLE_OPERATION_TIMEDOUT},
      {"keeps going past the cap",
       streamed(2 * 1024 * 1024, true, 0),
       {},
       1024 * 1024,
       CURLE_FILESIZE_EXCEEDED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().script("/progress/limit", c.answer);
    Recorder recorder;
    recorder.blockFirst = c.blockFirst;
    const std::string url = service().httpsUrl() + "/progress/";
    vqx::TransferOptions options =
        vqx::configuredTransfer(url, vqx::Deadline::after(std::chrono::seconds(2)), c.cap);
    options.progress = vqx::ProgressHook{&record, &recorder};
    vqx::RestHandler handler(url, std::move(options));
    const auto started = Clock::now();
    const vqx::RestResponse response = handler.httpGet("limit");
    const auto elapsed = Clock::now() - started;
    EXPECT_FALSE(response.completed);
    EXPECT_EQ(response.code, c.code);
    ASSERT_FALSE(recorder.reports.empty());
    for (const Report& report : recorder.reports) {
      EXPECT_LE(report.received, static_cast<std::int64_t>(c.cap));
    }
    // Past the callback's own time nothing more than a step of the transfer.
    if (c.blockFirst.count() > 0) {
      EXPECT_EQ(recorder.reports.size(), 1u);
      EXPECT_LT(elapsed, c.blockFirst + std::chrono::seconds(1));
    }
  }
}

}  // namespace
