// Faults of the network and the server, as a request meets them: cut connections, stalls,
// silent TLS peers, unusual framing, and hostile peers that send endless, huge or slow answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "base/allocation_meter.h"
#include "export_table.h"
#include "library_env.h"
#include "transport/rest_handler.h"
#include "transport/service_config.h"
#include "transport/service_request.h"

namespace {

// The whole call's limit, as a request is given it by default.
const uint32_t kCallSeconds = static_cast<uint32_t>(
    std::chrono::duration_cast<std::chrono::seconds>(vqx::ServiceRequest().timeLimit).count());

using vqxtest::Answer;

class FaultsTest : public vqxtest::LibraryFixture {
 protected:
  // A handler with a short limit, so that stalls cost a second, not fifteen.
  vqx::RestResponse get(const std::string& baseUrl, const std::string& resource,
                        uint32_t timeout = 2) {
    vqx::RestHandler handler(
        baseUrl,
        vqx::configuredTransfer(baseUrl, vqx::Deadline::after(std::chrono::seconds(timeout))));
    return handler.httpGet(resource);
  }
};

TEST_F(FaultsTest, BrokenAnswersBecomeTransferFailuresWithOneAttempt) {
  struct Case {
    const char* name;
    Answer answer;
    int code;  // 0: any libcurl failure
  } cases[] = {
      {"reset mid body",
       [] {
         Answer a = vqxtest::json(200, std::string(100000, 'x'));
         a.dropMidBody = true;
         return a;
       }(),
       0},
      {"headers then stall past the limit",
       [] {
         Answer a = vqxtest::json(200, "{}");
         a.stallAfterHeadersSeconds = 5;
         return a;
       }(),
       28},
      {"no status line before the limit",
       [] {
         Answer a = vqxtest::json(200, "{}");
         a.delaySeconds = 5;
         return a;
       }(),
       28},
  };
  for (const Case& c : cases) {
    service().reset();
    service().script("/fault", c.answer);
    const vqx::RestResponse response = get(service().httpsUrl(), "/fault");
    EXPECT_FALSE(response.completed) << c.name;
    if (c.code != 0) {
      EXPECT_EQ(response.code, c.code) << c.name;
    }
    EXPECT_GT(response.code, 0) << c.name;
    EXPECT_EQ(response.body, curl_easy_strerror(static_cast<CURLcode>(response.code))) << c.name;
    EXPECT_EQ(service().requests().size(), 1u) << c.name << ": a failed request is not repeated";
  }
}

// Every export of the table that sends a request, on an answer cut mid-body: a transfer
// failure after one attempt, the libcurl code in the error record and nothing in the others.
TEST_F(FaultsTest, EverySendingExportReportsACutAnswerAsATransferFailure) {
  Answer cut = vqxtest::json(200, std::string(100000, 'x'));
  cut.dropMidBody = true;
  for (const vqxtest::ExportRow& row : vqxtest::exportTable()) {
    if (!row.sends) continue;
    SCOPED_TRACE(row.name);
    service().reset();
    service().script(row.path, cut);
    vqxtest::ExportRecords records;
    char untouched = 0;
    records.answer = &untouched;
    records.httpStatus = -7;
    const std::string host = service().host();
    EXPECT_EQ(row.run(vqxtest::Call(host.c_str()), records), VQX_E_TRANSFER);
    EXPECT_EQ(service().requests().size(), 1u) << "a failed request is not repeated";
    if ((row.fills & vqxtest::kFillsError) != 0) {
      EXPECT_GT(records.error.status, 0);
      EXPECT_LT(records.error.status, 100);
      EXPECT_STREQ(records.error.message,
                   curl_easy_strerror(static_cast<CURLcode>(records.error.status)));
    }
    const vqxtest::ExportRecords zero;
    EXPECT_EQ(std::memcmp(&records.settings, &zero.settings, sizeof zero.settings), 0);
    EXPECT_EQ(std::memcmp(&records.version, &zero.version, sizeof zero.version), 0);
    EXPECT_EQ(std::memcmp(&records.permissions, &zero.permissions, sizeof zero.permissions), 0);
    EXPECT_TRUE(records.capabilities.documentCapabilities.empty());
    EXPECT_EQ(records.answer, &untouched);
    EXPECT_EQ(records.httpStatus, -7);
  }
}

// An answer without a length ends with its connection. Over TLS only the peer's close_notify
// tells that end from a cut: libcurl's OpenSSL reads a bare TCP FIN as a clean end. What counts
// as "without a length" is libcurl's reading: beside another transfer coding ("identity") it
// sets a Content-Length aside and reads to the close. Through an https:// proxy only the
// origin's close_notify counts: the proxy ending its own hop in good order says nothing of the
// origin's answer (the test service's https listener serves as that proxy).
TEST_F(FaultsTest, CloseDelimitedAnswerOverTlsIsWholeOnlyWithCloseNotify) {
  const std::string body = R"({"publicKey":"pk-1","authUrl":"au-1"})";
  // The first bytes of a document that a Content-Length announces as 143 bytes.
  const std::string part = R"({"publicKey":"pk-1","authUrl":"au-1","padding":"xxxxxxxxxxx)";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const struct {
    const char* label;
    bool tls;
    bool closeNotify;
    bool httpsProxy;
    std::string rawHead;  // empty: a close-delimited answer of `body`
    int code;
  } cases[] = {
      {"TLS, close_notify", true, true, false, "", 200},
      {"TLS, bare FIN", true, false, false, "", CURLE_RECV_ERROR},
      {"plain HTTP, FIN", false, false, false, "", 200},
      {"identity beside a length, bare FIN", true, false, false,
       ok + "Transfer-Encoding: identity\r\nContent-Length: 143\r\n\r\n" + part, CURLE_RECV_ERROR},
      {"a length beside identity, bare FIN", true, false, false,
       ok + "Content-Length: 143\r\nTransfer-Encoding: identity\r\n\r\n" + part, CURLE_RECV_ERROR},
      {"identity beside a length, close_notify", true, true, false,
       ok + "Transfer-Encoding: identity\r\nContent-Length: 143\r\n\r\n" + part, 200},
      {"identity beside a length, plain HTTP", false, false, false,
       ok + "Transfer-Encoding: identity\r\nContent-Length: 143\r\n\r\n" + part, 200},
      {"chunked among codings, no close", true, false, false,
       ok + "Transfer-Encoding: identity, Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200},
      {"https proxy, origin's close_notify", true, true, true, "", 200},
      {"https proxy, origin's bare FIN", true, false, true, "", CURLE_RECV_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    Answer answer = vqxtest::json(200, body);
    answer.closeDelimited = true;
    answer.closeNotify = c.closeNotify;
    if (!c.rawHead.empty()) answer.rawHead = c.rawHead;
    service().script("/close", answer);
    if (c.httpsProxy) {
      ProxySettings proxy{};
      proxy.flags = PROXY_ENABLED | PROXY_AUTH_NONE;
      proxy.port = service().port("https");
      std::strcpy(proxy.host, "https://localhost");
      ASSERT_EQ(setProxySettings(&proxy), VQX_OK);
    }
    const vqx::RestResponse response =
        get(c.tls ? service().httpsUrl() : service().httpUrl(), "/close");
    EXPECT_EQ(setProxySettings(nullptr), VQX_OK);
    EXPECT_EQ(response.code, c.code) << response.body;
    EXPECT_EQ(response.completed, c.code == 200);
    if (c.code == 200) {
      const std::size_t framing = c.rawHead.find("\r\n\r\n");
      EXPECT_EQ(response.body, c.rawHead.empty() ? body
                               : c.rawHead.find("Chunked") != std::string::npos
                                   ? "{}"
                                   : c.rawHead.substr(framing + 4));
    }
    if (c.httpsProxy) {
      const std::vector<vqxtest::RecordedRequest> seen = service().requests();
      ASSERT_EQ(seen.size(), 2u) << "the CONNECT and the request through it";
      EXPECT_EQ(seen[0].method, "CONNECT");
    }
  }
  // Through an export: a transfer failure, the caller's record untouched.
  service().reset();
  Answer cut = vqxtest::json(200, body);
  cut.closeDelimited = true;
  cut.closeNotify = false;
  service().script("/r3_zul/v1/zul/core/clientSettings", cut);
  ClientSettings settings{};
  std::strcpy(settings.publicKey, "caller's");
  RestErrorInfo info{};
  EXPECT_EQ(getClientSettings(service().host().c_str(), "c", "d", "auth", &settings, &info),
            VQX_E_TRANSFER);
  EXPECT_EQ(info.status, CURLE_RECV_ERROR);
  EXPECT_STREQ(settings.publicKey, "caller's");
  EXPECT_EQ(settings.htmlHeader, nullptr);
}

TEST_F(FaultsTest, TlsPeerThatNeverAnswersTheHandshakeTimesOut) {
  const vqx::RestResponse response = get(service().url("tls_silent"), "/", 2);
  EXPECT_FALSE(response.completed);
  EXPECT_EQ(response.code, 28);
}

TEST_F(FaultsTest, ChunkedAndLargeBodiesArriveWhole) {
  std::string large(VQX_MAX_ANSWER_BYTES, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  Answer chunked = vqxtest::json(200, "{\"chunked\":\"yes, in two pieces\"}");
  chunked.chunked = true;
  service().script("/chunked", chunked);
  service().script("/large", vqxtest::json(200, large));

  // The short limit of the fault cases is not what these bodies are about: a service request's
  // own limit, or 4 MiB over TLS on a slow machine (Wine, two busy CPUs) ends in 28.
  const vqx::RestResponse a = get(service().httpsUrl(), "/chunked", kCallSeconds);
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, chunked.body);
  const vqx::RestResponse b = get(service().httpsUrl(), "/large", kCallSeconds);
  EXPECT_EQ(b.code, 200);
  EXPECT_EQ(b.body.size(), large.size());
  EXPECT_TRUE(b.body == large);
}

TEST_F(FaultsTest, HtmlErrorPageReachesTheErrorRecordAsText) {
  const std::string page = "<html><head><title>502 Bad Gateway</title></head></html>";
  service().script("/r3_zul/status", Answer{502, {{"Content-Type", "text/html"}}, page});
  RestErrorInfo info;
  std::memset(&info, 0, sizeof info);
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), &info), VQX_E_HTTP);
  EXPECT_EQ(info.status, 502);
  EXPECT_EQ(std::string(info.message), page);
  EXPECT_EQ(info.apiError.code, -1);
  EXPECT_EQ(info.apiError.status, -1);
}

