// vqx-emulator as a client program's test double, all through the program: the ready file, the
// journal, the data file, and the rules of its control endpoint, seen through vqx and through
// the library.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "json_strings.h"
#include "system.h"
#include "tools_support.h"

namespace {

using namespace vqxtest;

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
    stop();
    for (const char* name : {"ready.json", "journal", "data.json", "context", "out.scenario"}) {
      std::remove(vqxcli::joinPath(folder_, name).c_str());
    }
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

  std::string folder_;
  vqxtest::RunningProgram program_;
  std::string stopped_;  // what it printed, once stopped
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
              (std::vector<Json::String>{"fault", "headers", "method", "path", "request_id",
                                         "status", "time"}))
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
         {alicePassword, std::string(kPassword), std::string(tokens->accessToken), stored}) {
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

}  // namespace
