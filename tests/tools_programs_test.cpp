// The vqx program as a user runs it against the emulator (in this process): exit codes, help,
// the context file, the password prompt, proxies, the error record, `--json`, the hints,
// `--write-out` and `vqx demo`.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <curl/curlver.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "certificates.h"
#include "emulator.h"
#include "json_strings.h"
#include "proxy_lab.h"
#include "system.h"
#include "test_helpers.h"
#include "tools_support.h"

namespace {

using namespace vqxtest;

// The emulator lives in this process while vqx runs as a child. A test can therefore change the
// service's clock, faults, stubs and request log directly, and has to put back what it changed,
// because the tests of the suite share one instance.
class Programs : public ::testing::Test {
 public:
  // Emulator and folder serve the whole suite. The folder holds files with tokens, hence one made
  // private to this user.
  static void SetUpTestSuite() {
    vqxemu::EmulatorOptions options;
    // The only account. kColleague appears later as a recipient and needs no account for that.
    options.users = {{kUser, kPassword}};
    // The service's clock, which a test may set back to issue tokens that are already stale.
    options.service.clock = [] {
      return static_cast<int64_t>(std::time(nullptr)) + clockOffset_.load();
    };
    emulator_ = new vqxemu::Emulator(options);
    std::string problem;
    ASSERT_TRUE(emulator_->start(&problem)) << problem;
    folder_ = vqxcli::makePrivateTemporaryFolder("vqx-tools-test-");
    ASSERT_FALSE(folder_.empty()) << vqxcli::lastSystemError();
  }
  // Removes "context", which the sign-in test leaves behind; the other tests delete their own
  // files. The folder has to be empty for removeEmptyFolder.
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
    std::remove((vqxcli::joinPath(folder_, "context")).c_str());
    vqxcli::removeEmptyFolder(folder_);
  }

 protected:
  static std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    extra.emplace("VQX_HOST", emulator_->host());
    extra.emplace("VQX_CA_FILE", emulator_->caFile());
    extra.emplace("VQX_CUSTOMER_ID", kCustomer);
    extra.emplace("VQX_DOMAIN_ID", kDomain);
    return extra;
  }
  // Puts the program's path in front of the arguments. The environment is used as given, so a
  // caller that passes {} has not set the emulator's host, CA file or ids.
  static ProcessResult vqx(std::vector<std::string> args,
                           const std::map<std::string, std::string>& environment) {
    args.insert(args.begin(), VQX_TOOL_PATH);
    return run(args, environment);
  }

  static vqxemu::Emulator* emulator_;
  static std::string folder_;
  // Seconds added to the service's clock. Atomic, because the emulator answers on another thread
  // while the test waits for vqx.
  static std::atomic<int64_t> clockOffset_;
};

vqxemu::Emulator* Programs::emulator_ = nullptr;
std::string Programs::folder_;
std::atomic<int64_t> Programs::clockOffset_{0};

// The exit code tells success, an HTTP error, a transfer failure and invalid arguments apart.
TEST_F(Programs, ExitCodesTellTheOutcomesApart) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> extraEnv;
    int exitCode;
    const char* inOutput;  // expected in stdout + stderr
  };
  // A loopback port nobody is expected to listen on, so a connection is refused at once instead of
  // running into a timeout.
  const std::string closed = "127.0.0.1:1";
  // A case passes only with both the code and its text, so a command that ends with 2 for some
  // other reason is noticed. PATCH stands here twice, once for the status name and once for the
  // words the user reads.
  std::vector<Case> cases = {
      {"service answers", {"status"}, {}, 0, "answers"},
      {"nobody listens", {"--host", closed, "status"}, {}, 4, "Couldn't connect"},
      {"CA file that is no CA",
       {"--ca-file", vqxtest::nullDevice(), "status"},
       {},
       4,
       "transfer code"},
      {"wrong password", {"sign-in", "--user", kUser}, {{"VQX_PASSWORD", "wrong"}}, 3, "4011"},
      {"no password and no terminal", {"sign-in", "--user", kUser}, {}, 2, "VQX_PASSWORD"},
      {"empty stored context", {"import", vqxtest::nullDevice()}, {}, 2, "empty"},
      {"settings without a signed-in user", {"settings"}, {}, 2, "--context"},
      {"token refused by the service", {"settings"}, {{"VQX_AUTHORIZATION", "x.y.z"}}, 3, "401"},
      {"e-mail switch without a version", {"settings", "--email"}, {}, 2, "requires"},
      {"decoding", {"decode-url", "a%20b%2Fc"}, {}, 0, "a b/c"},
      {"generic call to nobody", {"call", "GET", "http://127.0.0.1:1/"}, {}, 4, "no HTTP answer"},
      {"generic call with an unknown method",
       {"call", "PATCH", "http://127.0.0.1:1/"},
       {},
       2,
       "VQX_E_INVALID_ARG"},
      {"unknown option", {"--no-such-option", "status"}, {}, 2, "no-such-option"},
      {"no subcommand", {}, {}, 2, "subcommand"},
      {"unknown subcommand", {"frobnicate"}, {}, 2, "unknown subcommand \"frobnicate\""},
      {"unknown method named", {"call", "PATCH", "/x"}, {}, 2, "unknown method PATCH"},
      {"proxy without a port", {"--proxy-host", "127.0.0.1", "status"}, {}, 2, "--proxy-port N"},
      {"write-out variable vqx has not", {"-w", "%{nope}", "status"}, {}, 2, "%{nope}"},
      // The emulator answers directly; a proxy nobody listens on must break the request.
      {"proxy options reach the library",
       {"--proxy-host", "127.0.0.1", "--proxy-port", "1", "status"},
       {},
       4,
       "transfer code: 7"},
      {"proxy password neither in the environment nor from a terminal",
       {"--proxy-host", "127.0.0.1", "--proxy-port", "1", "--proxy-auth", "basic", "--proxy-user",
        "u", "status"},
       {},
       2,
       "VQX_PROXY_PASSWORD"},
      {"proxy port out of range",
       {"--proxy-host", "127.0.0.1", "--proxy-port", "0", "status"},
       {},
       2,
       "proxy-port"},
  };
#ifndef _WIN32
  // The system's trust and proxy from the environment, as the Linux build reads them.
  const std::string noCa = vqxcli::joinPath(folder_, "no-such-ca.pem");
  // OpenSSL takes SSL_CERT_FILE as its default CA file, so pointing it at the emulator's CA makes
  // the system trust this service.
  cases.push_back({"system trust without a CA file",
                   {"--ca-file", noCa, "--system-trust", "status"},
                   {{"SSL_CERT_FILE", emulator_->caFile()}},
                   0,
                   "answers"});
  // The counterpart of the case above, with the same environment but without the option. Code 77
  // is libcurl's for a CA file it cannot read.
  cases.push_back({"no system trust without the option",
                   {"--ca-file", noCa, "status"},
                   {{"SSL_CERT_FILE", emulator_->caFile()}},
                   4,
                   "transfer code: 77"});
  // The variable names a proxy that is not there, so the failure to connect, code 7, proves that
  // the variable was used.
  cases.push_back({"system proxy reaches the library",
                   {"--system-proxy", "status"},
                   {{"https_proxy", "http://127.0.0.1:1"}},
                   4,
                   "transfer code: 7"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = vqx(c.args, env(c.extraEnv));
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    // The two streams are searched together, since a result goes to one and an error to the other.
    EXPECT_NE((result.out + result.err).find(c.inOutput), std::string::npos)
        << result.out << result.err;
  }
}

TEST_F(Programs, EverySubcommandHasHelp) {
  // Kept by hand: a new subcommand has to be added here. CompletionScriptsKnowEverySubcommand
  // reads its list from the help text instead.
  std::vector<std::string> subcommands = {"status", "demo"};
  subcommands.insert(subcommands.end(), {"sign-in", "refresh", "import"});
  subcommands.insert(subcommands.end(), {"settings", "version"});
  subcommands.insert(subcommands.end(), {"register", "unlock", "capabilities"});
  subcommands.push_back("call");
  subcommands.push_back("decode-url");
  // Run without the emulator's settings, as help must work before anything is configured.
  const ProcessResult top = vqx({"--help"}, {});
  EXPECT_EQ(top.exitCode, 0);
  for (const std::string& sub : subcommands) {
    SCOPED_TRACE(sub);
    EXPECT_NE(top.out.find(sub), std::string::npos) << top.out;
    const ProcessResult help = vqx({sub, "--help"}, {});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find(sub), std::string::npos) << help.out;
  }
}