// ---------------------------------------------------------------------------------------
// Hostile peers: endless, huge and slow answers
// ---------------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// What a peer may get out beyond what the library read before it stopped: libcurl's receive
// buffer, the peer's own send buffer (the kernel doubles what it asks for) and the most the
// kernel lets this side's receive buffer grow to (Linux's tcp_rmem; under Wine the same
// kernel's, through drive Z:).
long long slackBeyondTheReader() {
#ifdef _WIN32
  const char* path = "Z:/proc/sys/net/ipv4/tcp_rmem";
#else
  const char* path = "/proc/sys/net/ipv4/tcp_rmem";
#endif
  long long low = 0, initial = 0, most = 0;
  std::ifstream(path) >> low >> initial >> most;
  EXPECT_GT(most, 0) << "cannot read " << path;
  return CURL_MAX_WRITE_SIZE + 2 * vqxtest::kStreamSendBufferBytes + most;
}

// A streaming answer of `bytes` body bytes in all: a JSON text cut off wherever it ends.
Answer stream(int status, long long bytes, bool chunked, const std::string& unit = "x") {
  Answer answer = vqxtest::json(status, unit == "0," ? "[" : "{\"padding\":\"");
  answer.streamBytes = bytes;
  answer.streamUnit = unit;
  answer.streamSuffix = unit == "0," ? "0]" : "\"}";
  answer.chunked = chunked;
  return answer;
}

