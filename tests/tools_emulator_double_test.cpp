// vqx-emulator as a client program's test double, all through the program: the ready file, the
// journal, the data file, and the rules of its control endpoint, seen through vqx and through
// the library.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "json_strings.h"
#include "request_log.h"
#include "system.h"
#include "test_helpers.h"
#include "tools_support.h"
#include "transport/debug_trace.h"

namespace {

using namespace vqxtest;

std::string asciiLoweredCopy(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// vqx-emulator as a test double, all through the program: the ready file, the journal, the
// data file loaded and saved, and the fault rules of the control endpoint, seen through vqx
// and through the library. Stopped as a user stops it, so that its clean-up at stop is seen.
class EmulatorDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = vqxcli::makePrivateTemporaryFolder("vqx-emulator-double-");
    ASSERT_FALSE(folder_.empty()) << vqxcli::lastSystemError();
  }
  void TearDown() override {
    stopLibrary();
    stop();
    for (const char* name : {"ready.json", "journal", "data.json", "context", "out.scenario",
                             "root/mappings/file.json", "root/mappings/notes.txt"}) {
      std::remove(vqxcli::joinPath(folder_, name).c_str());
    }
    vqxcli::removeEmptyFolder(vqxcli::joinPath(folder_, "root/mappings"));
    vqxcli::removeEmptyFolder(vqxcli::joinPath(folder_, "root"));
    vqxcli::removeEmptyFolder(folder_);
  }