// sign-in keeps the context in a file only its owner reads, never prints the password or a
// token, and the other commands work from that file.
TEST_F(Programs, SignInKeepsTheContextPrivateAndOutOfTheOutput) {
  // The other steps of this test read this file, and the suite's teardown removes it.
  const std::string contextFile = vqxcli::joinPath(folder_, "context");
  // The password travels in the environment, so it is not among the arguments. With --json in use,
  // the report can be parsed below.
  const ProcessResult signIn = vqx({"--json", "--context", contextFile, "sign-in", "--user", kUser},
                                   env({{"VQX_PASSWORD", kPassword}}));
  ASSERT_EQ(signIn.exitCode, 0) << signIn.err;
  const Json::Value report = parseJson(signIn.out);
  EXPECT_TRUE(report["ok"].asBool());
  EXPECT_EQ(vqxtest::plainString(report["result"]["user_id"].asString()), emulator_->userId(kUser));

  expectOnlyOwnerMayRead(contextFile);
  std::string blob;
  // Closed before refresh below replaces the file: Windows refuses to replace an open file.
  std::getline(std::ifstream(contextFile), blob);
  auto context = std::make_unique<AuthContext>();
  // The file's single line is the library's own stored form, so the library can import it without
  // vqx.
  ASSERT_EQ(importAuthContext(blob.c_str(), context.get()), VQX_OK);
  // The secrets are taken from the stored context itself, so the search looks for the very values
  // this sign-in received.
  for (const std::string& secret : {std::string(kPassword), std::string(context->accessToken),
                                    std::string(context->refreshTokenText), blob}) {
    EXPECT_EQ((signIn.out + signIn.err).find(secret), std::string::npos);
  }

  // Shared by register and unlock, because the unlock has to name the document just registered.
  const std::vector<std::string> document = {"--doc-header", "cli-document", "--filename",
                                             "a.txt",        "--location",   "/tmp"};
  // --edit-access records the intent at registration; the later steps use the same context file in
  // place of a password.
  std::vector<std::string> registerArgs = {"--context", contextFile, "register", "--edit-access"};
  registerArgs.insert(registerArgs.end(), document.begin(), document.end());
  EXPECT_EQ(vqx(registerArgs, env()).exitCode, 0);
  std::vector<std::string> unlockArgs = {"--json", "--context", contextFile, "unlock"};
  unlockArgs.insert(unlockArgs.end(), document.begin(), document.end());
  const ProcessResult unlock = vqx(unlockArgs, env());
  ASSERT_EQ(unlock.exitCode, 0) << unlock.err;
  const Json::Value unlocked = parseJson(unlock.out)["result"];
  EXPECT_TRUE(unlocked["edit"].asBool());
  // The document key is shown only on request; its length always.
  EXPECT_FALSE(unlocked.isMember("key"));
  EXPECT_EQ(unlocked["key_length"].asInt(), 44);
  // The same command with one more option, so the key's appearance is due to that option alone.
  unlockArgs.push_back("--show-key");
  const Json::Value shown = parseJson(vqx(unlockArgs, env()).out)["result"];
  EXPECT_EQ(shown["key"].asString().size(), 44u);
  EXPECT_EQ(shown["key_length"].asInt(), 44);

  // The debug level reaches the library: a libcurl trace, with the token masked.
  const ProcessResult traced = vqx({"--debug", "7", "--context", contextFile, "version"}, env());
  EXPECT_EQ(traced.exitCode, 0) << traced.err;
  EXPECT_NE(traced.err.find("GET /auth/v1/clientDetails"), std::string::npos) << traced.err;
  // A second traced call, because the trace must contain an Authorization header before the
  // absence of the token in it means anything.
  const ProcessResult tracedAuth =
      vqx({"--debug", "7", "--context", contextFile, "capabilities", "some-document"}, env());
  EXPECT_EQ(tracedAuth.exitCode, 0) << tracedAuth.err;
  EXPECT_NE(tracedAuth.err.find("Authorization"), std::string::npos) << tracedAuth.err;
  EXPECT_EQ(tracedAuth.err.find(context->accessToken), std::string::npos);

  // Refresh writes the renewed context over the file it read, so the next command needs no other
  // argument.
  const ProcessResult refreshed = vqx({"--context", contextFile, "refresh"}, env());
  ASSERT_EQ(refreshed.exitCode, 0) << refreshed.err;
  std::ifstream again(contextFile);
  std::string renewed;
  std::getline(again, renewed);
  EXPECT_NE(renewed, blob);
  auto after = std::make_unique<AuthContext>();
  ASSERT_EQ(importAuthContext(renewed.c_str(), after.get()), VQX_OK);
  // A changed blob alone could come from new times; this shows that the access token inside was
  // replaced too.
  EXPECT_STRNE(after->accessToken, context->accessToken);
}

#if !defined(_WIN32)
// POSIX by nature: a pseudo-terminal (forkpty) stands in for the user's terminal; Windows has
// no such device to start a child on.
// Without VQX_PASSWORD, sign-in asks on the terminal, and what is typed is not echoed.
TEST_F(Programs, PasswordPromptDoesNotEcho) {
  std::vector<std::string> args = {VQX_TOOL_PATH, "sign-in", "--user", kUser};
  // The argument and environment lists are made before the fork. The emulator's threads run in
  // this process, and after a fork in such a process the child should do little more than call
  // execve.
  std::vector<char*> argv = cStrings(args);
  std::vector<std::string> envTexts = vqxtest::environmentWith(env());
  std::vector<char*> envp = cStrings(envTexts);
  int terminal = -1;
  // The child gets the pseudo-terminal as its standard input, output and error; the parent holds
  // the other end in `terminal`.
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed. _exit leaves without running this process's exit handlers a
    // second time in the child, and 127 then fails the status check.
    _exit(127);
  }
  std::string seen;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fd = {terminal, POLLIN, 0};
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits at most 200 ms at a time, so a silent program still meets the 30-second deadline. A
    // timeout or an interrupted wait just goes round again.
    if (poll(&fd, 1, 200) <= 0) continue;
    char buffer[1024];
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // the program ended and closed the terminal
    seen.append(buffer, static_cast<size_t>(n));
    // Searched in everything received so far, as the prompt may arrive in pieces. The flag makes
    // sure the password is typed once, since the prompt stays in `seen`.
    if (!answered && seen.find("Password for") != std::string::npos) {
      const std::string typed = std::string(kPassword) + "\n";
      ASSERT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
      answered = true;
    }
  }
  int status = -1;
  // WNOHANG returns 0 for a child that has not ended. It is then killed and waited for, so that it
  // is not left behind, and the exit check below fails.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(terminal);
  EXPECT_TRUE(answered) << seen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_NE(seen.find("user id: " + emulator_->userId(kUser)), std::string::npos) << seen;
  // The terminal would send typed characters back into `seen` if echo were on, so the password's
  // absence shows that vqx switched it off.
  EXPECT_EQ(seen.find(kPassword), std::string::npos) << seen;
}
#endif  // !_WIN32