class HostilePeerTest : public vqxtest::LibraryFixture {
 protected:
  void SetUp() override {
    vqxtest::LibraryFixture::SetUp();
    vqx::AllocationMeter::setCounting(true);
  }
  void TearDown() override { vqx::AllocationMeter::setCounting(false); }
  // The most the library's own allocations held at once while `call` ran, beyond what they
  // held before (libcurl's blocks count only where the library initialised libcurl first).
  template <typename Call>
  static std::size_t peakWhile(Call&& call) {
    const std::size_t before = vqx::AllocationMeter::heldBytes();
    vqx::AllocationMeter::resetPeak();
    call();
    return vqx::AllocationMeter::peakBytes() - before;
  }
  // A body grown to the cap held the cap and the block it grew from at once; the request's
  // texts and libcurl's handle come on top.
  static std::size_t mostHeld(std::size_t cap) { return cap + cap / 2 + (1 << 20); }

  static RestErrorInfo patterned() {
    RestErrorInfo info;
    std::memset(&info, 0x5a, sizeof info);
    info.message[0] = info.requestId[0] = info.apiError.message[0] = '\0';
    info.apiError.developerMessage[0] = '\0';
    return info;
  }
  // The one request the peer saw, once its answer is over.
  vqxtest::RecordedRequest answeredRequest() {
    const std::vector<vqxtest::RecordedRequest> seen = service().requestsWhenAnswered();
    EXPECT_EQ(seen.size(), 1u) << "one attempt only";
    EXPECT_TRUE(!seen.empty() && seen[0].answerDone);
    return seen.empty() ? vqxtest::RecordedRequest{} : seen[0];
  }
  const std::string statusPath = "/r3_zul/status";
  const std::string unlockPath = "/r3_zul/v1/zul/core/unlockDocument";
};