  // Starts the program and waits (bounded) for its ready file.
  Json::Value start(std::vector<std::string> args) {
    args.insert(args.begin(), VQX_EMULATOR_PATH);
    EXPECT_TRUE(program_.start(args, {{"VQX_EMULATOR_PASSWORD", kPassword}}));
    const std::string ready = vqxcli::joinPath(folder_, "ready.json");
    // The ready file is written before the start-up text ends.
    program_.waitForOutput("stop with", 20);
    std::ifstream file(ready, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_FALSE(text.str().empty()) << "no ready file; the program printed:\n"
                                     << program_.output();
    return text.str().empty() ? Json::Value() : parseJson(text.str());
  }
  // Its exit code, -1 when it had to be ended.
  int stop() {
    const vqxtest::ProgramResult result = program_.stop(10);
    stopped_ = result.out + result.err;
    return result.exitCode;
  }

  // The control endpoint of the ready file, with its token.
  struct Answer {
    int status = -1;
    std::string body;
  };
  void connectControl(const Json::Value& ready) {
    control_ = std::make_unique<httplib::Client>(plainString(ready["control_url"].asString()));
    control_->set_read_timeout(20, 0);
    auth_ = {{"Authorization", "Bearer " + plainString(ready["control_token"].asString())}};
  }
  Answer admin(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Result res = method == "GET" ? control_->Get(path.c_str(), auth_)
                          : method == "DELETE"
                              ? control_->Delete(path.c_str(), auth_)
                              : control_->Post(path.c_str(), auth_, body, "application/json");
    return res ? Answer{res->status, res->body} : Answer{};
  }
  // The library's generic call to the emulator: the HTTP status and body, or the status.
  struct CallResult {
    int status = 0;
    int httpStatus = 0;
    std::string body;
  };
  static CallResult call(const std::string& method, const std::string& url,
                         std::vector<const char*> headers = {}, const char* body = nullptr) {
    headers.push_back(nullptr);
    CallResult result;
    int32_t httpStatus = 0;
    char* answer = nullptr;
    result.status =
        genericRestCall(method.c_str(), url.c_str(), headers.data(), body, &httpStatus, &answer);
    result.httpStatus = httpStatus;
    if (answer != nullptr) result.body = answer;
    freeRestCallData(answer);
    return result;
  }
  // Starts the emulator with a control endpoint and the library configured for it.
  Json::Value startWithLibrary(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--ready-file", vqxcli::joinPath(folder_, "ready.json")});
    const Json::Value ready = start(args);
    if (!ready.isObject()) return ready;
    connectControl(ready);
    EXPECT_EQ(initZULRestClient(), VQX_OK);
    setConfiguration(ready["ca_file"].asString().c_str(), nullptr, nullptr, nullptr, 0);
    libraryStarted_ = true;
    url_ = plainString(ready["url"].asString());
    host_ = plainString(ready["host"].asString());
    caFile_ = plainString(ready["ca_file"].asString());
    return ready;
  }
  void stopLibrary() {
    if (!libraryStarted_) return;
    setConfiguration(nullptr, nullptr, nullptr, nullptr, 0);
    deinitZULRestClient();
    libraryStarted_ = false;
  }

  std::string folder_;
  vqxtest::RunningProgram program_;
  std::string stopped_;  // what it printed, once stopped
  std::unique_ptr<httplib::Client> control_;
  httplib::Headers auth_;
  bool libraryStarted_ = false;
  std::string url_;   // https://127.0.0.1:PORT
  std::string host_;  // the library's host argument
  std::string caFile_;
};

TEST_F(EmulatorDouble, ReadyFileJournalDataAndFaults) {
  const std::string alicePassword = "alice's own long password";
  const std::string dataFile = vqxcli::joinPath(folder_, "data.json");
  std::ofstream(dataFile) << R"({"users": [
      {"name": "alice@example.test", "password": ")"
                          << alicePassword << R"(", "capabilities": ["canEncrypt"]},
      {"name": "bob@example.test", "capabilities": []}],
    "documents": [{"doc_header": "D1", "owner": "alice@example.test",
                   "recipients": ["bob@example.test"], "edit_access": true,
                   "fek": "a2V5IGZyb20gdGhlIGRhdGEgZmlsZQ=="}]})";
  const std::string journal = vqxcli::joinPath(folder_, "journal");
  const Json::Value ready = start({"--ready-file", vqxcli::joinPath(folder_, "ready.json"),
                                   "--journal", journal, "--data", dataFile, "--save-data"});
  ASSERT_TRUE(ready.isObject());
  EXPECT_EQ(ready["pid"].asInt64(), program_.pid());
  EXPECT_EQ(ready["url"].asString(), "https://" + ready["host"].asString());
  EXPECT_EQ(vqxtest::plainString(ready["host"].asString()),
            "127.0.0.1:" + std::to_string(ready["port"].asInt()));
  EXPECT_EQ(ready["control_token"].asString().size(), 64u);
  EXPECT_EQ(ready["control_url"].asString().rfind("http://127.0.0.1:", 0), 0u);
  expectOnlyOwnerMayRead(vqxcli::joinPath(folder_, "ready.json"));
  expectOnlyOwnerMayRead(journal);
  const std::string host = vqxtest::plainString(ready["host"].asString());
  const std::string caFile = vqxtest::plainString(ready["ca_file"].asString());
  const std::map<std::string, std::string> env = {{"VQX_HOST", host},
                                                  {"VQX_CA_FILE", caFile},
                                                  {"VQX_CUSTOMER_ID", kCustomer},
                                                  {"VQX_DOMAIN_ID", kDomain}};
  auto vqx = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), VQX_TOOL_PATH);
    return run(args, env, 60, input);
  };

  // The data file's accounts and documents, through vqx: alice's own password, bob's the
  // common one, the key of D1 as the file gives it, bob's empty general capabilities.
  const std::string context = vqxcli::joinPath(folder_, "context");
  ASSERT_EQ(vqx({"--context", context, "sign-in", "--user", kUser, "--password-stdin"},
                alicePassword + "\n")
                .exitCode,
            0);
  const ProcessResult unlock = vqx({"--json", "--context", context, "unlock", "--doc-header", "D1",
                                    "--filename", "a", "--location", "b", "--show-key"});
  EXPECT_EQ(parseJson(unlock.out)["result"]["key"].asString(), "a2V5IGZyb20gdGhlIGRhdGEgZmlsZQ==")
      << unlock.out;
  EXPECT_TRUE(parseJson(unlock.out)["result"]["edit"].asBool());
  EXPECT_EQ(vqx({"--context", context, "register", "--doc-header", "D2", "--filename", "b",
                 "--location", "c"})
                .exitCode,
            0);
  const ProcessResult bob = vqx({"--json", "--context", vqxcli::joinPath(folder_, "context"),
                                 "sign-in", "--user", kColleague, "--password-stdin"},
                                std::string(kPassword) + "\n");
  ASSERT_EQ(bob.exitCode, 0) << bob.out;
  const Json::Value bobCaps =
      parseJson(vqx({"--json", "--context", context, "capabilities", "D1"}).out)["result"];
  EXPECT_FALSE(bobCaps["can_encrypt"].asBool());
  EXPECT_TRUE(bobCaps["documents"][0]["can_decrypt"].asBool());
  EXPECT_FALSE(bobCaps["documents"][0]["can_edit_access"].asBool());

  // The control endpoint: only with the token, and it refuses a rule it cannot apply.
  httplib::Client control(vqxtest::plainString(ready["control_url"].asString()));
  const httplib::Headers auth = {
      {"Authorization", "Bearer " + vqxtest::plainString(ready["control_token"].asString())}};
  auto post = [&](const std::string& rule) {
    auto res = control.Post("/faults", auth, rule, "application/json");
    return res ? res->status : -1;
  };
  auto anonymous =
      control.Post("/faults", R"({"path": "/r3_zul/status", "fault": "cut"})", "application/json");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(post(R"({"path": "/r3_zul/status", "fault": "teapot"})"), 400);
  EXPECT_EQ(post(R"({"path": "r3_zul/status", "fault": "cut"})"), 400);

  ASSERT_EQ(initZULRestClient(), VQX_OK);
  setConfiguration(caFile.c_str(), nullptr, nullptr, nullptr, 0);
  auto status = [&](RestErrorInfo& error) {
    error = RestErrorInfo{};
    return getQIXCloudRestAPIStatus(host.c_str(), &error);
  };
  RestErrorInfo error{};

  // 5xx: the next two answers, then the service again.
  ASSERT_EQ(post(R"({"path": "/r3_zul/status", "fault": "5xx", "count": 2, "status": 502})"), 201);
  EXPECT_EQ(status(error), VQX_E_HTTP);
  EXPECT_EQ(error.status, 502);
  const ProcessResult five = vqx({"--json", "status"});
  EXPECT_EQ(parseJson(five.out)["error"]["http_status"], 502) << five.out;
  EXPECT_EQ(status(error), VQX_OK) << error.message;

  // cut: half the announced answer, then the connection closed.
  ASSERT_EQ(post(R"({"path": "/r3_zul/status", "fault": "cut", "count": 2})"), 201);
  EXPECT_EQ(status(error), VQX_E_TRANSFER);
  EXPECT_EQ(error.status, 18) << error.message;
  const ProcessResult cut = vqx({"--json", "status"});
  EXPECT_EQ(parseJson(cut.out)["error"]["transfer_code"], 18) << cut.out;
  EXPECT_NE(parseJson(cut.out)["error"]["hint"].asString().find("before the whole answer"),
            std::string::npos);

  // 401 for a signed-in user's call, with vqx's hint to refresh.
  ASSERT_EQ(post(R"({"path": "/r3_zul/v1/zul/core/clientSettings", "fault": "401"})"), 201);
  const ProcessResult refused = vqx({"--json", "--context", context, "settings"});
  EXPECT_EQ(refused.exitCode, 3);
  EXPECT_EQ(parseJson(refused.out)["error"]["api_error"]["status"], 401) << refused.out;
  EXPECT_NE(parseJson(refused.out)["error"]["hint"].asString().find("refresh"), std::string::npos);
  EXPECT_EQ(vqx({"--context", context, "settings"}).exitCode, 0);

  // malformed: a 200 that is not the JSON it says it is, as the generic call hands it over.
  const std::string notJson = "{\"answer\": \"cut short";
  ASSERT_EQ(post(R"({"path": "/r3_zul/v2/any", "fault": "malformed", "count": 2})"), 201);
  const ProcessResult malformed = vqx({"--json", "call", "GET", "/r3_zul/v2/any"});
  EXPECT_EQ(vqxtest::plainString(parseJson(malformed.out)["result"]["body"].asString()), notJson)
      << malformed.out;
  const char* noHeaders[] = {nullptr};
  int32_t httpStatus = 0;
  char* body = nullptr;
  EXPECT_EQ(genericRestCall("GET", ("https://" + host + "/r3_zul/v2/any").c_str(), noHeaders,
                            nullptr, &httpStatus, &body),
            VQX_OK);
  EXPECT_EQ(httpStatus, 200);
  EXPECT_EQ(body != nullptr ? std::string(body) : std::string(), notJson);
  freeRestCallData(body);

  // slow: answered, but not before the delay.
  ASSERT_EQ(post(R"({"path": "/r3_zul/status", "fault": "slow", "delay_ms": 400})"), 201);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(status(error), VQX_OK) << error.message;
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));

  // What is left is listed, and DELETE clears it.
  ASSERT_EQ(post(R"({"path": "/r3_zul/status", "fault": "5xx", "count": 3})"), 201);
  auto listed = control.Get("/faults", auth);
  ASSERT_TRUE(listed);
  const Json::Value rules = parseJson(listed->body);
  ASSERT_EQ(rules.size(), 1u) << listed->body;  // the others are used up
  EXPECT_EQ(rules[0]["fault"], "5xx");
  EXPECT_EQ(rules[0]["count"], 3);
  auto cleared = control.Delete("/faults", auth);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 204);
  EXPECT_EQ(status(error), VQX_OK) << error.message;
  setConfiguration(nullptr, nullptr, nullptr, nullptr, 0);
  deinitZULRestClient();

  EXPECT_EQ(stop(), 0) << stopped_;
  EXPECT_FALSE(vqxcli::fileExists(vqxcli::joinPath(folder_, "ready.json")))
      << "ready file left behind";

  // The journal: one JSON object per request with the same members, the faults named, header
  // names but never a value: no password, no token, no refresh token blob.
  std::ifstream lines(journal);
  std::string line;
  std::map<std::string, int> faults;
  bool sawAuthorization = false;
  int count = 0;
  std::string stored;
  std::ifstream(context) >> stored;
  auto tokens = std::make_unique<AuthContext>();
  ASSERT_EQ(importAuthContext(stored.c_str(), tokens.get()), VQX_OK);
  while (std::getline(lines, line)) {
    ++count;
    const Json::Value entry = parseJson(line);
    EXPECT_EQ(entry.getMemberNames(),
              (std::vector<Json::String>{"answered_by", "fault", "headers", "method", "path",
                                         "request_id", "status", "time", "url"}))
        << line;
    EXPECT_TRUE(std::regex_match(entry["time"].asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << line;
    EXPECT_EQ(entry["path"].asString().find('?'), std::string::npos) << line;
    if (entry["fault"].isString()) ++faults[vqxtest::plainString(entry["fault"].asString())];
    for (const Json::Value& name : entry["headers"]) {
      sawAuthorization = sawAuthorization || name.asString() == "authorization";
    }
    for (const std::string& secret :
         {alicePassword, std::string(kPassword), std::string(tokens->accessToken),
          std::string(tokens->refreshTokenText), stored}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  EXPECT_GT(count, 15);
  EXPECT_TRUE(sawAuthorization);
  EXPECT_EQ(faults, (std::map<std::string, int>{
                        {"5xx", 2}, {"cut", 2}, {"401", 1}, {"malformed", 2}, {"slow", 1}}));

  // Saved at stop: the file's documents and the one registered since, owner-only.
  expectOnlyOwnerMayRead(dataFile);
  std::ifstream savedFile(dataFile);
  std::stringstream savedText;
  savedText << savedFile.rdbuf();
  const Json::Value saved = parseJson(savedText.str());
  std::vector<std::string> headers;
  for (const Json::Value& document : saved["documents"]) {
    headers.push_back(vqxtest::plainString(document["doc_header"].asString()));
  }
  EXPECT_EQ(headers, (std::vector<std::string>{"D1", "D2"}));
  EXPECT_EQ(saved["users"].size(), 2u);
}

// A scenario file puts its rules in force before the first request, without the token.
TEST_F(EmulatorDouble, ScenarioFileFailsTheFirstRequests) {
  const std::string scenario = vqxcli::joinPath(folder_, "out.scenario");
  std::ofstream(scenario) << R"([{"path": "/r3_zul/status", "fault": "5xx", "status": 500},
                                 {"path": "/r3_zul/status", "fault": "401"}])";
  const Json::Value ready =
      start({"--ready-file", vqxcli::joinPath(folder_, "ready.json"), "--faults", scenario});
  ASSERT_TRUE(ready.isObject());
  const std::map<std::string, std::string> env = {
      {"VQX_HOST", vqxtest::plainString(ready["host"].asString())},
      {"VQX_CA_FILE", vqxtest::plainString(ready["ca_file"].asString())}};
  const ProcessResult first = run({VQX_TOOL_PATH, "-w", "%{http_code}", "status"}, env);
  EXPECT_EQ(first.exitCode, 3);
  EXPECT_EQ(first.out.substr(first.out.size() - 3), "500") << first.out;

  ASSERT_EQ(initZULRestClient(), VQX_OK);
  setConfiguration(ready["ca_file"].asString().c_str(), nullptr, nullptr, nullptr, 0);
  RestErrorInfo error{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(ready["host"].asString().c_str(), &error), VQX_E_HTTP);
  EXPECT_EQ(error.status, 401);
  EXPECT_EQ(error.apiError.code, 4013);
  error = RestErrorInfo{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(ready["host"].asString().c_str(), &error), VQX_OK);
  setConfiguration(nullptr, nullptr, nullptr, nullptr, 0);
  deinitZULRestClient();
  EXPECT_EQ(stop(), 0) << stopped_;
  std::remove(scenario.c_str());

  // A rule the emulator cannot apply stops it before it listens.
  std::ofstream(scenario) << R"([{"path": "/r3_zul/status", "fault": "slow", "delay_ms": -1}])";
  const ProcessResult refused = run({VQX_EMULATOR_PATH, "--faults", scenario}, {}, 20);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("rule 0: \"delay_ms\""), std::string::npos) << refused.err;
  std::remove(scenario.c_str());
}