// The proxy options on a real proxy: the password from the environment reaches it, and a
// refusal is printed with the schemes and realm the proxy offered.
TEST_F(Programs, ProxyOptionsThroughARealProxy) {
  // A shared set of real proxies; the port chosen here belongs to the one that asks for Basic
  // credentials.
  vqxtest::ProxyLab& lab = vqxtest::ProxyLab::get();
  ASSERT_TRUE(lab.ready()) << lab.error();
  const std::string port = std::to_string(lab.port(vqxtest::kSquidBasic));
  // Both sides are checked: what vqx prints and returns, and what the proxy itself recorded.
  struct Case {
    const char* name;
    std::vector<std::string> auth;  // the proxy options besides host and port
    const char* password;
    int exitCode;
    std::vector<std::string> inOutput;
    const char* outcome;  // squid's, of the last CONNECT
  };
  const std::vector<std::string> basic = {"--proxy-auth", "basic", "--proxy-user",
                                          vqxtest::kBasicUser};
  // The proxy's record tells the two failures apart: "denied" for credentials it rejected,
  // "refused" for a request that brought none.
  const Case cases[] = {
      {"accepted", basic, vqxtest::kBasicPassword, 0, {"answers"}, "forwarded"},
      {"refused",
       basic,
       "wrong",
       4,
       {"transfer code: 67", "it offers: basic", vqxtest::kBasicRealm, "refused the credentials"},
       "denied"},
      // A 407 to a call that sent no credentials: what to add, not "refused the credentials".
      {"no credentials sent",
       {},
       "unused",
       4,
       {"sent none", "--proxy-auth", "--proxy-user"},
       "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Remembered before the run, so that eventsSince returns only what this case caused.
    const size_t before = lab.eventCount(vqxtest::kSquidBasic);
    std::vector<std::string> args = {"--proxy-host", lab.host(), "--proxy-port", port};
    args.insert(args.end(), c.auth.begin(), c.auth.end());
    args.push_back("status");
    // Set in the case without proxy credentials too, where the password is not used and still must
    // not be printed.
    const ProcessResult result = vqx(args, env({{"VQX_PROXY_PASSWORD", c.password}}));
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    for (const std::string& text : c.inOutput) {
      EXPECT_NE((result.out + result.err).find(text), std::string::npos)
          << text << "\n"
          << result.out << result.err;
    }
    EXPECT_EQ((result.out + result.err).find(c.password), std::string::npos);
    const auto events = lab.eventsSince(vqxtest::kSquidBasic, before);
    // Fatal on purpose: back() on an empty list would be undefined.
    ASSERT_FALSE(events.empty());
    // The service speaks HTTPS, so vqx asks the proxy for a tunnel, and CONNECT is the method the
    // proxy sees.
    EXPECT_EQ(events.back().method, "CONNECT");
    EXPECT_EQ(events.back().outcome, c.outcome);
  }

  // The refusal as a script reads it: the libcurl code, and what the proxy offered by name.
  const ProcessResult refused =
      vqx({"--json", "--proxy-host", lab.host(), "--proxy-port", port, "--proxy-auth", "basic",
           "--proxy-user", vqxtest::kBasicUser, "status"},
          env({{"VQX_PROXY_PASSWORD", "wrong"}}));
  EXPECT_EQ(refused.exitCode, 4) << refused.out << refused.err;
  const auto names = checkLayout(refused.out);
  // Checked first because at() throws for a path that is not there, which would hide the output.
  ASSERT_EQ(names.count("error.proxy_refusal"), 1u) << refused.out;
  EXPECT_EQ(names.at("error.proxy_refusal"),
            (std::vector<std::string>{"http_status", "offered_schemes", "realm"}));
  const Json::Value error = parseJson(refused.out)["error"];
  EXPECT_EQ(error["transfer_code"].asInt(), 67);
  EXPECT_EQ(error["proxy_refusal"]["http_status"].asInt(), 407);
  ASSERT_EQ(error["proxy_refusal"]["offered_schemes"].size(), 1u);
  EXPECT_EQ(error["proxy_refusal"]["offered_schemes"][0].asString(), "basic");
  // The realm itself: the library keeps the quoted string of the challenge, quotes included.
  EXPECT_EQ(vqxtest::plainString(error["proxy_refusal"]["realm"].asString()), vqxtest::kBasicRealm);
  EXPECT_NE(error["hint"].asString().find("VQX_PROXY_PASSWORD"), std::string::npos);
  // The rejected password must not return in any part of the document, the hint included.
  EXPECT_EQ(refused.out.find("wrong"), std::string::npos);
}

// The token comes from the environment, so no context file is needed. The service refuses it with
// 4010 before it looks at the document, which is not registered and would otherwise give 4031.
TEST_F(Programs, ErrorsPrintTheWholeErrorRecord) {
  const ProcessResult result = vqx({"--json", "unlock", "--doc-header", "nobody-registered-this",
                                    "--filename", "a", "--location", "b"},
                                   env({{"VQX_AUTHORIZATION", "x.y.z"}}));
  EXPECT_EQ(result.exitCode, 3);
  const Json::Value report = parseJson(result.out);
  EXPECT_FALSE(report["ok"].asBool());
  EXPECT_EQ(report["status_name"].asString(), "VQX_E_HTTP");
  EXPECT_EQ(report["error"]["http_status"].asInt(), 401);
  EXPECT_EQ(report["error"]["api_error"]["code"].asInt(), 4010);
  EXPECT_EQ(report["error"]["api_error"]["status"].asInt(), 401);
  EXPECT_NE(report["error"]["api_error"]["message"].asString(), "");
  EXPECT_EQ(report["error"]["request_id"].asString().size(), 32u);
  // The message is the service's own JSON body carried as a string, so it is parsed a second time.
  EXPECT_EQ(parseJson(vqxtest::plainString(report["error"]["message"].asString()))["code"].asInt(),
            4010);
}

// What a script gets from `vqx --json`, subcommand by subcommand: one document on standard
// output and nothing on standard error, in the layout checkLayout describes, with the same
// top-level members for every command (also for a command line the parser refused) and the
// same snake_case name for the same thing everywhere. The cases run in order: the sign-in
// writes the context the later ones use.
TEST_F(Programs, JsonOutputIsTheSameShapeForEverySubcommand) {
  // A file of this test's own, written by the "sign-in" case and removed at the end.
  const std::string context = vqxcli::joinPath(folder_, "json-context");
  // The expected order counts as well as the names, because the lists are compared element by
  // element.
  const std::vector<std::string> top = {"command",     "ok",     "status",
                                        "status_name", "result", "error"};
  using Names = std::vector<std::string>;
  // Common to sign-in, import and refresh, so a renamed member fails in all three.
  const Names tokenTimes = {
      "user_id",      "context_version", "issued", "access_token_expires", "refresh_token_expires",
      "token_expires"};
  // Takes its first list by value and returns it extended, so the shared lists stay as they are.
  // plus({"user"}, tokenTimes) gives 1 + 6 = 7 names, and adding "context_file" makes 8.
  auto plus = [](Names names, const Names& more) {
    names.insert(names.end(), more.begin(), more.end());
    return names;
  };
  // Every failure has the same members, null where they do not apply.
  const Names failure = {"kind",       "message",   "http_status",   "transfer_code",
                         "request_id", "api_error", "proxy_refusal", "certificate_problem",
                         "hint",       "file",      "peer"};
  const Names apiError = {"code", "status", "message", "developer_message"};
  const Names permissions = {"copy_paste", "print",         "edit",          "save",
                             "save_as",    "allow_offline", "offline_expiry"};
  const std::vector<std::string> document = {"--doc-header", "json-document", "--filename",
                                             "a.txt",        "--location",    "/tmp"};
  // Appends the same document options to register and both unlock cases, which is why the unlocks
  // find what was registered.
  auto withDocument = [&](std::vector<std::string> args) {
    args.insert(args.end(), document.begin(), document.end());
    return args;
  };
  // The last two members have defaults, so a case that needs no deeper check can leave them out.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after --json
    std::map<std::string, std::string> extraEnv;
    int exitCode;
    const char* command;                       // null: the document's "command" is null
    Names result;                              // the members of "result", in order
    const char* errorKind;                     // "error"."kind"; null: "error" is null
    // Paths are written as checkLayout reports them, for example "result.documents[0]" for the
    // first array element.
    std::map<std::string, Names> nested = {};  // members of deeper objects, by path
    // Compared as a whole line with its indentation and comma, so it also fixes how a number or an
    // array is printed.
    std::string line = "";                     // a line that must appear as it is
  };
  // Order matters beyond the sign-in: register has to precede the unlock and capabilities cases
  // that name "json-document". Refresh replaces the tokens in the file, and the cases after it run
  // with the new ones.
  const std::vector<Case> cases = {
      {"status", {"status"}, {}, 0, "status", {"answers"}, nullptr},
      {"status of nobody",
       {"--host", "127.0.0.1:1", "status"},
       {},
       4,
       "status",
       {"answers"},
       "transfer",
       {},
       "    \"transfer_code\": 7,"},
      {"refused command line", {"--no-such-option", "status"}, {}, 2, "status", {}, "usage"},
      {"no subcommand", {}, {}, 2, nullptr, {}, "usage"},
      {"missing required option", {"sign-in"}, {}, 2, "sign-in", {}, "usage"},
      {"sign-in refused",
       {"sign-in", "--user", kUser},
       {{"VQX_PASSWORD", "wrong"}},
       3,
       "sign-in",
       {"user"},
       "http",
       {{"error.api_error", apiError}}},
      {"sign-in",
       {"--context", context, "sign-in", "--user", kUser},
       {{"VQX_PASSWORD", kPassword}},
       0,
       "sign-in",
       plus(plus({"user"}, tokenTimes), {"context_file"}),
       nullptr},
      // The call succeeded, vqx did not: "ok" is false with the library's status 0.
      {"sign-in with a context file that cannot be written",
       {"--context", vqxcli::joinPath(vqxcli::joinPath(folder_, "no-such-folder"), "context"),
        "sign-in", "--user", kUser},
       {{"VQX_PASSWORD", kPassword}},
       1,
       "sign-in",
       plus({"user"}, tokenTimes),
       "tool"},
      {"import", {"import", context}, {}, 0, "import", tokenTimes, nullptr},
      {"import of nothing", {"import", vqxtest::nullDevice()}, {}, 2, "import", {}, "usage"},
      {"refresh",
       {"--context", context, "refresh"},
       {},
       0,
       "refresh",
       plus(tokenTimes, {"context_file"}),
       nullptr},
      {"version",
       {"version"},
       {},
       0,
       "version",
       {"client_version", "download_url", "base_url", "api_path", "uri_path"},
       nullptr},
      {"settings without a user", {"settings"}, {}, 2, "settings", {}, "usage"},
      {"settings",
       {"--context", context, "settings"},
       {},
       0,
       "settings",
       {"public_key_id", "public_key", "api_base_url", "auth_url", "file_format", "html_header"},
       nullptr},
      {"settings with version",
       {"--context", context, "settings", "--with-version", "12"},
       {},
       0,
       "settings",
       {"public_key_id", "public_key", "api_base_url", "auth_url", "file_format", "html_header",
        "customer_id", "domain_id", "docview_base_url", "email_template", "feature_flags"},
       nullptr},
      {"register",
       withDocument({"--context", context, "register", "--recipient", kColleague}),
       {},
       0,
       "register",
       {"document", "registered", "edit_access_intent", "recipients"},
       nullptr,
       {},
       "    \"recipients\": ["},
      {"unlock",
       withDocument({"--context", context, "unlock"}),
       {},
       0,
       "unlock",
       plus({"document", "key_length"}, permissions),
       nullptr,
       {},
       "    \"key_length\": 44,"},
      {"unlock showing the key",
       withDocument({"--context", context, "unlock", "--show-key"}),
       {},
       0,
       "unlock",
       plus({"document", "key_length", "key"}, permissions),
       nullptr},
      {"unlock refused",
       {"--context", context, "unlock", "--doc-header", "never-registered", "--filename", "a",
        "--location", "b"},
       {},
       3,
       "unlock",
       {"document"},
       "http",
       {{"error.api_error", apiError}}},
      {"capabilities",
       {"--context", context, "capabilities", "json-document"},
       {},
       0,
       "capabilities",
       {"can_encrypt", "documents"},
       nullptr,
       {{"result.documents[0]", {"document", "can_decrypt", "can_edit_access"}}}},
      {"capabilities of no document",
       {"--context", context, "capabilities"},
       {},
       0,
       "capabilities",
       {"can_encrypt", "documents"},
       nullptr,
       {},
       "    \"documents\": []"},
      {"call",
       {"call", "GET", emulator_->baseUrl() + "/r3_zul/status"},
       {},
       0,
       "call",
       {"method", "url", "http_status", "body"},
       nullptr,
       {},
       "    \"http_status\": 200,"},
      {"call answered with an HTTP error",
       {"call", "GET", emulator_->baseUrl() + "/r3_zul/v2/nothing"},
       {},
       3,
       "call",
       {"method", "url", "http_status", "body"},
       "http",
       {},
       "    \"http_status\": 404,"},
      // A path goes to --host (here the https emulator of VQX_HOST), a URL as it is.
      {"call of a path under --host",
       {"call", "GET", "/r3_zul/status"},
       {},
       0,
       "call",
       {"method", "url", "http_status", "body"},
       nullptr,
       {},
       "    \"url\": \"https://" + emulator_->host() + "/r3_zul/status\","},
      {"call of neither a path nor a URL",
       {"call", "GET", "r3_zul/status"},
       {},
       2,
       "call",
       {"method"},
       "usage"},
      {"call with a method the library has not",
       {"call", "PATCH", "/r3_zul/status"},
       {},
       2,
       "call",
       {"method", "url"},
       "usage"},
      {"call to nobody",
       {"call", "GET", "http://127.0.0.1:1/"},
       {},
       4,
       "call",
       {"method", "url"},
       "transfer",
       {{"error.peer", {"role", "address"}}}},
      // Escaping on the way out: quote, backslash, a control character, a line feed, valid
      // UTF-8 as it is, and a byte that is no UTF-8 replaced.
      {"decode-url",
       {"decode-url", "q%22b%5Cs%01%0A%C3%A9%FF"},
       {},
       0,
       "decode-url",
       {"decoded"},
       nullptr,
       {},
       "    \"decoded\": \"q\\\"b\\\\s\\u0001\\n\xC3\xA9\xEF\xBF\xBD\""},
  };
  // Outputs are kept and searched after the loop, because some secrets become known only in later
  // cases. Each is then looked for in the output of all cases, also earlier ones.
  std::vector<std::string> outputs;
  std::vector<std::string> secrets = {kPassword};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = vqx(args, env(c.extraEnv));
    outputs.push_back(result.out + result.err);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    // With --json a failure is reported inside the document, so a script need not read a second
    // stream.
    EXPECT_EQ(result.err, "");
    const auto names = checkLayout(result.out);
    for (const auto& object : names) {
      // Covers each object checkLayout found, not only those a case names in `nested`.
      for (const std::string& name : object.second) {
        EXPECT_TRUE(snakeCase(name)) << object.first << ": " << name;
      }
    }
    const Json::Value root = parseJson(result.out);
    ASSERT_TRUE(root.isObject()) << result.out;
    // Ends the test if the root was not recorded, since at() on the next line would throw.
    ASSERT_EQ(names.count(""), 1u) << result.out;
    EXPECT_EQ(names.at(""), top);
    // Null when no subcommand was given. A command line refused for a wrong option still names the
    // subcommand it contains.
    if (c.command == nullptr) {
      EXPECT_TRUE(root["command"].isNull());
    } else {
      EXPECT_EQ(root["command"].asString(), c.command);
    }
    EXPECT_EQ(root["ok"].asBool(), c.exitCode == 0);
    // Exit code 1 appears here only for a failure of vqx after a successful call.
    const std::map<int, int> statusFor = {
        {0, VQX_OK}, {1, VQX_OK}, {2, VQX_E_INVALID_ARG}, {3, VQX_E_HTTP}, {4, VQX_E_TRANSFER}};
    EXPECT_EQ(root["status"].asInt(), statusFor.at(c.exitCode));
    EXPECT_EQ(root["status_name"].asString().rfind("VQX_", 0), 0u) << result.out;
    EXPECT_TRUE(root["result"].isObject());
    // An object without an entry in the map counts as one without members, which is how cases that
    // expect no result members are compared.
    EXPECT_EQ(names.count("result") != 0 ? names.at("result") : Names{}, c.result);
    if (c.errorKind == nullptr) {
      EXPECT_TRUE(root["error"].isNull()) << result.out;
    } else {
      // The complete list is required for each kind of failure, so a script can read a member
      // without asking first whether it exists.
      EXPECT_EQ(names.count("error") != 0 ? names.at("error") : Names{}, failure);
      EXPECT_EQ(root["error"]["kind"].asString(), c.errorKind) << result.out;
      EXPECT_NE(root["error"]["message"].asString(), "") << result.out;
    }
    for (const auto& object : c.nested) {
      EXPECT_EQ(names.count(object.first) != 0 ? names.at(object.first) : Names{}, object.second)
          << object.first;
    }
    // The line feeds on both sides make this match a full line and not a part of a longer one.
    if (!c.line.empty()) {
      EXPECT_NE(result.out.find("\n" + c.line + "\n"), std::string::npos) << c.line;
    }
    // The tokens of the stored context, as the case left it, must not show anywhere.
    std::ifstream stored(context);
    std::string blob;
    auto tokens = std::make_unique<AuthContext>();
    // Before the sign-in case there is no file, so nothing is added. After it the current tokens
    // are copied in each time, and those replaced by the refresh stay in the list as well.
    if (std::getline(stored, blob) && importAuthContext(blob.c_str(), tokens.get()) == VQX_OK) {
      secrets.insert(secrets.end(), {tokens->accessToken, tokens->refreshTokenText, blob});
    }
  }
  // By now the list holds the password and the tokens from before and after the refresh, and none
  // may show in any output.
  for (const std::string& secret : secrets) {
    for (const std::string& output : outputs) EXPECT_EQ(output.find(secret), std::string::npos);
  }
  std::remove(context.c_str());
}