// Every answer body is capped: past the cap the transfer ends at once, announced or not, and
// the call reports libcurl's "Maximum file size exceeded" as a transfer failure, also for an
// HTTP error (the transfer did not complete).
TEST_F(HostilePeerTest, AnswersPastTheCapEndAsTransferFailures) {
  const long long cap = VQX_MAX_ANSWER_BYTES;
  const struct {
    const char* label;
    Answer answer;
    long long mostSent;  // body bytes the peer may get out before the library stops reading
  } cases[] = {
      {"endless 200, chunked", stream(200, vqxtest::kMaxStreamBytes, true), cap},
      {"200 announcing one byte past the cap", stream(200, cap + 1, false), 0},
      {"200 announcing 1 GiB", stream(200, vqxtest::kMaxStreamBytes, false), 0},
      {"endless 500, chunked", stream(500, vqxtest::kMaxStreamBytes, true), cap},
      {"500 announcing one byte past the cap", stream(500, cap + 1, false), 0},
      {"a wide JSON array of 20 MiB, chunked", stream(200, 20 << 20, true, "0,"), cap},
      {"one byte past the cap, chunked", stream(200, cap + 1, true), cap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    service().script(statusPath, c.answer);
    RestErrorInfo info = patterned();
    const RestErrorInfo before = info;
    const auto started = Clock::now();
    int result = VQX_OK;
    const std::size_t held =
        peakWhile([&] { result = getQIXCloudRestAPIStatus(service().host().c_str(), &info); });
    const auto elapsed = Clock::now() - started;
    EXPECT_LE(held, mostHeld(VQX_MAX_ANSWER_BYTES));
    EXPECT_EQ(result, VQX_E_TRANSFER);
    EXPECT_EQ(info.status, CURLE_FILESIZE_EXCEEDED);
    EXPECT_STREQ(info.message, curl_easy_strerror(CURLE_FILESIZE_EXCEEDED));
    EXPECT_EQ(std::memcmp(&info.apiError, &before.apiError, sizeof info.apiError), 0);
    EXPECT_STREQ(info.requestId, before.requestId);
    EXPECT_LT(elapsed, std::chrono::seconds(kCallSeconds + 1));
    const vqxtest::RecordedRequest seen = answeredRequest();
    EXPECT_LE(seen.answerBytesSent, c.mostSent + slackBeyondTheReader())
        << "the library read on past the cap";
  }
}

// Everything libcurl hands the header callback counts against one allowance per attempt:
// status lines, headers, interim answers and trailers (which libcurl 7.88 keeps every one of,
// outside its own header cap). Past it the attempt ends at once, with a text that names the
// cap; a head and trailers under it are read.
TEST_F(HostilePeerTest, HeadsInterimAnswersAndTrailersShareOneAllowance) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const std::string chunkedHead = ok + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
  const std::string line = "X-Filler: " + std::string(100, 'f') + "\r\n";
  // Header lines of about `bytes` in all.
  const auto lines = [&line](std::size_t bytes) {
    std::string out;
    while (out.size() + line.size() <= bytes) out += line;
    return out;
  };
  const long long flood = 64LL << 20;
  const struct {
    const char* label;
    std::string rawHead;
    std::string unit;  // repeated `flood` times over after the head; empty: nothing
    int result;
  } cases[] = {
      {"header lines without end", ok, line, VQX_E_TRANSFER},
      {"interim answers without end", "", "HTTP/1.1 100 Continue\r\nX-A: b\r\n\r\n",
       VQX_E_TRANSFER},
      {"trailers without end", chunkedHead, line, VQX_E_TRANSFER},
      {"trailers past the allowance with the head", chunkedHead + lines(301 * 1024) + "\r\n", "",
       VQX_E_TRANSFER},
      {"a head just under the allowance", ok + lines(290 * 1024) + "Content-Length: 2\r\n\r\n{}",
       "", VQX_OK},
      {"trailers just under the allowance", chunkedHead + lines(290 * 1024) + "\r\n", "", VQX_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    Answer answer;
    answer.rawHead = c.rawHead;
    answer.closeNotify = true;
    if (!c.unit.empty()) {
      answer.streamUnit = c.unit;
      answer.streamBytes = flood;
    }
    service().script(statusPath, answer);
    RestErrorInfo info = patterned();
    int result = VQX_OK;
    const auto started = Clock::now();
    const std::size_t held =
        peakWhile([&] { result = getQIXCloudRestAPIStatus(service().host().c_str(), &info); });
    const auto elapsed = Clock::now() - started;
    EXPECT_EQ(result, c.result) << info.status << " " << info.message;
    EXPECT_LT(elapsed, std::chrono::seconds(kCallSeconds + 1));
    EXPECT_LE(held, std::size_t{4} << 20);
    const vqxtest::RecordedRequest seen = answeredRequest();
    if (c.result == VQX_OK) continue;
    EXPECT_EQ(info.status, CURLE_RECV_ERROR);
    EXPECT_STREQ(info.message, vqx::kHeadCapText);
    EXPECT_LE(seen.answerBytesSent,
              static_cast<long long>(vqx::kMaxHeadBytes) + slackBeyondTheReader())
        << "the library read on past the allowance";
  }
}

TEST_F(HostilePeerTest, AnswersUpToTheCapAreReadWhole) {
  const long long cap = VQX_MAX_ANSWER_BYTES;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "announced");
    service().reset();
    Answer answer = vqxtest::json(200, "{\"fek\":\"key text\",\"padding\":\"");
    answer.streamBytes = cap;
    answer.streamSuffix = "\"}";
    answer.chunked = chunked;
    service().script(unlockPath, answer, "POST");
    DocumentInfo document{};
    for (char* field :
         {document.docHeader, document.filename, document.location, document.uuid, document.name,
          document.clientVersion, document.os, document.osVersion, document.type, document.make}) {
      std::strcpy(field, "x");
    }
    DocumentPermissions permissions{};
    RestErrorInfo info = patterned();
    EXPECT_EQ(
        unlockDocument(service().host().c_str(), "c", "d", "auth", &document, &permissions, &info),
        VQX_OK)
        << info.status << " " << info.message;
    EXPECT_STREQ(permissions.fek, "key text");
    EXPECT_EQ(answeredRequest().answerBytesSent, cap);
  }
}