// Stubs in WireMock's form: each matcher kind and URL form, priority, precedence over the
// service's model (which answers what no stub does), the stubs of --root-dir, listing,
// removing and resetting; seen through the library and through vqx.
TEST_F(EmulatorDouble, StubsAnswerFirstAndTheModelTheRest) {
  const std::string mappings = vqxcli::joinPath(folder_, "root/mappings");
  ASSERT_TRUE(vqxcli::makeFolder(vqxcli::joinPath(folder_, "root")));
  ASSERT_TRUE(vqxcli::makeFolder(mappings));
  std::ofstream(vqxcli::joinPath(mappings, "file.json"))
      << R"({"request": {"method": "GET", "urlPath": "/from/file"},
             "response": {"status": 203, "body": "from the file"}})";
  std::ofstream(vqxcli::joinPath(mappings, "notes.txt")) << "not a stub, not read";
  ASSERT_TRUE(startWithLibrary({"--root-dir", vqxcli::joinPath(folder_, "root")}).isObject());

  const char* stubs[] = {
      R"({"request": {"method": "GET", "url": "/q?a=1"}, "response": {"status": 201, "body": "url"}})",
      R"({"request": {"urlPathPattern": "/items/[0-9]+", "queryParameters": {"sort": {"equalTo": "asc"}}},
          "response": {"status": 202, "body": "items", "headers": {"X-Stub": "yes"}}})",
      R"({"request": {"urlPattern": "/find\\?q=[a-z]+"}, "response": {"body": "found"}})",
      R"({"request": {"method": "POST", "urlPath": "/echo",
                      "headers": {"x-trace": {"matches": "t-[a-z]+"}},
                      "bodyPatterns": [{"equalToJson": {"a": [1, 2]}}, {"contains": "[1"}]},
          "response": {"status": 200, "jsonBody": {"ok": true}}})",
      R"({"request": {"urlPath": "/long", "bodyPatterns": [{"matches": "a*"}]},
          "response": {"body": "short enough"}})",
      R"({"request": {"urlPath": "/prio"}, "response": {"body": "first"}, "priority": 1})",
      R"({"request": {"urlPath": "/prio"}, "response": {"body": "later, but priority 5"}})",
      R"({"request": {"method": "GET", "urlPath": "/r3_zul/status"},
          "response": {"status": 503, "jsonBody": {"code": 5030, "status": 503, "message": "stubbed"}}})",
  };
  std::vector<std::string> ids;
  for (const char* stub : stubs) {
    const Answer added = admin("POST", "/__admin/mappings", stub);
    ASSERT_EQ(added.status, 201) << stub << "\n" << added.body;
    ids.push_back(plainString(parseJson(added.body)["id"].asString()));
  }

  const std::string longBody(vqxemu::kMaxPatternSubject + 1, 'a');
  struct Case {
    const char* method;
    const char* target;
    std::vector<const char*> headers;
    const char* body;
    int httpStatus;
    const char* answer;  // nullptr: the model's 404
  };
  const Case cases[] = {
      {"GET", "/q?a=1", {}, nullptr, 201, "url"},
      {"GET", "/q?a=2", {}, nullptr, 404, nullptr},
      {"GET", "/items/42?sort=asc", {}, nullptr, 202, "items"},
      {"GET", "/items/42?sort=desc", {}, nullptr, 404, nullptr},
      {"GET", "/items/x42?sort=asc", {}, nullptr, 404, nullptr},  // the whole path
      {"GET", "/find?q=abc", {}, nullptr, 200, "found"},
      {"GET", "/find?q=abc&more=1", {}, nullptr, 404, nullptr},  // the whole URL
      {"POST", "/echo", {"X-Trace: t-abc"}, "{ \"a\" : [1,2] }", 200, "{\"ok\":true}"},
      {"POST", "/echo", {"X-Trace: t-abc"}, "{\"a\": [2, 1]}", 404, nullptr},
      {"POST", "/echo", {"X-Trace: T-ABC"}, "{\"a\": [1, 2]}", 404, nullptr},
      {"PUT", "/echo", {"X-Trace: t-abc"}, "{\"a\": [1, 2]}", 404, nullptr},
      {"GET", "/prio", {}, nullptr, 200, "first"},
      {"POST", "/long", {}, "aaaa", 200, "short enough"},
      // Past the bound of a pattern's text (stubs.h) no pattern matches: no deep recursion.
      {"POST", "/long", {}, longBody.c_str(), 404, nullptr},
      {"GET", "/from/file", {}, nullptr, 203, "from the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const CallResult got = call(c.method, url_ + c.target, c.headers, c.body);
    EXPECT_EQ(got.httpStatus, c.httpStatus) << got.body;
    if (c.answer != nullptr) {
      EXPECT_EQ(got.body, c.answer);
    } else {
      EXPECT_NE(got.body.find("no such resource"), std::string::npos) << got.body;
    }
  }

  // A stub on a path of the model answers before it, through the library's own export and
  // through vqx; removed, the model answers again.
  RestErrorInfo error{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(host_.c_str(), &error), VQX_E_HTTP);
  EXPECT_EQ(error.status, 503);
  EXPECT_STREQ(error.apiError.message, "stubbed");
  const ProcessResult viaVqx =
      run({VQX_TOOL_PATH, "--json", "--host", host_, "--ca-file", caFile_, "status"}, {});
  EXPECT_EQ(viaVqx.exitCode, 3) << viaVqx.out << viaVqx.err;
  EXPECT_EQ(parseJson(viaVqx.out)["error"]["http_status"], 503) << viaVqx.out;
  EXPECT_EQ(admin("DELETE", "/__admin/mappings/" + ids.back()).status, 200);
  EXPECT_EQ(admin("DELETE", "/__admin/mappings/" + ids.back()).status, 404);
  error = RestErrorInfo{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(host_.c_str(), &error), VQX_OK) << error.message;

  // Listed newest first, with their ids; a reset leaves the stubs of the folder only.
  const Json::Value listed = parseJson(admin("GET", "/__admin/mappings").body);
  ASSERT_EQ(listed["mappings"].size(), ids.size());  // all posted but one, and the file's
  EXPECT_EQ(listed["meta"]["total"].asUInt(), ids.size());
  EXPECT_EQ(plainString(listed["mappings"][0]["id"].asString()), ids[ids.size() - 2]);
  EXPECT_EQ(admin("POST", "/__admin/reset").status, 200);
  const Json::Value afterReset = parseJson(admin("GET", "/__admin/mappings").body);
  ASSERT_EQ(afterReset["mappings"].size(), 1u);
  EXPECT_EQ(afterReset["mappings"][0]["request"]["urlPath"], "/from/file");
  EXPECT_EQ(call("GET", url_ + "/prio").httpStatus, 404);
  EXPECT_EQ(call("GET", url_ + "/from/file").httpStatus, 203);
}