// A failure says what vqx knows besides libcurl's code: the peer it was talking to, the file
// involved and whether it is there, and what to try next; --json carries the same facts.
TEST_F(Programs, FailuresSayWhatVqxKnowsAndWhatToTryNext) {
  // Not created; it serves both as a missing CA file and as a missing context file.
  const std::string missing = vqxcli::joinPath(folder_, "no-such-file");
  const std::string otherCa = vqxcli::joinPath(folder_, "other-ca.pem");
  // A well-formed CA that did not sign the emulator's certificate. The file can be read, so the
  // failure is one of trust, code 60, and not the 77 of an unreadable file.
  vqxemu::TlsMaterial other;
  std::string problem;
  ASSERT_TRUE(vqxemu::makeTlsMaterial(1, other, &problem)) << problem;
  std::ofstream(otherCa) << other.caPem;
  // Null pointers and -1 stand for members the document must report as null, so a case also states
  // what vqx must not claim to know.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after --json
    int transferCode;               // -1: null
    int exitCode;
    const char* filePurpose;  // null: "file" is null
    std::string filePath;
    bool fileExists;
    const char* peerRole;  // null: "peer" is null
    std::string peerAddress;
    const char* hint;  // in "hint"
    std::map<std::string, std::string> extraEnv = {};
    const char* certificateProblem = nullptr;  // null: "certificate_problem" is null
  };
  // Without --ca-file the library reads cacert.pem in the working folder (this test's).
  char folder[4096];
  // vqx reports the full path of the default file, so the test works it out from its own working
  // folder, where the child runs too.
  ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
  const std::string defaultCa = vqxcli::joinPath(folder, "cacert.pem");
  // The generic call to a closed port ends with exit code 4 but has no transfer code to report,
  // hence its -1. The last two cases stop before anything is sent, so they name no peer.
  const std::vector<Case> cases = {
      {"no CA file named, and none in the working folder",
       {"status"},
       77,
       4,
       "ca_file",
       defaultCa,
       false,
       "service",
       emulator_->host(),
       "cacert.pem in the working folder",
       {{"VQX_CA_FILE", ""}}},
      {"CA file missing",
       {"--ca-file", missing, "status"},
       77,
       4,
       "ca_file",
       missing,
       false,
       "service",
       emulator_->host(),
       "--ca-file"},
      {"CA file of another service",
       {"--ca-file", otherCa, "status"},
       60,
       4,
       "ca_file",
       otherCa,
       true,
       "service",
       emulator_->host(),
       "see certificate_problem",
       {},
       "unable to get local issuer certificate"},
      {"proxy that is not there",
       {"--proxy-host", "127.0.0.1", "--proxy-port", "1", "status"},
       7,
       4,
       nullptr,
       "",
       false,
       "proxy",
       "127.0.0.1:1",
       "is the proxy running"},
      {"generic call to a closed port",
       {"call", "GET", "https://127.0.0.1:1/x"},
       -1,
       4,
       nullptr,
       "",
       false,
       "service",
       "127.0.0.1:1",
       "--debug 7"},
      {"no context file yet",
       {"--context", missing, "settings"},
       -1,
       2,
       "context_file",
       missing,
       false,
       nullptr,
       "",
       "sign in first"},
      {"proxy host without a port",
       {"--proxy-host", "127.0.0.1", "status"},
       -1,
       2,
       nullptr,
       "",
       false,
       nullptr,
       "",
       "--proxy-port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A real cacert.pem in that folder would change the outcome of this case. It is reported and
    // skipped, and the remaining cases still run.
    if (c.filePath == defaultCa && vqxcli::fileExists(defaultCa)) {
      ADD_FAILURE() << defaultCa << " exists: run the suite from another folder";
      continue;
    }
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = vqx(args, env(c.extraEnv));
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    const Json::Value error = parseJson(result.out)["error"];
    ASSERT_TRUE(error.isObject()) << result.out;
    if (c.transferCode < 0) {
      EXPECT_TRUE(error["transfer_code"].isNull()) << result.out;
    } else {
      EXPECT_EQ(error["transfer_code"], c.transferCode) << result.out;
    }
    if (c.filePurpose == nullptr) {
      EXPECT_TRUE(error["file"].isNull()) << result.out;
    } else {
      EXPECT_EQ(error["file"]["purpose"], c.filePurpose) << result.out;
      EXPECT_EQ(vqxtest::plainString(error["file"]["path"].asString()), c.filePath) << result.out;
      EXPECT_EQ(error["file"]["exists"], c.fileExists) << result.out;
      // Readable goes with existing here: no case has a file that is present but cannot be opened.
      EXPECT_EQ(error["file"]["readable"], c.fileExists) << result.out;
    }
    if (c.peerRole == nullptr) {
      EXPECT_TRUE(error["peer"].isNull()) << result.out;
    } else {
      EXPECT_EQ(error["peer"]["role"], c.peerRole) << result.out;
      EXPECT_EQ(vqxtest::plainString(error["peer"]["address"].asString()), c.peerAddress)
          << result.out;
    }
    EXPECT_NE(error["hint"].asString().find(c.hint), std::string::npos) << result.out;
    if (c.certificateProblem == nullptr) {
      EXPECT_TRUE(error["certificate_problem"].isNull()) << result.out;
    } else {
      EXPECT_EQ(error["certificate_problem"], c.certificateProblem) << result.out;
    }

    // The summary names the same facts.
    const ProcessResult summary = vqx(c.args, env(c.extraEnv));
    // The same command again without --json: the text on standard error must contain the same
    // hint.
    EXPECT_NE(summary.err.find(c.hint), std::string::npos) << summary.err;
    if (c.filePurpose != nullptr) {
      // The path is followed directly by its state, so a summary naming the right file with the
      // wrong state fails.
      EXPECT_NE(summary.err.find(c.filePath + (c.fileExists ? " (exists" : " (does not exist")),
                std::string::npos)
          << summary.err;
    }
    if (c.peerRole != nullptr) {
      EXPECT_NE(summary.err.find(std::string("the ") + c.peerRole + " at " + c.peerAddress),
                std::string::npos)
          << summary.err;
    }
  }
  std::remove(otherCa.c_str());
}