// genericRestCall parses nothing and gets a cap of its own; past it, it writes nothing.
TEST_F(HostilePeerTest, GenericCallHasItsOwnCapAndWritesNothingPastIt) {
  const long long cap = VQX_MAX_GENERIC_ANSWER_BYTES;
  static_assert(VQX_MAX_GENERIC_ANSWER_BYTES > VQX_MAX_ANSWER_BYTES + 1024 * 1024);
  const struct {
    const char* label;
    Answer answer;
    int result;
    long long mostSent;
  } cases[] = {
      {"endless 200, chunked", stream(200, vqxtest::kMaxStreamBytes, true), VQX_E_TRANSFER, cap},
      {"200 announcing one byte past its cap", stream(200, cap + 1, false), VQX_E_TRANSFER, 0},
      {"404 announcing one byte past its cap", stream(404, cap + 1, false), VQX_E_TRANSFER, 0},
      {"past the service cap, within its own", stream(200, VQX_MAX_ANSWER_BYTES + (1 << 20), true),
       VQX_OK, VQX_MAX_ANSWER_BYTES + (1 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    service().script("/generic", c.answer);
    const char* lines[] = {nullptr};
    int32_t status = 12345;
    char untouched = 0;
    char* body = &untouched;
    int result = VQX_OK;
    const std::size_t held = peakWhile([&] {
      result = genericRestCall("GET", (service().httpsUrl() + "/generic").c_str(), lines, "",
                               &status, &body);
    });
    EXPECT_LE(held, mostHeld(VQX_MAX_GENERIC_ANSWER_BYTES));
    EXPECT_EQ(result, c.result);
    if (c.result == VQX_OK) {
      EXPECT_EQ(status, 200);
      ASSERT_NE(body, &untouched);
      ASSERT_NE(body, nullptr);
      EXPECT_EQ(std::strlen(body), static_cast<std::size_t>(c.mostSent));
      freeRestCallData(body);
      EXPECT_EQ(answeredRequest().answerBytesSent, c.mostSent);
    } else {
      EXPECT_EQ(status, 12345) << "nothing is written on a transfer failure";
      EXPECT_EQ(body, &untouched);
      EXPECT_LE(answeredRequest().answerBytesSent, c.mostSent + slackBeyondTheReader());
    }
  }
}

// A peer that keeps the answer coming, slowly, is cut off by the request's time limit.
TEST_F(HostilePeerTest, SlowEndlessAnswerEndsAtTheTimeLimit) {
  Answer slow = stream(200, vqxtest::kMaxStreamBytes, true);
  slow.streamBytesPerSecond = 4096;
  service().script(statusPath, slow);
  RestErrorInfo info = patterned();
  const auto started = Clock::now();
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), &info), VQX_E_TRANSFER);
  const auto elapsed = Clock::now() - started;
  EXPECT_EQ(info.status, CURLE_OPERATION_TIMEDOUT);
  // libcurl's timer runs at millisecond grain and may fire a hair before the full limit.
  EXPECT_GE(elapsed, std::chrono::milliseconds(kCallSeconds * 1000 - 100));
  EXPECT_LT(elapsed, std::chrono::seconds(kCallSeconds + 1));
  EXPECT_GT(answeredRequest().answerBytesSent, 0) << "the answer was under way";
}

