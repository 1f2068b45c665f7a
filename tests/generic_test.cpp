// genericRestCall and freeRestCallData: the pieces without a network (method, header lines,
// what the caller receives for each kind of answer), then the call against the test service,
// judged by the request as it arrived and by what the caller's variables hold afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VantQixRestClient.h"
#include "generic/generic_call.h"
#include "library_env.h"
#include "one_shot_server.h"
#include "proxy_lab.h"
#include "test_helpers.h"
#include "test_service.h"

namespace {

using Lines = std::vector<const char*>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------
// Without a network
// ---------------------------------------------------------------------------------------

TEST(GenericMethod, AcceptsTheFourMethodsInAnyCaseAndNothingElse) {
  const struct {
    const char* text;
    bool accepted;
    vqx::HttpMethod method;
  } cases[] = {
      {"GET", true, vqx::HttpMethod::kGet},       {"get", true, vqx::HttpMethod::kGet},
      {"Get", true, vqx::HttpMethod::kGet},       {"POST", true, vqx::HttpMethod::kPost},
      {"pOsT", true, vqx::HttpMethod::kPost},     {"put", true, vqx::HttpMethod::kPut},
      {"DELETE", true, vqx::HttpMethod::kDelete}, {"delete", true, vqx::HttpMethod::kDelete},
      {"PATCH", false, vqx::HttpMethod::kGet},    {"", false, vqx::HttpMethod::kGet},
      {"HEAD", false, vqx::HttpMethod::kGet},     {"GETS", false, vqx::HttpMethod::kGet},
      {"GE", false, vqx::HttpMethod::kGet},       {" GET", false, vqx::HttpMethod::kGet},
      {"GET ", false, vqx::HttpMethod::kGet},     {"PUT\n", false, vqx::HttpMethod::kGet},
      {"DEL", false, vqx::HttpMethod::kGet},      {"OPTIONS", false, vqx::HttpMethod::kGet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("method \"") + c.text + "\"");
    // Start from a value no accepted case expects, so that a missing assignment shows.
    vqx::HttpMethod parsed =
        c.method == vqx::HttpMethod::kDelete ? vqx::HttpMethod::kGet : vqx::HttpMethod::kDelete;
    ASSERT_EQ(vqx::generic::parseGenericMethod(c.text, parsed), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(parsed, c.method);
    }
  }
  vqx::HttpMethod unused = vqx::HttpMethod::kGet;
  EXPECT_FALSE(vqx::generic::parseGenericMethod(nullptr, unused));
}

TEST(GenericHeaders, BuildsTheDefaultsAndAppliesTheCallersLines) {
  const char* kSession = "S3ss10n";
  const struct {
    const char* label;
    Lines lines;
    Pairs expected;  // the whole map, in key order
  } cases[] = {
      {"no lines",
       {},
       {{"Accept", "application/json"},
        {"Content-Type", "application/json"},
        {"charsets", "utf-8"},
        {"x-tolm-session-id", kSession}}},
      {"override of a default, byte-wise names",
       {"Content-Type: text/plain", "accept: text/html"},
       {{"Accept", "application/json"},
        {"Content-Type", "text/plain"},
        {"accept", "text/html"},
        {"charsets", "utf-8"},
        {"x-tolm-session-id", kSession}}},
      {"later line wins, lines without colon skipped, first colon splits",
       {"X-One: 1", "no colon here", "X-One: 2", "X-Url: http://h:1/p", "x-tolm-session-id: own"},
       {{"Accept", "application/json"},
        {"Content-Type", "application/json"},
        {"X-One", "2"},
        {"X-Url", "http://h:1/p"},
        {"charsets", "utf-8"},
        {"x-tolm-session-id", "own"}}},
      {"trimming",
       {" \tAuthorization \t:\t  Bearer a b  \t", "X-Empty:", "X-Blank: \t "},
       {{"Accept", "application/json"},
        {"Authorization", "Bearer a b"},
        {"Content-Type", "application/json"},
        {"X-Blank", ""},
        {"X-Empty", ""},
        {"charsets", "utf-8"},
        {"x-tolm-session-id", kSession}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Lines lines = c.lines;
    lines.push_back(nullptr);
    vqx::HeaderMap headers{{"Stale", "from before"}};
    ASSERT_EQ(vqx::generic::buildGenericHeaders(lines.data(), kSession, headers), VQX_OK);
    EXPECT_EQ(Pairs(headers.begin(), headers.end()), c.expected);
  }
}

TEST(GenericHeaders, RefusesLinesThatWouldBreakTheRequest) {
  const char* refused[] = {
      "X-A: a\r\nX-Injected: b",  // CR LF in the value
      "X-A: a\nX-Injected: b",    // LF alone
      "X-A: a\rb",                // CR alone
      "X-A\r\nX-B: b",            // in the name
      "X-Keep:\r",                // CR is not a blank and is not trimmed
      ": no name",                // an empty name
      " \t : blank name",
  };
  for (const char* line : refused) {
    SCOPED_TRACE(line);
    const char* lines[] = {"X-Fine: 1", line, nullptr};
    vqx::HeaderMap headers;
    EXPECT_EQ(vqx::generic::buildGenericHeaders(lines, "S", headers), VQX_E_INVALID_ARG);
  }
}

// Serves as a marker by its address, not its text: the tests compare pointers to learn whether the
// callee assigned the variable. It is a writable array because the body variable is a plain char*,
// and it must never reach freeRestCallData, since it was not allocated.
char kUntouchedText[] = "untouched";
// A value that no row uses as a status code, so finding it afterwards means that nothing was
// stored.
constexpr int32_t kUntouchedStatus = -7777;

// Stands in for an exhausted allocator. Handed to deliverGenericResponse as its last argument, it
// forces the path where a body should be delivered but no memory can be had for the copy.
struct RefusingBlocks : vqx::CallerBlocks {
  char* allocate(std::size_t) noexcept override { return nullptr; }
};

TEST(GenericDelivery, WritesWhatEachKindOfAnswerCalls) {
  const struct {
    const char* label;
    bool completed;
    int code;
    std::string body;
    int result;
    bool written;      // status and body written
    const char* text;  // the copy when written
  } cases[] = {
      {"200", true, 200, "{\"a\":1}", VQX_OK, true, "{\"a\":1}"},
      {"200 empty", true, 200, "", VQX_OK, true, ""},
      {"200 with NUL", true, 200, std::string("ab\0cd", 5), VQX_OK, true, "ab"},
      {"204", true, 204, "", VQX_OK, false, nullptr},
      {"204 with a body", true, 204, "x", VQX_OK, false, nullptr},
      {"201", true, 201, "made", VQX_E_HTTP, true, "made"},
      {"206", true, 206, "part", VQX_E_HTTP, true, "part"},
      {"302", true, 302, "moved", VQX_E_HTTP, true, "moved"},
      {"404", true, 404, "{\"code\":4}", VQX_E_HTTP, true, "{\"code\":4}"},
      {"500", true, 500, "boom", VQX_E_HTTP, true, "boom"},
      {"199 as final answer", true, 199, "early", VQX_E_HTTP, false, nullptr},
      {"101 as final answer", true, 101, "", VQX_E_HTTP, false, nullptr},
      // libcurl codes overlap HTTP-like numbers; only `completed` tells them apart.
      {"no answer, code 7", false, 7, "Couldn't connect to server", VQX_E_TRANSFER, false, nullptr},
      {"no answer, code 97", false, 97, "proxy", VQX_E_TRANSFER, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    vqx::RestResponse response;
    response.completed = c.completed;
    response.code = c.code;
    response.body = c.body;
    int32_t status = kUntouchedStatus;
    char* body = kUntouchedText;
    EXPECT_EQ(vqx::generic::deliverGenericResponse(response, &status, &body), c.result);
    if (c.written) {
      EXPECT_EQ(status, c.code);
      ASSERT_NE(body, kUntouchedText);
      ASSERT_NE(body, nullptr);
      EXPECT_STREQ(body, c.text);
      freeRestCallData(body);
    } else {
      EXPECT_EQ(status, kUntouchedStatus);
      EXPECT_EQ(body, kUntouchedText);
    }

    // A caller without a body pointer still gets the status.
    status = kUntouchedStatus;
    EXPECT_EQ(vqx::generic::deliverGenericResponse(response, &status, nullptr), c.result);
    EXPECT_EQ(status, c.written ? c.code : kUntouchedStatus);

    // A block that cannot be had leaves null for the caller; status and result stand.
    status = kUntouchedStatus;
    body = kUntouchedText;
    RefusingBlocks refusing;
    EXPECT_EQ(vqx::generic::deliverGenericResponse(response, &status, &body, refusing), c.result);
    EXPECT_EQ(status, c.written ? c.code : kUntouchedStatus);
    EXPECT_EQ(body, c.written ? nullptr : kUntouchedText);
  }
}

// ---------------------------------------------------------------------------------------
// Against the test service
// ---------------------------------------------------------------------------------------

// What the caller's variables hold after one call; frees a block the call handed out.
struct Outcome {
  int result = 0;
  int32_t status = kUntouchedStatus;
  char* body = kUntouchedText;

  Outcome() = default;
  // An Outcome owns the block in body. A copy would hold the same pointer, and both destructors
  // would release it.
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;
  ~Outcome() {
    // Only the marker is held back, because it is a static array. Every other value, including a
    // null left by the call, goes to freeRestCallData.
    if (body != kUntouchedText) freeRestCallData(body);
  }
  bool statusWritten() const { return status != kUntouchedStatus; }
  // True for a null pointer as well, since null also differs from the marker. Tests that read the
  // text therefore check for null separately.
  bool bodyWritten() const { return body != kUntouchedText; }
};

// Runs genericRestCall with the variables of a fresh Outcome. The list is taken by value so that
// the terminator can be added without touching the caller's copy. It holds bare pointers, so the
// strings behind them must live until the call returns. Use one Outcome per call: a second call
// would overwrite the body pointer and lose the first block.
void callGeneric(Outcome& out, const char* method, const std::string& url, Lines lines = {},
                 const char* body = nullptr) {
  lines.push_back(nullptr);
  out.result = genericRestCall(method, url.c_str(), lines.data(), body, &out.status, &out.body);
}

using vqxtest::OneShotServer;

// Matches names byte by byte and keeps repeats in the order received. Comparing the result with a
// one-element vector thus checks the value and also that the header was sent exactly once in that
// spelling.
std::vector<std::string> valuesOf(const vqxtest::RecordedRequest& request,
                                  const std::string& exactName) {
  std::vector<std::string> values;
  for (const auto& [name, value] : request.headers) {
    if (name == exactName) values.push_back(value);
  }
  return values;
}

class GenericCall : public vqxtest::LibraryFixture {
 protected:
  // The path brings its own leading slash and is the same text that is given to script(), so one
  // literal serves both sides of a test.
  std::string url(const std::string& path) const { return service().httpsUrl() + path; }

  // The one request the service saw; fails the test when there is not exactly one.
  vqxtest::RecordedRequest onlyRequest() const {
    const auto requests = service().requests();
    // EXPECT, because a fatal GoogleTest assertion can only be used in a function returning void.
    // The test therefore runs on after a wrong count, and the empty request below keeps front()
    // from being called on an empty vector.
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? vqxtest::RecordedRequest{} : requests.front();
  }
};

TEST_F(GenericCall, WritesStatusAndBodyAsEachAnswerCalls) {
  vqxtest::Answer redirect;
  redirect.status = 302;
  // The target is a different path on the same service, so following it would leave a second
  // recorded request, which the count at the end of the loop rejects.
  redirect.headers = {{"Location", "/generic/elsewhere"}};
  redirect.body = "moved";
  vqxtest::Answer chunked = vqxtest::json(200, "{\"parts\":[1,2,3],\"more\":\"text\"}");
  chunked.chunked = true;
  vqxtest::Answer dropped = vqxtest::json(200, std::string(4096, 'd'));
  // The scripted status is 200, yet the row expects VQX_E_TRANSFER and two untouched variables: a
  // status alone is not delivered when its body did not arrive whole.
  dropped.dropMidBody = true;

  const struct {
    const char* label;
    vqxtest::Answer answer;
    int result;
    bool written;
    const char* text;
  } cases[] = {
      {"200 with a JSON body", vqxtest::json(200, "{\"a\":1}"), VQX_OK, true, "{\"a\":1}"},
      {"200 with an empty body", vqxtest::json(200, ""), VQX_OK, true, ""},
      {"200 with a NUL byte", vqxtest::json(200, std::string("ab\0cd", 5)), VQX_OK, true, "ab"},
      {"200 chunked", chunked, VQX_OK, true, "{\"parts\":[1,2,3],\"more\":\"text\"}"},
      {"204", vqxtest::json(204, ""), VQX_OK, false, nullptr},
      {"201", vqxtest::json(201, "{\"id\":9}"), VQX_E_HTTP, true, "{\"id\":9}"},
      {"302 is not followed", redirect, VQX_E_HTTP, true, "moved"},
      {"404 with the error body",
       vqxtest::json(404, "{\"code\":404,\"status\":404,\"message\":\"gone\"}"), VQX_E_HTTP, true,
       "{\"code\":404,\"status\":404,\"message\":\"gone\"}"},
      {"500", vqxtest::json(500, "boom"), VQX_E_HTTP, true, "boom"},
      {"body cut by the server", dropped, VQX_E_TRANSFER, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Recorded requests would otherwise add up from row to row and break the check for exactly one
    // request.
    service().reset();
    service().script("/generic/outcome", c.answer);
    Outcome out;
    callGeneric(out, "GET", url("/generic/outcome"));
    EXPECT_EQ(out.result, c.result);
    if (c.written) {
      EXPECT_EQ(out.status, c.answer.status);
      ASSERT_TRUE(out.bodyWritten());
      ASSERT_NE(out.body, nullptr);
      EXPECT_STREQ(out.body, c.text);
    } else {
      EXPECT_FALSE(out.statusWritten()) << out.status;
      EXPECT_FALSE(out.bodyWritten());
    }
    const auto requests = service().requests();
    ASSERT_EQ(requests.size(), 1u);  // one request: no redirect followed, no repeat
    EXPECT_EQ(requests[0].target, "/generic/outcome");
  }
}

TEST_F(GenericCall, AFinalAnswerBelow200WritesNothing) {
  // libcurl takes a 101 that it did not ask for as the final answer and reads on to the end.
  OneShotServer server(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n"
      "Connection: Upgrade\r\n\r\nswitched");
  ASSERT_GT(server.port(), 0);
  Outcome out;
  callGeneric(out, "GET", server.url("/generic/early"));
  EXPECT_EQ(out.result, VQX_E_HTTP);
  EXPECT_FALSE(out.statusWritten()) << out.status;
  EXPECT_FALSE(out.bodyWritten());
  // Searching backwards from position 0 can match only at the very start, so the result is 0 when
  // the head begins with this request line and npos otherwise.
  EXPECT_EQ(server.requestHead().rfind("GET /generic/early HTTP/1.1\r\n", 0), 0u);
}

TEST_F(GenericCall, UnreachableServerWritesNothing) {
  // The port is picked as one without a listener, so the connection attempt fails and no HTTP
  // status ever exists. The scheme is written out below because a URL without one would go over
  // TLS.
  const int port = vqxtest::freeLoopbackPort();
  ASSERT_GT(port, 0);
  Outcome out;
  callGeneric(out, "POST", "http://127.0.0.1:" + std::to_string(port) + "/x", {}, "{}");
  EXPECT_EQ(out.result, VQX_E_TRANSFER);
  EXPECT_FALSE(out.statusWritten());
  EXPECT_FALSE(out.bodyWritten());
}

TEST_F(GenericCall, NullResponseBodyStillReportsTheStatus) {
  service().script("/generic/nobody", vqxtest::json(404, "{\"code\":1}"));
  int32_t status = kUntouchedStatus;
  // An array holding just the terminator means "no lines of my own". Passing a null array instead
  // is refused with VQX_E_INVALID_ARG.
  const char* lines[] = {nullptr};
  // Called directly, since callGeneric always passes the address of a body variable.
  EXPECT_EQ(
      genericRestCall("GET", url("/generic/nobody").c_str(), lines, nullptr, &status, nullptr),
      VQX_E_HTTP);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(onlyRequest().method, "GET");
}

TEST_F(GenericCall, SendsTheFourDefaultHeadersAndTheUserAgent) {
  service().script("/generic/defaults", vqxtest::json(200, "{}"));
  Outcome first;
  // Two identical calls are made because a fresh session id can only be seen by comparing two
  // requests.
  Outcome second;
  callGeneric(first, "GET", url("/generic/defaults"));
  callGeneric(second, "GET", url("/generic/defaults"));
  ASSERT_EQ(first.result, VQX_OK);
  ASSERT_EQ(second.result, VQX_OK);
  const auto requests = service().requests();
  ASSERT_EQ(requests.size(), 2u);
  const vqxtest::RecordedRequest& request = requests[0];
  // Only libcurl's Host beside the library's headers: no identity header is added here.
  const std::vector<std::string> expectedNames = {
      "Host", "User-Agent", "Accept", "Content-Type", "charsets", "x-tolm-session-id"};
  // Compares the whole list, so an extra, missing, repeated or reordered header fails. The last
  // four names follow the key order of the header map.
  EXPECT_EQ(request.headerNames(), expectedNames);
  EXPECT_EQ(request.header("User-Agent"), "QIX-CLIENT-AGENT/1.0");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("charsets"), "utf-8");
  // The id changes with each call, so only its length of 32 and its difference from the other
  // call's id can be checked.
  EXPECT_EQ(request.header("x-tolm-session-id").size(), 32u);
  EXPECT_NE(request.header("x-tolm-session-id"), requests[1].header("x-tolm-session-id"));
}

TEST_F(GenericCall, CallersLinesOverrideAndJoinTheDefaults) {
  // The same rules as for buildGenericHeaders, but judged on the wire. The last row shows where
  // the two differ: the map keeps a blank value as an empty string, as it does for X-Blank, while
  // the request carries no such header at all, which lets a caller remove a default.
  const struct {
    const char* label;
    Lines lines;
    Pairs present;                    // exact name, value, each sent exactly once
    std::vector<std::string> absent;  // exact names not sent
  } cases[] = {
      {"trimmed Authorization",
       {"Authorization: \t  Bearer tok.en  \t"},
       {{"Authorization", "Bearer tok.en"}},
       {}},
      {"trimmed name", {" \tX-Padded\t :v"}, {{"X-Padded", "v"}}, {}},
      {"Content-Type replaced", {"Content-Type: text/plain"}, {{"Content-Type", "text/plain"}}, {}},
      {"names compared byte-wise",
       {"accept: text/html"},
       {{"Accept", "application/json"}, {"accept", "text/html"}},
       {}},
      {"later line wins", {"X-Trace: first", "X-Trace: second"}, {{"X-Trace", "second"}}, {}},
      {"line without colon skipped",
       {"NoColonHere", "X-After: yes"},
       {{"X-After", "yes"}},
       {"NoColonHere"}},
      {"value keeps later colons",
       {"X-Where:http://localhost:1/p"},
       {{"X-Where", "http://localhost:1/p"}},
       {}},
      {"session id of the caller",
       {"x-tolm-session-id: mine"},
       {{"x-tolm-session-id", "mine"}},
       {}},
      {"empty value drops the default",
       {"Accept:  \t"},
       {{"Content-Type", "application/json"}},
       {"Accept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    service().script("/generic/headers", vqxtest::json(200, "{}"));
    Outcome out;
    callGeneric(out, "GET", url("/generic/headers"), c.lines);
    ASSERT_EQ(out.result, VQX_OK);
    const vqxtest::RecordedRequest request = onlyRequest();
    // The recorder trims values, so the exact line is looked up in the raw header bytes.
    const std::string raw = "\r\n" + request.rawHeaderBlock;
    for (const auto& [name, value] : c.present) {
      EXPECT_EQ(valuesOf(request, name), std::vector<std::string>{value}) << name;
      EXPECT_NE(raw.find("\r\n" + name + ": " + value + "\r\n"), std::string::npos)
          << name << " not sent as one exact line";
    }
    for (const std::string& name : c.absent) {
      EXPECT_TRUE(valuesOf(request, name).empty()) << name;
    }
  }
}

TEST_F(GenericCall, RefusedArgumentsSendNothingAndWriteNothing) {
  // Kept in a named string because the rows store its c_str() pointer; a temporary would be gone
  // before the loop reads it.
  const std::string target = url("/generic/refused");
  const struct {
    const char* label;
    const char* method;
    const char* url;
    // False passes a null array, which is refused. An empty list with true still passes an array
    // holding the terminator, which is valid.
    bool passLines;
    Lines lines;
    bool passStatus;
  } cases[] = {
      {"PATCH", "PATCH", target.c_str(), true, {}, true},
      {"empty method", "", target.c_str(), true, {}, true},
      {"null method", nullptr, target.c_str(), true, {}, true},
      {"null url", "GET", nullptr, true, {}, true},
      {"null header array", "GET", target.c_str(), false, {}, true},
      {"null status pointer", "GET", target.c_str(), true, {}, false},
      {"CR LF in a value", "GET", target.c_str(), true, {"X-A: a\r\nX-Injected: 1"}, true},
      {"LF in a value", "POST", target.c_str(), true, {"X-A: a\nX-Injected: 1"}, true},
      {"CR LF in a name", "PUT", target.c_str(), true, {"X-A\r\nX-Injected: 1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    service().script("/generic/refused", vqxtest::json(200, "{}"));
    Lines lines = c.lines;
    lines.push_back(nullptr);
    int32_t status = kUntouchedStatus;
    char* body = kUntouchedText;
    EXPECT_EQ(genericRestCall(c.method, c.url, c.passLines ? lines.data() : nullptr, "{}",
                              c.passStatus ? &status : nullptr, &body),
              VQX_E_INVALID_ARG);
    EXPECT_EQ(status, kUntouchedStatus);
    EXPECT_EQ(body, kUntouchedText);
    // The arguments must be judged before anything is sent: an error code returned after the
    // request had gone out would still fail here.
    EXPECT_TRUE(service().requests().empty());
  }
}

TEST_F(GenericCall, RunsEachMethodWithTheBodyItCarries) {
  // Larger than libcurl's upload buffer (64 KiB), with bytes that show any reordering.
  std::string large(300 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    // Yields characters from '!' to 'z', never a NUL, so c_str() covers the full length. The i * 7
    // part repeats every 90 bytes; adding i / 251 shifts the pattern every 251 bytes. Byte 0 is
    // '!', byte 251 is 'Q' (1757 + 1 = 1758, remainder 48, plus 33). Bytes 65536 apart differ too,
    // so swapped or repeated upload chunks are noticed.
    large[i] = static_cast<char>('!' + (i * 7 + i / 251) % 90);
  }
  const struct {
    const char* label;
    const char* method;
    const char* body;
    const char* wireMethod;
    // Differs from the body passed in where the method decides: POST and PUT turn a null body into
    // an empty one with length 0, while GET and DELETE drop even a body that was given.
    std::string wireBody;
    // Null means that the length is computed from wireBody, which gives 307217 for the large row.
    // An empty string means that no length header may appear.
    const char* contentLength;  // "" when the request must not carry one
  } cases[] = {
      {"post", "post", "{\"k\":\"v\"}", "POST", "{\"k\":\"v\"}", "9"},
      {"POST empty body", "POST", "", "POST", "", "0"},
      {"POST null body", "Post", nullptr, "POST", "", "0"},
      {"PUT small", "PUT", "abc", "PUT", "abc", "3"},
      {"PUT null body", "put", nullptr, "PUT", "", "0"},
      {"PUT large", "PUT", large.c_str(), "PUT", large, nullptr},
      {"GET ignores the body", "get", "ignored", "GET", "", ""},
      {"DELETE ignores the body", "DeLeTe", "ignored", "DELETE", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    service().script("/generic/method", vqxtest::json(200, "{\"ok\":true}"));
    Outcome out;
    callGeneric(out, c.method, url("/generic/method"), {}, c.body);
    EXPECT_EQ(out.result, VQX_OK);
    EXPECT_EQ(out.status, 200);
    const vqxtest::RecordedRequest request = onlyRequest();
    EXPECT_EQ(request.method, c.wireMethod);
    EXPECT_EQ(request.target, "/generic/method");
    EXPECT_EQ(request.body.size(), c.wireBody.size());
    // A plain truth check keeps a mismatch in the large row from printing some 300 KiB twice.
    EXPECT_TRUE(request.body == c.wireBody) << "body differs";
    const std::string expectedLength =
        c.contentLength != nullptr ? c.contentLength : std::to_string(c.wireBody.size());
    if (expectedLength.empty()) {
      EXPECT_FALSE(request.hasHeader("Content-Length"));
      // Without this check a body sent in chunks would go unnoticed here, since such a request has
      // no Content-Length either.
      EXPECT_FALSE(request.hasHeader("Transfer-Encoding"));
    } else {
      EXPECT_EQ(request.header("Content-Length"), expectedLength);
    }
  }
}

// The caller's own Expect header is theirs to send; without one, no body waits for a
// "100 Continue" that this server never sends.
TEST_F(GenericCall, ExpectIsTheCallersOrAbsent) {
  // More than 1024 bytes, the size above which some libcurl releases add "Expect: 100-continue" on
  // their own. A tiny body would let the row without an Expect line pass without testing anything.
  const std::string body(2048, 'p');
  const struct {
    const char* label;
    Lines lines;
    const char* expectLine;  // as it must arrive; null: no Expect header at all
    bool waits;              // libcurl then waits for the go-ahead, as the caller asked
  } cases[] = {
      {"no Expect line", {}, nullptr, false},
      {"the caller's own", {"Expect: 100-continue"}, "\r\nExpect: 100-continue\r\n", true},
      {"in another case", {"expect: 100-continue"}, "\r\nexpect: 100-continue\r\n", true},
      {"the caller's empty one", {"Expect:"}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row gets its own server, which sends just this final answer and no interim one. A
    // client that does wait must therefore run into its own time limit before it sends the body.
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_GT(server.port(), 0);
    Outcome out;
    callGeneric(out, "PUT", server.url("/generic/put"), c.lines, body.c_str());
    EXPECT_EQ(out.result, VQX_OK);
    EXPECT_EQ(out.status, 200);
    const std::string head = server.requestHead();
    // The lower-case copy finds the header in any spelling, and the line break in the pattern ties
    // it to the start of a line. The caller's spelling is checked on the original text.
    const std::string lower = vqxtest::asciiLower(head);
    if (c.expectLine == nullptr) {
      EXPECT_EQ(lower.find("\r\nexpect:"), std::string::npos) << head;
    } else {
      EXPECT_NE(head.find(c.expectLine), std::string::npos) << head;
      // Equal first and last positions mean a single occurrence, so the caller's line was not
      // joined by one from libcurl.
      EXPECT_EQ(lower.find("\r\nexpect:"), lower.rfind("\r\nexpect:")) << "one Expect line";
    }
    EXPECT_EQ(server.requestBody(), body);
    if (c.waits) {
      // libcurl by default waits one second for the go-ahead, and without an Expect header it
      // sends the body at once. Half a second separates the two cases with room on both sides.
      EXPECT_GE(server.bodyDelay(), std::chrono::milliseconds(500));
    } else {
      EXPECT_LT(server.bodyDelay(), std::chrono::milliseconds(500));
    }
  }
}

TEST_F(GenericCall, UsesTheUrlExactlyAsGiven) {
  const struct {
    const char* label;
    // The "httpsvc.localhost" row guards the scheme check: its host begins with "http" but has no
    // "://", so looking at the first letters alone would take it for a URL with a scheme.
    std::string url;
    const char* listener;
    const char* target;
  } cases[] = {
      {"https with query and escapes", url("/generic/a%20b/c?q=1&r=%2F&empty="), "https",
       "/generic/a%20b/c?q=1&r=%2F&empty="},
      // Without a scheme the URL still goes out over TLS, not as libcurl's plain-HTTP guess.
      {"no scheme goes over TLS",
       "localhost:" + std::to_string(service().port("https")) + "/generic/plain?x=1", "https",
       "/generic/plain?x=1"},
      {"no scheme, a host name starting with http",
       "httpsvc.localhost:" + std::to_string(service().port("https")) + "/generic/h", "https",
       "/generic/h"},
      {"upper-case scheme",
       "HTTP://localhost:" + std::to_string(service().port("http")) + "/generic/upper", "http",
       "/generic/upper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    Outcome out;
    callGeneric(out, "GET", c.url);
    // Unscripted: the service's 404 comes back as the caller's answer.
    EXPECT_EQ(out.result, VQX_E_HTTP);
    EXPECT_EQ(out.status, 404);
    const vqxtest::RecordedRequest request = onlyRequest();
    // The listener's name tells whether the request came over TLS or plain HTTP, which the target
    // alone cannot show.
    EXPECT_EQ(request.listener, c.listener);
    // The target must match byte for byte: "%20" and "%2F" stay escaped and the empty parameter
    // stays in place.
    EXPECT_EQ(request.target, c.target);
  }
}

TEST_F(GenericCall, CallsOnSeveralThreadsStayApart) {
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 5;
  for (int t = 0; t < kThreads; ++t) {
    const std::string path = "/generic/thread/" + std::to_string(t);
    service().script(path, vqxtest::json(200, "{\"thread\":" + std::to_string(t) + "}"));
  }
  struct ThreadResult {
    int failures = 0;
  };
  // Sized before the threads start, so the elements never move. Each thread writes only to its own
  // element, and so no lock is needed.
  std::vector<ThreadResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads run. The
    // results are captured by reference, which holds because all threads are joined before the
    // vector goes away.
    threads.emplace_back([this, t, &results] {
      const std::string path = "/generic/thread/" + std::to_string(t);
      const std::string line = "X-Thread: " + std::to_string(t);
      const std::string body = "{\"from\":" + std::to_string(t) + "}";
      const std::string expected = "{\"thread\":" + std::to_string(t) + "}";
      for (int i = 0; i < kCallsPerThread; ++i) {
        // Declared inside the loop, so each call starts from the markers and its block is released
        // before the next call.
        Outcome out;
        callGeneric(out, "POST", url(path), {line.c_str()}, body.c_str());
        // The order of the conditions matters: the null check must come before the comparison with
        // expected, which reads the body as a C string.
        if (out.result != VQX_OK || out.status != 200 || !out.bodyWritten() ||
            out.body == nullptr || expected != out.body) {
          ++results[t].failures;
        }
      }
    });
  }
  // Joining comes first, because only then are the failure counts final and the recorded requests
  // complete.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t].failures, 0) << "thread " << t;

  // Each request carried its own thread's header, body and session id.
  const auto requests = service().requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kThreads * kCallsPerThread));
  std::set<std::string> sessionIds;
  for (const auto& request : requests) {
    // The header names the thread, and the other parts must agree with it: "2" requires the target
    // "/generic/thread/2" and the body {"from":2}. A mix of two calls fails whichever part was
    // swapped.
    const std::string thread = request.header("X-Thread");
    EXPECT_EQ(request.target, "/generic/thread/" + thread);
    EXPECT_EQ(request.body, "{\"from\":" + thread + "}");
    sessionIds.insert(request.header("x-tolm-session-id"));
  }
  // A set drops duplicates, so 20 ids for 20 requests means that no two calls shared one, not even
  // two calls of the same thread.
  EXPECT_EQ(sessionIds.size(), requests.size());
}

TEST_F(GenericCall, GoesThroughTheConfiguredProxy) {
  vqxtest::ProxyLab& lab = vqxtest::ProxyLab::get();
  ASSERT_TRUE(lab.ready()) << lab.error();
  service().script("/generic/proxied", vqxtest::json(200, "{\"via\":\"proxy\"}"));

  const ProxySettings accepted =
      lab.settings(vqxtest::kSquidBasic, PROXY_ENABLED | PROXY_AUTH_BASIC, vqxtest::kBasicUser,
                   vqxtest::kBasicPassword);
  ASSERT_EQ(setProxySettings(&accepted), VQX_OK);
  // The proxy's events are counted before the call, so that only those it causes are looked at
  // afterwards.
  const std::size_t before = lab.eventCount(vqxtest::kSquidBasic);
  {
    Outcome out;
    callGeneric(out, "GET", url("/generic/proxied"));
    EXPECT_EQ(out.result, VQX_OK);
    EXPECT_EQ(out.status, 200);
    ASSERT_TRUE(out.bodyWritten());
    EXPECT_STREQ(out.body, "{\"via\":\"proxy\"}");
  }
  const auto events = lab.eventsSince(vqxtest::kSquidBasic, before);
  // Must hold before back() is used. Only the last event is judged, so earlier ones from the same
  // call do not matter.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().method, "CONNECT");
  EXPECT_EQ(events.back().user, vqxtest::kBasicUser);
  EXPECT_EQ(onlyRequest().target, "/generic/proxied");

  // A proxy that refuses is no HTTP answer of the service: nothing written, nothing arrives.
  service().reset();
  const ProxySettings refused =
      lab.settings(vqxtest::kRefuseBasic, PROXY_ENABLED | PROXY_AUTH_BASIC, "u", "p");
  ASSERT_EQ(setProxySettings(&refused), VQX_OK);
  Outcome out;
  callGeneric(out, "GET", url("/generic/proxied"));
  EXPECT_EQ(out.result, VQX_E_TRANSFER);
  EXPECT_FALSE(out.statusWritten()) << out.status;
  EXPECT_FALSE(out.bodyWritten());
  EXPECT_TRUE(service().requests().empty());
  // Null ends the use of the proxy, which is otherwise kept for later calls, as genericRestCall
  // has no proxy argument of its own.
  EXPECT_EQ(setProxySettings(nullptr), VQX_OK);
}

TEST_F(GenericCall, VerifiesTheServerUnlessTheConfigurationSaysNot) {
  service().script("/generic/tls", vqxtest::json(200, "{}"));
  // Same path as the scripted one but another listener, whose certificate comes from a different
  // CA. The answer is found by its path, so one script serves this listener too.
  const std::string otherCa = service().url("https_other_ca") + "/generic/tls";
  {
    Outcome out;
    callGeneric(out, "GET", otherCa);
    EXPECT_EQ(out.result, VQX_E_TRANSFER);
    EXPECT_FALSE(out.statusWritten());
  }
  // The null first argument names no CA file, so the second call to the same URL cannot succeed
  // through a matching CA; the flag alone makes the difference.
  ASSERT_EQ(setConfiguration(nullptr, nullptr, nullptr, nullptr, CONFIG_NO_TLS_VERIFY), VQX_OK);
  Outcome out;
  callGeneric(out, "GET", otherCa);
  EXPECT_EQ(out.result, VQX_OK);
  EXPECT_EQ(out.status, 200);
}

}  // namespace