// A stale access token: the service answers 401, and vqx says it expired and to refresh.
TEST_F(Programs, ExpiredTokenPointsToRefresh) {
  const std::string contextFile = vqxcli::joinPath(folder_, "stale-context");
  // An access token lasts 3600 seconds, so one issued four hours back ended three hours ago. The
  // refresh token lasts 20 days and is still good, which the refresh below needs.
  clockOffset_ = -4 * 3600;  // tokens issued now expired three hours ago
  const ProcessResult signIn = vqx({"--context", contextFile, "sign-in", "--user", kUser},
                                   env({{"VQX_PASSWORD", kPassword}}));
  // Put back before the ASSERT, so that a failed sign-in does not leave the shared clock shifted
  // for the tests that follow. From here on the service judges the token by the present time.
  clockOffset_ = 0;
  ASSERT_EQ(signIn.exitCode, 0) << signIn.out << signIn.err;
  const ProcessResult stale = vqx({"--json", "--context", contextFile, "settings"}, env());
  EXPECT_EQ(stale.exitCode, 3) << stale.out;
  const Json::Value error = parseJson(stale.out)["error"];
  EXPECT_EQ(error["http_status"], 401);
  const std::string hint = vqxtest::plainString(error["hint"].asString());
  EXPECT_NE(hint.find("expired at"), std::string::npos) << hint;
  // The hint must be a command that can be copied as it is, with the context file this run used.
  EXPECT_NE(hint.find("vqx --context " + contextFile + " refresh"), std::string::npos) << hint;

  // Following the hint has to work: refresh renews the context in the file, and the command that
  // failed then succeeds.
  const ProcessResult renewed = vqx({"--context", contextFile, "refresh"}, env());
  EXPECT_EQ(renewed.exitCode, 0) << renewed.err;
  EXPECT_EQ(vqx({"--context", contextFile, "settings"}, env()).exitCode, 0);
  std::remove(contextFile.c_str());
}