// A stub or fault rule that could never match is refused with 400, naming its field; so is
// a stub file at start, which stops the emulator before it listens.
TEST_F(EmulatorDouble, RefusesWhatCouldNeverMatchNamingTheField) {
  ASSERT_TRUE(startWithLibrary().isObject());
  struct Case {
    const char* path;
    const char* body;
    const char* named;
  };
  const Case cases[] = {
      {"/__admin/mappings", R"({"request": {"url": "r3_zul/status"}})", "request.url"},
      {"/__admin/mappings", R"({"request": {"urlPath": "/a?b=1"}})", "request.urlPath"},
      {"/__admin/mappings", R"({"request": {"urlPattern": "/a[("}})", "request.urlPattern"},
      {"/__admin/mappings", R"({"request": {"url": "/a", "urlPath": "/a"}})", "request.urlPath"},
      {"/__admin/mappings", R"({"request": {"headers": {"X": {"like": "a"}}}})",
       "request.headers.X: like"},
      {"/__admin/mappings", R"({"request": {"queryParameters": {"q": {"matches": "("}}}})",
       "request.queryParameters.q: matches"},
      {"/__admin/mappings", R"({"request": {"bodyPatterns": [{"equalTo": "a", "contains": "b"}]}})",
       "request.bodyPatterns[0]"},
      {"/__admin/mappings", R"({"request": {"bodyFileName": "a.json"}})", "request.bodyFileName"},
      {"/__admin/mappings", R"({"response": {"fault": "TEAPOT"}})", "response.fault"},
      {"/__admin/mappings", R"({"response": {"status": 700}})", "response.status"},
      {"/__admin/mappings", R"({"response": {"headers": {"X": "a\r\nY: b"}}})",
       "response.headers.X"},
      {"/__admin/mappings", R"({"response": {"body": "a", "jsonBody": {}}})", "response.jsonBody"},
      {"/__admin/mappings", R"({"priority": 0})", "priority"},
      {"/__admin/requests/count", R"({"urlPathPattern": "("})", "urlPathPattern"},
      {"/faults", R"({"path": "/auth/v1/*", "fault": "5xx"})", "\"path\""},
      {"/faults", R"({"path": "/r3_zul/status?a=1", "fault": "5xx"})", "\"path\""},
      {"/faults", R"({"path": "/r3_zul/status", "fault": "5xx", "count": "often"})", "\"count\""},
      {"/faults", R"({"path": "/r3_zul/status", "fault": "5xx", "method": "GET"})", "\"method\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer refused = admin("POST", c.path, c.body);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(plainString(parseJson(refused.body)["error"].asString()).find(c.named),
              std::string::npos)
        << refused.body;
  }
  EXPECT_EQ(parseJson(admin("GET", "/__admin/mappings").body)["mappings"].size(), 0u);
  stopLibrary();
  EXPECT_EQ(stop(), 0) << stopped_;

  const std::string mappings = vqxcli::joinPath(folder_, "root/mappings");
  ASSERT_TRUE(vqxcli::makeFolder(vqxcli::joinPath(folder_, "root")));
  ASSERT_TRUE(vqxcli::makeFolder(mappings));
  std::ofstream(vqxcli::joinPath(mappings, "file.json"))
      << R"({"mappings": [{"request": {"urlPath": "/a"}}, {"request": {"urlPath": "b"}}]})";
  const ProcessResult refused =
      run({VQX_EMULATOR_PATH, "--root-dir", vqxcli::joinPath(folder_, "root")}, {}, 20);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("file.json mappings[1]: request.urlPath"), std::string::npos)
      << refused.err;
}

// The fault rules for every path and for ever, and the stubs' faults, each an answer the
// library cannot take for one: its own libcurl code, never a success.
TEST_F(EmulatorDouble, FaultsForEveryPathAndOfTheConnection) {
  ASSERT_TRUE(startWithLibrary().isObject());
  ASSERT_EQ(admin("POST", "/faults", R"({"path": "*", "fault": "5xx", "count": "always"})").status,
            201);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call("GET", url_ + "/any/path/" + std::to_string(i)).httpStatus, 503);
    RestErrorInfo error{};
    EXPECT_EQ(getQIXCloudRestAPIStatus(host_.c_str(), &error), VQX_E_HTTP);
    EXPECT_EQ(error.status, 503);
  }
  const Json::Value rules = parseJson(admin("GET", "/faults").body);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["count"], "always");
  EXPECT_EQ(rules[0]["path"], "*");
  EXPECT_EQ(admin("DELETE", "/faults").status, 204);

  // A cut rule cuts a stub's answer too.
  ASSERT_EQ(admin("POST", "/__admin/mappings",
                  R"({"request": {"urlPath": "/r3_zul/status"}, "response": {"body": "whole"}})")
                .status,
            201);
  ASSERT_EQ(admin("POST", "/faults", R"({"path": "/r3_zul/status", "fault": "cut"})").status, 201);
  RestErrorInfo cutError{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(host_.c_str(), &cutError), VQX_E_TRANSFER);
  EXPECT_EQ(cutError.status, 18) << cutError.message;
  EXPECT_EQ(admin("DELETE", "/__admin/mappings").status, 200);

  struct Case {
    const char* fault;
    int transferCode;  // libcurl's, in the error record
  };
  const Case cases[] = {
      {"CONNECTION_RESET_BY_PEER", 56},  // "Connection reset by peer"
      {"EMPTY_RESPONSE", 52},            // "Empty reply from server"
      {"RANDOM_DATA_THEN_CLOSE", 56},    // bytes that are no TLS record
      {"MALFORMED_RESPONSE_CHUNK", 56},  // "Illegal or missing hexadecimal sequence"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string stub = std::string(R"({"request": {"urlPath": "/r3_zul/status"},
                                             "response": {"fault": ")") +
                             c.fault + "\"}}";
    const Answer added = admin("POST", "/__admin/mappings", stub);
#if defined(_WIN32)
    // The Windows build cannot find the connection's socket (system.h): it refuses the faults
    // that end a connection, and says so.
    if (std::string(c.fault) != "MALFORMED_RESPONSE_CHUNK") {
      EXPECT_EQ(added.status, 400) << added.body;
      EXPECT_NE(added.body.find("not available in this build"), std::string::npos) << added.body;
      continue;
    }
#endif
    ASSERT_EQ(added.status, 201) << added.body;
    RestErrorInfo error{};
    EXPECT_EQ(getQIXCloudRestAPIStatus(host_.c_str(), &error), VQX_E_TRANSFER);
    EXPECT_EQ(error.status, c.transferCode) << error.message;
    const CallResult generic = call("GET", url_ + "/r3_zul/status");
    EXPECT_NE(generic.status, VQX_OK);
    EXPECT_EQ(admin("DELETE", "/__admin/mappings").status, 200);
  }
  RestErrorInfo error{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(host_.c_str(), &error), VQX_OK) << error.message;
}

// What the emulator saw, through its API: every request with its URL, headers, body and what
// answered; counted by a pattern, which sees the request unmasked; cleared. No secret the
// emulator saw is in the API's text or in the journal file.
TEST_F(EmulatorDouble, RequestLogCountsAndMasksEverySecret) {
  const std::string journal = vqxcli::joinPath(folder_, "journal");
  const Json::Value ready = startWithLibrary({"--journal", journal});
  ASSERT_TRUE(ready.isObject());
  ASSERT_EQ(admin("POST", "/__admin/mappings",
                  R"({"request": {"urlPath": "/stubbed"}, "response": {"body": "s"}})")
                .status,
            201);

  auto context = std::make_unique<AuthContext>();
  setText(context->user, kUser);
  setText(context->password, kPassword);
  RestErrorInfo error{};
  ASSERT_EQ(authenticate(host_.c_str(), kCustomer, kDomain, nullptr, context.get(), &error), VQX_OK)
      << error.message;
  const std::string firstAccess = context->accessToken;
  ASSERT_EQ(refreshToken(host_.c_str(), kCustomer, kDomain, nullptr, context.get(), &error), VQX_OK)
      << error.message;
  const std::string apiKey = "api-key-value-1234";
  const std::string cookie = "session-cookie-value-5678";
  const std::string bodyPassword = "password-in-a-body-9012";
  const std::string queryToken = "token-in-a-query-3456";
  const std::string apiKeyHeader = "X-Api-Key: " + apiKey;
  const std::string cookieHeader = "Cookie: s=" + cookie;
  const std::string body = "{\"user\": \"u\", \"nested\": {\"new_password\": \"" + bodyPassword +
                           "\"}, \"list\": [{\"secret\": 7}]}";
  EXPECT_EQ(call("POST", url_ + "/stubbed?access_token=" + queryToken + "&page=2",
                 {apiKeyHeader.c_str(), cookieHeader.c_str()}, body.c_str())
                .httpStatus,
            200);
  const std::string formPassword = "form-password-7890";
  const std::string form = "user=u&password=" + formPassword;
  EXPECT_EQ(call("POST", url_ + "/stubbed", {}, form.c_str()).httpStatus, 200);

  const Answer log = admin("GET", "/__admin/requests");
  ASSERT_EQ(log.status, 200);
  const Json::Value requests = parseJson(log.body)["requests"];
  ASSERT_EQ(requests.size(), 4u) << log.body;
  // Newest first: the form, the generic call, the refresh, the sign-in.
  EXPECT_EQ(requests[3]["method"], "POST");
  EXPECT_EQ(requests[3]["answeredBy"], "model");
  EXPECT_EQ(requests[3]["status"], 200);
  EXPECT_EQ(requests[1]["answeredBy"].asString().rfind("stub ", 0), 0u);
  EXPECT_EQ(requests[1]["url"], "/stubbed?access_token=********&page=2");
  EXPECT_EQ(requests[1]["headers"]["X-Api-Key"], "********");
  EXPECT_EQ(requests[1]["headers"]["Cookie"], "********");
  EXPECT_EQ(requests[1]["headers"]["x-tolm-session-id"].isString() ||
                requests[1]["headers"]["X-Tolm-Session-Id"].isString(),
            true)
      << log.body;
  const Json::Value maskedBody = parseJson(plainString(requests[1]["body"].asString()));
  EXPECT_EQ(maskedBody["user"], "u");
  EXPECT_EQ(maskedBody["nested"]["new_password"], "********");
  EXPECT_EQ(maskedBody["list"][0]["secret"], "********");
  EXPECT_EQ(requests[0]["body"], "user=u&password=********");
  EXPECT_TRUE(std::regex_match(plainString(requests[0]["loggedDate"].asString()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  // The matchers of a count see what was sent, secrets included.
  struct Count {
    std::string pattern;
    int count;
  };
  const Count counts[] = {
      {R"({"method": "POST", "urlPath": "/auth/v1/authentication"})", 2},
      {R"({"urlPath": "/auth/v1/authentication", "queryParameters": {"refresh_token": {"matches": ".+"}}})",
       1},
      {R"({"headers": {"Authorization": {"equalTo": ")" + firstAccess + R"("}}})", 1},
      {R"({"bodyPatterns": [{"contains": ")" + formPassword + R"("}]})", 1},
      {R"({"headers": {"x-api-key": {"equalTo": ")" + apiKey + R"("}}})", 1},
      {R"({"method": "DELETE"})", 0},
      {"{}", 4},
  };
  for (const Count& c : counts) {
    SCOPED_TRACE(c.pattern);
    const Answer counted = admin("POST", "/__admin/requests/count", c.pattern);
    EXPECT_EQ(counted.status, 200) << counted.body;
    EXPECT_EQ(parseJson(counted.body)["count"], c.count) << counted.body;
  }

  stopLibrary();
  EXPECT_EQ(admin("DELETE", "/__admin/requests").status, 200);
  EXPECT_EQ(parseJson(admin("POST", "/__admin/requests/count", "{}").body)["count"], 0);
  EXPECT_EQ(stop(), 0) << stopped_;

  const std::string journalText = vqxtest::readTextFile(journal);
  EXPECT_NE(journalText.find("access_token=********"), std::string::npos) << journalText;
  EXPECT_NE(journalText.find("refresh_token=********"), std::string::npos) << journalText;
  for (const std::string& secret :
       {std::string(kPassword), firstAccess, std::string(context->accessToken),
        std::string(context->refreshTokenText), apiKey, cookie, bodyPassword, queryToken,
        formPassword}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(journalText.find(secret), std::string::npos) << secret;
  }
}

// The raw TLS listener: the same answers, each running to the end of its connection, which
// ends with no close_notify; with a cut rule the answer stops half way, the same way. Seen
// by an OpenSSL client of the test's own and through the library.
TEST_F(EmulatorDouble, AnswersToTheEndWithoutCloseNotify) {
  const Json::Value ready = startWithLibrary();
  ASSERT_TRUE(ready.isObject());
  ASSERT_TRUE(ready["no_close_notify_host"].isString()) << ready.toStyledString();
  const std::string rawHost = plainString(ready["no_close_notify_host"].asString());
  const std::string whole = R"({"service":"vqx-emulator","status":"UP"})";

  // What arrives, and how the connection ended: SSL_ERROR_ZERO_RETURN is a close_notify.
  auto fetch = [&](std::string* text) {
    const int fd = vqxcli::connectWithin("127.0.0.1", rawHost.substr(rawHost.rfind(':') + 1), 10);
    if (fd < 0) return -1;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context, caFile_.c_str(), nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    int end = -1;
    const std::string request = "GET /r3_zul/status HTTP/1.1\r\nHost: x\r\n\r\n";
    if (SSL_connect(ssl) == 1 &&
        SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char buffer[4096];
      for (int reads = 0; reads < 1000; ++reads) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) {
          end = SSL_get_error(ssl, n);
          break;
        }
        text->append(buffer, static_cast<size_t>(n));
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    vqxcli::closeSocket(fd);
    return end;
  };
  std::string text;
  const int end = fetch(&text);
  EXPECT_NE(end, SSL_ERROR_ZERO_RETURN) << "a close_notify came";
  EXPECT_TRUE(end == SSL_ERROR_SYSCALL || end == SSL_ERROR_SSL) << end;
  EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
  EXPECT_EQ(asciiLoweredCopy(text).find("content-length"), std::string::npos) << text;
  EXPECT_EQ(asciiLoweredCopy(text).find("transfer-encoding"), std::string::npos) << text;
  ASSERT_GE(text.size(), whole.size());
  EXPECT_EQ(text.substr(text.size() - whole.size()), whole) << text;

  // A body that ends with the connection and no close_notify cannot be told from a cut one:
  // the library never calls it a success.
  const CallResult got = call("GET", "https://" + rawHost + "/r3_zul/status");
  EXPECT_EQ(got.status, VQX_E_TRANSFER);
  EXPECT_EQ(got.body, "");

  // A cut rule: half of the body, then the same end.
  ASSERT_EQ(admin("POST", "/faults", R"({"path": "/r3_zul/status", "fault": "cut"})").status, 201);
  text.clear();
  EXPECT_NE(fetch(&text), SSL_ERROR_ZERO_RETURN);
  EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), whole.substr(0, whole.size() / 2)) << text;
  ASSERT_EQ(admin("POST", "/faults", R"({"path": "/r3_zul/status", "fault": "cut"})").status, 201);
  EXPECT_EQ(call("GET", "https://" + rawHost + "/r3_zul/status").status, VQX_E_TRANSFER);
  const Json::Value log = parseJson(admin("GET", "/__admin/requests").body)["requests"];
  ASSERT_GE(log.size(), 1u);
  EXPECT_NE(plainString(log[0]["answeredBy"].asString()).find("no close_notify, cut"),
            std::string::npos)
      << log[0].toStyledString();
}

// The emulator masks by the same words as the library's trace: the list in the library's
// source is the emulator's, and every word of it masks a header in the trace as in the log.
TEST(SecretNames, TheEmulatorMasksWhatTheLibrarysTraceMasks) {
  const std::string source = vqxtest::readTextFile(std::string(VQX_TEST_SERVERS_DIR) +
                                                   "/../../src/transport/debug_trace.cpp");
  ASSERT_FALSE(source.empty()) << "the library's trace source was not found";
  std::smatch list;
  ASSERT_TRUE(
      std::regex_search(source, list, std::regex(R"(kSecretNameWords\[\]\s*=\s*\{([^}]*)\})")))
      << "no kSecretNameWords in the library's trace";
  std::vector<std::string> library;
  const std::string words = list[1].str();
  const std::regex quoted("\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(words.begin(), words.end(), quoted);
       it != std::sregex_iterator(); ++it) {
    library.push_back((*it)[1].str());
  }
  std::vector<std::string> emulator(std::begin(vqxemu::kSecretNameWords),
                                    std::end(vqxemu::kSecretNameWords));
  std::sort(library.begin(), library.end());
  std::sort(emulator.begin(), emulator.end());
  EXPECT_EQ(library, emulator);
  for (const std::string& word : emulator) {
    const std::string name = "X-My-" + word + "-Name";
    EXPECT_TRUE(vqxemu::isSecretName(name)) << name;
    EXPECT_EQ(vqx::maskTraceText(name + ": value\r\n").find("value"), std::string::npos) << name;
  }
  EXPECT_FALSE(vqxemu::isSecretName("x-tolm-session-id"));
  EXPECT_NE(vqx::maskTraceText("x-tolm-session-id: value\r\n").find("value"), std::string::npos);
}

}  // namespace