// ---------------------------------------------------------------------------------------
// Broken peers: answers that begin with a UTF-8 byte order mark
// ---------------------------------------------------------------------------------------

constexpr char kBom[] = "\xEF\xBB\xBF";

DocumentInfo anyDocument() {
  DocumentInfo document{};
  for (char* field :
       {document.docHeader, document.filename, document.location, document.uuid, document.name,
        document.clientVersion, document.os, document.osVersion, document.type, document.make}) {
    std::strcpy(field, "x");
  }
  return document;
}

// A peer that puts a byte order mark before its JSON: the mark is skipped, the answer read.
TEST_F(HostilePeerTest, AnswersAfterAByteOrderMarkAreRead) {
  const std::string key =
      std::string(kBom) + R"({"fek":"key-1","appliedPermission":{"print":true}})";
  service().script("/r3_zul/v1/zul/core/unlockDocument", vqxtest::json(200, key), "POST");
  service().script(
      "/r3_zul/v1/zul/core/clientSettings",
      vqxtest::json(200, std::string(kBom) + R"({"publicKey":"pk-1","authUrl":"au"})"));
  service().script("/auth/v1/clientDetails",
                   vqxtest::json(200, std::string(kBom) + R"({"base_url":"base-1"})"));
  service().script(statusPath,
                   vqxtest::json(404, std::string(kBom) + R"({"code":1001,"message":"gone"})"));

  DocumentInfo document = anyDocument();
  DocumentPermissions permissions{};
  RestErrorInfo info = patterned();
  EXPECT_EQ(
      unlockDocument(service().host().c_str(), "c", "d", "auth", &document, &permissions, &info),
      VQX_OK);
  EXPECT_STREQ(permissions.fek, "key-1");
  EXPECT_EQ(permissions.print, 1);

  ClientSettings settings{};
  EXPECT_EQ(getClientSettings(service().host().c_str(), "c", "d", "auth", &settings, &info),
            VQX_OK);
  EXPECT_STREQ(settings.publicKey, "pk-1");
  EXPECT_STREQ(settings.authUrl, "au");
  freeRestCallData(settings.htmlHeader);

  ClientVersion version{};
  EXPECT_EQ(getClientVersion(service().host().c_str(), &version, &info), VQX_OK);
  EXPECT_STREQ(version.base_url, "base-1");

  info = patterned();
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), &info), VQX_E_HTTP);
  EXPECT_EQ(info.apiError.code, 1001);
  EXPECT_STREQ(info.apiError.message, "gone");
}

// Only the whole mark is skipped: any other body that does not parse keeps its rule (for the
// document calls, an answer that is not JSON reads as one without members).
TEST_F(HostilePeerTest, APartOfAByteOrderMarkIsNoMark) {
  service().script("/r3_zul/v1/zul/core/unlockDocument",
                   vqxtest::json(200,
                                 "\xEF\xBB"
                                 R"({"fek":"key-1"})"),
                   "POST");
  DocumentInfo document = anyDocument();
  DocumentPermissions permissions{};
  std::strcpy(permissions.fek, "untouched");
  RestErrorInfo info = patterned();
  EXPECT_EQ(
      unlockDocument(service().host().c_str(), "c", "d", "auth", &document, &permissions, &info),
      VQX_OK);
  EXPECT_STREQ(permissions.fek, "");
}

}  // namespace