// The pieces a script uses besides --json: --version, --password-stdin and --write-out.
TEST_F(Programs, VersionPasswordOnStandardInputAndWriteOut) {
  const ProcessResult version = vqx({"--version"}, {});
  EXPECT_EQ(version.exitCode, 0);
  // The line feed belongs to the expected beginning, so nothing may follow the version number on
  // the first line.
  EXPECT_EQ(version.out.rfind(std::string("vqx ") + VQX_VERSION_STRING + "\n", 0), 0u)
      << version.out;
  // LIBCURL_VERSION comes from the header this test is compiled with, so vqx has to report that
  // same libcurl.
  EXPECT_NE(version.out.find("libcurl " LIBCURL_VERSION), std::string::npos) << version.out;
  EXPECT_NE(version.out.find("OpenSSL 3"), std::string::npos) << version.out;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> extraEnv;
    std::string input;
    int exitCode;
    // Compared as the beginning of the last line. A trailing blank marks the case whose line goes
    // on with a time that cannot be known beforehand.
    std::string lastLine;  // what --write-out printed after the output
  };
  const std::string context = vqxcli::joinPath(folder_, "write-out-context");
  // The doubled backslashes reach vqx as backslash and letter, and vqx turns them into a tab and a
  // line feed. "%%" becomes one percent sign, so a good sign-in prints "200 0 VQX_OK 0 %", a tab
  // and a full stop.
  const std::string format = "%{http_code} %{status} %{status_name} %{exitcode} %%\\t.\\n";
  // As curl reads -w @FILE: the file's text is the format, its escapes and variables expanded.
  const std::string formatFile = vqxcli::joinPath(folder_, "format");
  // The file holds a backslash and an "n", not a line feed, so vqx has to expand escapes from a
  // file as well.
  std::ofstream(formatFile, std::ios::binary) << "from a file: %{http_code} %{url}\\n";
  // "000" stands where no HTTP answer came, both for a refused command line and for a failed
  // connection. The URL cases include requests that failed, as the URL is known either way.
  const std::vector<Case> cases = {
      {"password on standard input",
       {"-w", format, "--context", context, "sign-in", "--user", kUser, "--password-stdin"},
       {},
       std::string(kPassword) + "\n",
       0,
       "200 0 VQX_OK 0 %\t."},
      {"the environment's password is not used with --password-stdin",
       {"-w", format, "sign-in", "--user", kUser, "--password-stdin"},
       {{"VQX_PASSWORD", kPassword}},
       "wrong\n",
       3,
       "401 -101 VQX_E_HTTP 3 %\t."},
      {"no password on standard input",
       {"-w", format, "sign-in", "--user", kUser, "--password-stdin"},
       {},
       "",
       2,
       "000 -102 VQX_E_INVALID_ARG 2 %\t."},
      {"registration answered with its 204",
       {"-w", "%{http_code}\\n", "--context", context, "register", "--doc-header", "w-doc",
        "--filename", "a", "--location", "b"},
       {},
       "",
       0,
       "204"},
      {"the status of an HTTP error",
       {"-w", "%{http_code}\\n", "settings"},
       {{"VQX_AUTHORIZATION", "x.y.z"}},
       "",
       3,
       "401"},
      {"no answer",
       {"-w", "%{http_code} %{transfer_code} [%{errormsg}]\\n", "--host", "127.0.0.1:1", "status"},
       {},
       "",
       4,
       "000 7 [Couldn't connect to server]"},
      {"time and URL of a call",
       {"-w", "%{url} %{time_total}\\n", "call", "GET", "/r3_zul/status"},
       {},
       "",
       0,
       "https://" + emulator_->host() + "/r3_zul/status "},
      {"URL of a command the library builds",
       {"-w", "%{url}\\n", "status"},
       {},
       "",
       0,
       "https://" + emulator_->host() + "/r3_zul/status"},
      {"URL of a sign-in that failed",
       {"-w", "%{url}\\n", "sign-in", "--user", kUser, "--password-stdin"},
       {},
       "wrong\n",
       3,
       "https://" + emulator_->host() + "/auth/v1/authentication"},
      {"URL of a versioned settings query",
       {"-w", "%{url}\\n", "settings", "--with-version", "12", "--email"},
       {{"VQX_AUTHORIZATION", "x.y.z"}},
       "",
       3,
       "https://" + emulator_->host() +
           "/r3_zul/v1/zul/core/clientSettings?v=12&email=true&agentless=0"},
      {"the format from a file",
       {"-w", "@" + formatFile, "status"},
       {},
       "",
       0,
       "from a file: 200 https://" + emulator_->host() + "/r3_zul/status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // Built here and not with vqx(), because that helper has no parameter for standard input.
    args.insert(args.begin(), VQX_TOOL_PATH);
    // The last two arguments are the time limit in seconds and the text the program reads from
    // standard input.
    const ProcessResult result = run(args, env(c.extraEnv), 60, c.input);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    ASSERT_FALSE(result.out.empty());
    // The final line feed comes from the format's "\n" and is cut off next. Otherwise the search
    // for the last line would find nothing behind it.
    ASSERT_EQ(result.out.back(), '\n') << result.out;
    const std::string out = result.out.substr(0, result.out.size() - 1);
    // Without another line feed the whole output is the last line; otherwise it starts one past
    // the last line feed. "a\n204" gives "204".
    const std::string last =
        out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    EXPECT_EQ(last.substr(0, c.lastLine.size()), c.lastLine) << result.out;
    EXPECT_EQ(result.out.find(kPassword), std::string::npos);
    EXPECT_EQ(result.err.find(kPassword), std::string::npos);
    if (c.lastLine.back() == ' ') {
      // %{time_total}: seconds with six decimals, more than nothing.
      const double seconds = std::stod(last.substr(c.lastLine.size()));
      EXPECT_GT(seconds, 0.0) << last;
      // The point and six decimals are seven characters: in "0.012345" the point is at 1, and 8 -
      // 1 = 7.
      EXPECT_EQ(last.size() - last.rfind('.'), 7u) << last;
    }
  }
  std::remove(context.c_str());
  std::remove(formatFile.c_str());
}

// What a user mistypes or gets wrong is refused before anything runs, or explained with what
// to do next: a bad --host (exit 2, no request sent), a mistyped subcommand, -H before the
// positional arguments, a 200 that is not the service's answer, plain HTTP to an HTTPS
// service, a host without a port, a sign-in that keeps nothing, and -o FILE.
TEST_F(Programs, CommandLineNeverLeavesItsUserGuessing) {
  // The host text is address and port, and the port is what follows the last colon.
  const std::string host = emulator_->host();
  const std::string port = host.substr(host.rfind(':') + 1);
  const std::string bodyFile = vqxcli::joinPath(folder_, "body.out");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> extraEnv;
    int exitCode;
    std::vector<std::string> inOutput;  // in stdout + stderr
    // Whether the emulator must have logged a request. For a command refused by the parser, false
    // proves that nothing was sent.
    bool reachesService;
  };
  // The mistyped "stauts" is near enough to a known name for a suggestion, while "frobnicate" gets
  // the list. The -H case reaches the service and ends with 3, because the path does not take
  // POST.
  const std::vector<Case> cases = {
      {"a port past 65535",
       {"--host", "127.0.0.1:99999", "status"},
       {},
       2,
       {"the port 99999 is not a port: 1 to 65535"},
       false},
      {"port 0 from the environment",
       {"status"},
       {{"VQX_HOST", "127.0.0.1:0"}},
       2,
       {"--host", "the port 0"},
       false},
      {"another scheme",
       {"--host", "ftp://127.0.0.1:" + port, "status"},
       {},
       2,
       {"ftp:// is not one the library speaks"},
       false},
      {"a mistyped subcommand",
       {"stauts"},
       {},
       2,
       {"unknown subcommand \"stauts\"; did you mean \"status\"?"},
       false},
      {"nothing like a subcommand", {"frobnicate"}, {}, 2, {"The subcommands are status"}, false},
      {"-H before the method and target",
       {"call", "-H", "X-Trace: t-1", "POST", "/r3_zul/status", "-d", "x"},
       {},
       3,
       {"method: POST", "http status: 405"},
       true},
      // Plain HTTP is no TLS handshake: the service logs no request.
      {"plain HTTP to the HTTPS service",
       {"--host", "http://" + host, "status"},
       {},
       4,
       {"without an answer to plain HTTP", "give --host without http://"},
       false},
      {"no port: 443 is tried",
       {"--host", "127.0.0.1", "status"},
       {},
       4,
       {"127.0.0.1:443 (no port given: HTTPS's 443 was tried)"},
       false},
      {"a sign-in without --context",
       {"sign-in", "--user", kUser},
       {{"VQX_PASSWORD", kPassword}},
       0,
       {"kept: nothing: without --context FILE"},
       true},
      {"the body into a file",
       {"call", "GET", "/r3_zul/status", "-o", bodyFile},
       {},
       0,
       {"output file: " + bodyFile, "body bytes: 40"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by the suite, so it is emptied first; the count below then covers this
    // case alone.
    emulator_->requests().clear();
    const ProcessResult result = vqx(c.args, env(c.extraEnv));
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    for (const std::string& text : c.inOutput) {
      EXPECT_NE((result.out + result.err).find(text), std::string::npos)
          << text << "\n"
          << result.out << result.err;
    }
    vqxemu::RequestPattern any;
    std::string problem;
    // A pattern read from an object without conditions matches any request, which makes the count
    // a count of everything logged.
    ASSERT_TRUE(any.parse(Json::Value(Json::objectValue), "", &problem)) << problem;
    EXPECT_EQ(emulator_->requests().count(any) > 0, c.reachesService);
  }
  // The exact text, with nothing added at its end: 25 characters up to the first comma and 15 from
  // there make the 40 bytes the summary reports.
  EXPECT_EQ(vqxtest::readTextFile(bodyFile), R"({"service":"vqx-emulator","status":"UP"})");
  std::remove(bodyFile.c_str());

  // A 200 the call cannot read is its own kind, with the 200 and a hint, in text and JSON.
  vqxemu::FaultRule malformed;
  malformed.path = "/auth/v1/clientDetails";
  malformed.kind = vqxemu::FaultRule::Kind::kMalformed;
  // One malformed answer for each of the two version calls below, so the rule is used up when the
  // test ends.
  malformed.count = 2;
  emulator_->faults().add(malformed);
  const ProcessResult text = vqx({"version"}, env());
  EXPECT_EQ(text.exitCode, 4) << text.out << text.err;
  EXPECT_NE(text.err.find("HTTP status: 200"), std::string::npos) << text.err;
  EXPECT_NE(text.err.find("try: is --host the service"), std::string::npos) << text.err;
  // The transfer itself worked, so a transfer code would send the user looking for a network
  // problem.
  EXPECT_EQ(text.err.find("transfer code"), std::string::npos) << text.err;
  const ProcessResult json = vqx({"--json", "version"}, env());
  const Json::Value error = parseJson(json.out)["error"];
  // The kind differs from "http" and "transfer", so a script can tell an unreadable 200 from a
  // refusal and from a broken connection.
  EXPECT_EQ(error["kind"], "bad_answer") << json.out;
  EXPECT_EQ(error["http_status"], 200);
  EXPECT_TRUE(error["transfer_code"].isNull());
  EXPECT_NE(error["message"].asString().find("HTTP 200"), std::string::npos);
  EXPECT_NE(error["hint"].asString().find("/auth/v1/clientDetails"), std::string::npos);
}

// The completion scripts installed with vqx offer every subcommand it has; bash's completes
// a prefix (zsh's is checked by the same list).
TEST_F(Programs, CompletionScriptsKnowEverySubcommand) {
#if defined(_WIN32)
  GTEST_SKIP() << "the completion scripts are for bash and zsh, which the Windows build has not";
#else
  const std::string help = vqx({"--help"}, {}).out;
  // Cuts the help down to its subcommand list, so that options in other sections are not taken for
  // subcommands.
  const std::string subcommands = help.substr(help.find("Subcommands:"));
  const std::string bash = vqxtest::readTextFile(VQX_COMPLETION_DIR "/vqx.bash");
  const std::string zsh = vqxtest::readTextFile(VQX_COMPLETION_DIR "/_vqx");
  ASSERT_FALSE(bash.empty());
  ASSERT_FALSE(zsh.empty());
  std::istringstream lines(subcommands);
  std::string line;
  int seen = 0;
  // Drops the heading; the loop below then ends at the first line that is not indented by two
  // blanks.
  std::getline(lines, line);
  while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
    // The name runs from column 2 to the next blank: in "  refresh  text" the blank is at 9, and 9
    // - 2 = 7 characters give "refresh".
    const std::string name = line.substr(2, line.find(' ', 2) - 2);
    ++seen;
    // The name must be bounded by a blank, a bracket, a quote or a line end, so a script that only
    // contains it inside a longer word does not pass.
    const std::regex word("(^|[ (\"])" + name + "([ )\"\n]|$)");
    EXPECT_TRUE(std::regex_search(bash, word)) << name << " not in vqx.bash";
    EXPECT_TRUE(std::regex_search(zsh, word)) << name << " not in _vqx";
  }
  // Without a minimum, a changed help layout would leave the loop with nothing to check and the
  // test would pass. EverySubcommandHasHelp lists twelve names.
  EXPECT_GT(seen, 10) << help;
  // Sets the variables bash would set and calls the function directly. COMP_CWORD counts from 0,
  // so 1 is "sta" and 4 is the lone "-" after the call's two arguments.
  const ProcessResult completed =
      run({"/bin/bash", "-c",
           "source " VQX_COMPLETION_DIR "/vqx.bash; COMP_WORDS=(vqx sta); COMP_CWORD=1; _vqx; "
           "echo \"${COMPREPLY[*]}\"; COMP_WORDS=(vqx call POST /p -); COMP_CWORD=4; _vqx; "
           "echo \"${COMPREPLY[*]}\""},
          {});
  EXPECT_EQ(completed.out,
            "status\n-H --header -d --data --data-file --with-auth -o --output --help\n")
      << completed.err;
  // zsh loads the script as compinit would (autoloaded from its folder) and offers, through
  // compadd, what the words so far allow: compadd is replaced by a function that prints.
  const ProcessResult zshCompleted =
      run({"/usr/bin/zsh", "-f", "-c",
           "fpath=(" VQX_COMPLETION_DIR " $fpath); autoload -Uz _vqx; "
           "compadd() { while [[ $1 == -* ]]; do [[ $1 == -- ]] && { shift; break; }; shift; done; "
           "print -r -- \"$*\"; }; _files() { print files; }; "
           "words=(vqx ''); CURRENT=2; _vqx; words=(vqx call -); CURRENT=3; _vqx; "
           "words=(vqx call -o ''); CURRENT=4; _vqx; words=(vqx --proxy-auth ''); CURRENT=3; _vqx"},
          {});
  EXPECT_EQ(zshCompleted.exitCode, 0) << zshCompleted.err;
  std::istringstream zshLines(zshCompleted.out);
  std::string offered;
  // The first of the four completions is the subcommand list. It is compared name by name, so its
  // order does not matter.
  std::getline(zshLines, offered);
  std::istringstream helpLines(subcommands);
  std::getline(helpLines, line);
  while (std::getline(helpLines, line) && line.rfind("  ", 0) == 0) {
    const std::string name = line.substr(2, line.find(' ', 2) - 2);
    // Blanks around both texts make this a search for whole words, also for the first and the last
    // name.
    EXPECT_NE((" " + offered + " ").find(" " + name + " "), std::string::npos)
        << name << " not offered by _vqx: " << offered;
  }
  // What is left are the other three completions, one line each: the options of call, the file
  // names after -o, and the schemes of --proxy-auth.
  std::string rest((std::istreambuf_iterator<char>(zshLines)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest,
            "-H --header -d --data --data-file --with-auth -o --output --help\n"
            "files\n"
            "none basic ntlm negotiate any\n")
      << zshCompleted.err;
#endif
}

#if !defined(_WIN32)
// POSIX by nature, as the password prompt's test: a pseudo-terminal (forkpty) stands in for
// the user's terminal.
// `args` of vqx run with every standard stream on a pseudo-terminal: its exit code (-1 when
// it did not end within 30 s) and what it wrote there.
std::pair<int, std::string> onTerminal(std::vector<std::string> args,
                                       const std::map<std::string, std::string>& environment) {
  // The vectors made here have to live until execve has read them in the child, so they are locals
  // of this function and not temporaries.
  args.insert(args.begin(), VQX_TOOL_PATH);
  std::vector<char*> argv = cStrings(args);
  std::vector<std::string> envTexts = vqxtest::environmentWith(environment);
  std::vector<char*> envp = cStrings(envTexts);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  // Returned as an ordinary result, since a function with a return value cannot use ASSERT; the
  // caller's check of the code then prints the text.
  if (pid < 0) return {-1, "forkpty failed"};
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    // Only a failed execve gets here, and the caller sees 127 as the exit code.
    _exit(127);
  }
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fd = {terminal, POLLIN, 0};
  while (std::chrono::steady_clock::now() < deadline) {
    // The short wait lets the loop look at the deadline even when vqx writes nothing.
    if (poll(&fd, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // the program ended and closed the terminal
    seen.append(buffer, static_cast<size_t>(n));
  }
  int status = -1;
  // Still running at this point means it did not finish in time: it is killed and waited for, and
  // WIFEXITED is then false, which gives the -1.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // Closed after the child has been waited for, as closing this end earlier would hang up the
  // terminal of a program still running.
  close(terminal);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seen};
}
#endif

// A large answer draws a progress line on a terminal, and nothing where standard error is a
// file or a pipe, or for a small answer.
TEST_F(Programs, ProgressLineOnATerminalForLargeBodiesOnly) {
  // 2097152 + 524288 = 2621440 bytes, which is exactly 2.5 MiB and so gives the progress line a
  // total without rounding.
  const std::string big(2 * 1024 * 1024 + 512 * 1024, 'p');
  const struct {
    const char* path;
    size_t bytes;
  } stubs[] = {{"/progress/big", big.size()}, {"/progress/small", 1000}};
  std::vector<std::string> ids;
  // Each path becomes a stub that answers with so many letters; a plain letter needs no escaping
  // inside the JSON definition.
  for (const auto& stub : stubs) {
    const std::string definition =
        std::string("{\"request\": {\"method\": \"GET\", \"urlPath\": \"") + stub.path +
        "\"}, \"response\": {\"status\": 200, \"body\": \"" + big.substr(0, stub.bytes) + "\"}}";
    vqxemu::Stub parsed;
    std::string problem;
    ASSERT_TRUE(vqxemu::parseStub(definition, parsed, &problem)) << problem;
    // The ids are kept because the emulator is shared, and the stubs are taken out again at the
    // end.
    ids.push_back(emulator_->stubs().add(parsed));
  }
  const std::string file = vqxcli::joinPath(folder_, "progress-body");
  // The body goes into a file, so the terminal shows only what vqx itself writes.
  const std::vector<std::string> bigCall = {"call", "GET", "/progress/big", "-o", file};

  // Standard error a pipe (on Windows no console either): no line, the body whole.
  const ProcessResult piped = vqx(bigCall, env());
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.err.find("vqx: received"), std::string::npos) << piped.err;
  EXPECT_EQ(piped.out.find("vqx: received"), std::string::npos) << piped.out;
  EXPECT_EQ(vqxtest::readTextFile(file).size(), big.size());
  // Removed so that the size checked after the terminal run belongs to a newly written file.
  std::remove(file.c_str());

#if !defined(_WIN32)
  // A pseudo-terminal for every standard stream (Windows has no such device to start a child
  // on; Wine's console is not one).

  const auto [code, seen] = onTerminal(bigCall, env());
  EXPECT_EQ(code, 0) << seen;
  // Each update begins with a carriage return and so overwrites the one before. The total is fixed
  // at 2.5 MiB, while the received amount and the percentage vary.
  const std::regex line("\rvqx: received ([0-9]+\\.[0-9]) MiB of 2\\.5 MiB \\(([0-9]+)%\\)");
  int lines = 0;
  std::string last;
  // How many updates appear depends on the speed of the transfer, so only their presence and the
  // last one are checked.
  for (std::sregex_iterator it(seen.begin(), seen.end(), line), end; it != end; ++it) {
    ++lines;
    last = it->str();
  }
  EXPECT_GE(lines, 1) << seen;
  EXPECT_EQ(last, "\rvqx: received 2.5 MiB of 2.5 MiB (100%)") << seen;
  // The line is ended before the summary follows (the terminal turns "\n" into "\r\n").
  EXPECT_NE(seen.find("(100%)\r\n"), std::string::npos) << seen;
  EXPECT_EQ(vqxtest::readTextFile(file).size(), big.size());

  // No -o here: the body goes to the terminal, where a progress line would be mixed into it.
  const auto [smallCode, smallSeen] = onTerminal({"call", "GET", "/progress/small"}, env());
  EXPECT_EQ(smallCode, 0) << smallSeen;
  EXPECT_EQ(smallSeen.find("vqx: received"), std::string::npos) << smallSeen;
#endif
  std::remove(file.c_str());
  // Done on each platform, as the stubs were added before the part that is for POSIX only.
  for (const std::string& id : ids) emulator_->stubs().remove(id);
}

TEST_F(Programs, DemoWalksTheDayAndSaysWhatEachStepGave) {
  // Run without the emulator's settings: the demo has to work for a user who has configured
  // nothing.
  const ProcessResult summary = vqx({"demo"}, {});
  EXPECT_EQ(summary.exitCode, 0) << summary.out << summary.err;
  EXPECT_NE(summary.out.find("demo finished: every step as expected"), std::string::npos)
      << summary.out;

  const ProcessResult json = vqx({"--json", "demo"}, {});
  ASSERT_EQ(json.exitCode, 0) << json.out << json.err;
  const auto names = checkLayout(json.out);
  ASSERT_EQ(names.count("result"), 1u) << json.out;
  EXPECT_EQ(names.at("result"), (std::vector<std::string>{"emulator", "steps"}));
  for (const auto& object : names) {
    for (const std::string& name : object.second) {
      EXPECT_TRUE(snakeCase(name)) << object.first << ": " << name;
    }
  }
  const Json::Value root = parseJson(json.out);
  EXPECT_TRUE(root["ok"].asBool());
  // emplace keeps the first step of each command and ignores later ones, so byCommand.at("unlock")
  // would be the first unlock; the refused one is searched for in the full list below.
  std::map<std::string, Json::Value> byCommand;
  for (const Json::Value& step : root["result"]["steps"]) {
    // Checked for every step, including the refused unlock, where a refusal is what the demo
    // expects.
    EXPECT_TRUE(step["as_expected"].asBool()) << step["step"].asString();
    byCommand.emplace(step["command"].asString(), step);
  }
  // at() throws when the demo left a command out, so a missing step fails the test as well.
  EXPECT_TRUE(byCommand.at("status")["ok"].asBool());
  EXPECT_EQ(byCommand.at("sign-in")["result"]["user_id"].asString(), "u1001");
  EXPECT_TRUE(byCommand.at("refresh")["ok"].asBool());
  // The import must name the same user as the sign-in, since it reads the context kept by the
  // demo.
  EXPECT_EQ(byCommand.at("import")["result"]["user_id"].asString(), "u1001");
  EXPECT_EQ(byCommand.at("settings")["result"]["file_format"].asInt(), 2);
  EXPECT_EQ(byCommand.at("version")["result"]["client_version"].asString(), "1.0.0");
  // The first unlock is the registered document; the refused one is checked by its record.
  EXPECT_TRUE(byCommand.at("register")["ok"].asBool());
  // A reference into the parsed document held by the map, which lives to the end of the test.
  const Json::Value& caps = byCommand.at("capabilities")["result"]["documents"][0];
  EXPECT_TRUE(caps["can_decrypt"].asBool());
  EXPECT_TRUE(caps["can_edit_access"].asBool());
  // Without this flag, a demo that lost its refused unlock would run through the loop below
  // without a single check.
  bool sawRefusal = false;
  for (const Json::Value& step : root["result"]["steps"]) {
    // Passes over other commands and the unlock that succeeded, so only refused unlocks are held
    // to 403 and 4031, the code for an unregistered document.
    if (step["command"].asString() != "unlock" || step["ok"].asBool()) continue;
    sawRefusal = true;
    EXPECT_EQ(step["error"]["http_status"].asInt(), 403);
    EXPECT_EQ(step["error"]["api_error"]["code"].asInt(), 4031);
  }
  EXPECT_TRUE(sawRefusal);
  EXPECT_EQ(byCommand.at("call")["result"]["http_status"].asInt(), 200);
}

}  // namespace
