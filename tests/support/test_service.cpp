// Starts tests/servers/test_service.py as a child process, talks to its control listener with
// plain libcurl and JsonCpp, and stops it at exit by its PID. The child's standard input is a
// pipe held here: when this process ends in any way, the service sees end of file and exits.
// On Windows (under Wine) the service runs on the Linux side, started and stopped by the
// driver: the process finds it through the peers file instead.
#include "test_service.h"

#include <curl/curl.h>
#include <json/json.h>

#include "json_strings.h"
#ifdef _WIN32
#include "peers_file.h"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "test_helpers.h"

#ifndef _WIN32
#include "child_process_posix.h"
#include "peer_process_posix.h"

// Keeps one shared instance per process behind get(): start() fills ports_ and the file paths, and
// the port and URL methods only read them afterwards. Scripting, reset and read-back go through
// control(), a blocking HTTP exchange with JSON bodies that throws unless the answer is 200. Raw
// bytes such as header values and bodies cross that channel as Base64, because JSON text cannot
// carry arbitrary bytes. A failed start is cleaned up by stop() at once, a successful one by the
// exit handler. A test scripts its answers first, lets its client run, then reads the requests
// back.
extern char** environ;
#endif

namespace vqxtest {
namespace {

// The answers' texts go out through test_helpers' encoder; this reads the service's back.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Collects six bits per character in `value` and emits a byte once eight are waiting. For "TW", T
// is 19 and W is 22: value becomes 19 * 64 + 22 = 1238 with 12 bits, and 1238 >> 4 gives 77, the
// letter M, with 4 bits left over. Decoding ends at the first '=', and leftover bits are dropped.
std::string base64Decode(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const char* at = std::strchr(kBase64Alphabet, c);
    // The zero byte is tested by itself because strchr also finds the terminator of the alphabet,
    // which would pass as a 65th digit.
    if (c == '\0' || at == nullptr) throw std::runtime_error("test service: bad base64");
    // Old bits run off the top of the unsigned value without harm: at most 12 are pending here,
    // and the mask below keeps eight.
    value = (value << 6) | static_cast<unsigned>(at - kBase64Alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

// Folds ASCII letters only, whatever the locale, which is all that header names need.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string writeJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put the whole document on one line.
  builder["indentation"] = "";
  return plainString(Json::writeString(builder, value));
}

// Throws on text that does not parse, so callers never go on with a half-read value.
Json::Value readJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  Json::String errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    throw std::runtime_error("test service: unreadable JSON: " + plainString(errors));
  }
  return value;
}

// Builds one element of the "answers" list that scriptSequence() posts. The keys are the contract
// with the service: a field added to Answer has no effect until it is written here and read there.
Json::Value answerJson(const Answer& answer) {
  Json::Value out(Json::objectValue);
  out["status"] = answer.status;
  Json::Value headers(Json::arrayValue);
  for (const auto& [name, value] : answer.headers) {
    // Headers are an array of pairs and not an object, since an object would lose their order and
    // merge duplicates.
    Json::Value pair(Json::arrayValue);
    pair.append(jsonString(base64(name)));
    pair.append(jsonString(base64(value)));
    headers.append(pair);
  }
  out["headers_b64"] = headers;
  out["body_b64"] = jsonString(base64(answer.body));
  out["delay"] = answer.delaySeconds;
  out["stall_after_headers"] = answer.stallAfterHeadersSeconds;
  out["drop_mid_body"] = answer.dropMidBody;
  out["chunked"] = answer.chunked;
  out["close_delimited"] = answer.closeDelimited;
  out["close_notify"] = answer.closeNotify;
  out["body_xor"] = answer.bodyXor;
  // Json::Value has no constructor for plain long long where Int64 is another type, so the cast
  // picks the overload.
  out["stream_bytes"] = static_cast<Json::Int64>(answer.streamBytes);
  out["stream_unit_b64"] = jsonString(base64(answer.streamUnit));
  out["stream_suffix_b64"] = jsonString(base64(answer.streamSuffix));
  out["stream_rate"] = answer.streamBytesPerSecond;
  // The key is left out when no raw head is set, because an empty raw head is still a raw answer
  // and differs from none.
  if (answer.rawHead) out["raw_head_b64"] = jsonString(base64(*answer.rawHead));
  return out;
}

// libcurl takes any return value other than the number of bytes offered as a write error and
// aborts the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Set only after start() has succeeded, so a non-null pointer means a usable service. The object
// is never deleted after that, which keeps it valid for the exit handler.
TestService* g_instance = nullptr;

}  // namespace

Answer json(int status, const std::string& body) {
  Answer answer;
  answer.status = status;
  answer.headers.emplace_back("Content-Type", "application/json");
  answer.body = body;
  return answer;
}

// An absent header and one with an empty value both give "" here; hasHeader() tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  const std::string wanted = lower(name);
  for (const auto& entry : headers) {
    if (lower(entry.first) == wanted) return true;
  }
  return false;
}

std::vector<std::string> RecordedRequest::headerNames() const {
  std::vector<std::string> names;
  for (const auto& entry : headers) names.push_back(entry.first);
  return names;
}

TestService& TestService::get() {
  // A failed start is remembered: the next suite's test fails at once instead of waiting again.
  static std::string startError;
  // The initializer of a static local runs once, even with several threads calling, so there is
  // one start attempt per process. It catches the exception itself: if it escaped, the static
  // would count as uninitialized and the next call would start again.
  static const bool tried = [] {
    auto* service = new TestService();
    try {
      service->start();
      g_instance = service;
      std::atexit(&TestService::stopAtExit);
    } catch (const std::exception& error) {
      startError = error.what();
      // start() may have thrown after making the run folder, the pipe or the child, so stop() has
      // to cope with each of these stages.
      service->stop();
      delete service;
    }
    return true;
  }();
  (void)tried;
  if (g_instance == nullptr) throw std::runtime_error("test service did not start: " + startError);
  return *g_instance;
}

TestService::TestService() = default;

// Leaves the members partly filled when it throws; get() then calls stop() and drops the object.
void TestService::start() {
  // The fixture's own reference on libcurl's global state, so that a suite's
  // deinitZULRestClient never pulls it away from the control client.
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    throw std::runtime_error("curl_global_init failed");
  }
#ifdef _WIN32
  const Json::Value& service = peersFile()["service"];
  runDir_ = service["run_dir"].asString();
  caFile_ = service["ca_file"].asString();
  otherCaFile_ = service["other_ca_file"].asString();
  const Json::Value& ports = service["ports"];
  // Without a ports object ports_ stays empty, and the listener check at the end of start()
  // reports it.
  if (ports.isObject()) {
    for (const auto& name : ports.getMemberNames()) {
      ports_.emplace_back(name, ports[name].asInt());
    }
  }
#else
  runDir_ = makeRunFolder("service");

  int fds[2];
  // Close-on-exec keeps the write end out of the child. If the child held a copy of it, its
  // standard input would never reach end of file and closing stdinPipe_ would not end it.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  stdinPipe_ = fds[1];

  const std::string script = std::string(VQX_TEST_SERVERS_DIR) + "/test_service.py";
  const std::string outPath = runDir_ + "/service.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);  // dup2 clears close-on-exec
  // Only standard output is redirected; standard error stays that of the test process, where the
  // messages of a failing start appear.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // posix_spawnp wants mutable char pointers, so the arguments live in named strings that outlast
  // the call.
  std::string argv0 = "python3", argv2 = "--run-dir";
  std::string scriptArg = script, dirArg = runDir_;
  char* argv[] = {argv0.data(), scriptArg.data(), argv2.data(), dirArg.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copy by now. This is closed before the result is tested, so that a
  // failed spawn does not leak it.
  close(fds[0]);
  if (spawned != 0) throw std::runtime_error("could not start python3");
  pid_ = pid;

  // The appearance of ports.json is the signal that the service is ready. It is read once, as soon
  // as the name exists, so it must appear complete.
  const std::string portsPath = runDir_ + "/ports.json";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(portsPath)) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its PID once it has ended. That
    // call also reaps it, so pid_ is cleared to keep stop() from acting on a number the system may
    // give to another process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("test service exited during start (see its stderr)");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("test service wrote no ports.json within 30 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const Json::Value ports = readJson(readTextFile(portsPath));
  for (const auto& name : ports.getMemberNames()) {
    ports_.emplace_back(name, ports[name].asInt());
  }
  caFile_ = runDir_ + "/ca.pem";
  otherCaFile_ = runDir_ + "/other-ca.pem";
#endif
  // These three are required because host(), httpUrl() and control() depend on them. Other
  // listeners may be absent, and tests ask hasListener() for them.
  if (!hasListener("https") || !hasListener("http") || !hasListener("control")) {
    throw std::runtime_error("test service: listeners missing from ports.json");
  }
}

#ifdef _WIN32
void TestService::stop() noexcept {}  // the driver owns the service
#else
void TestService::stop() noexcept {
  // The pipe is closed before stopChild() so that the service can end by itself first. Resetting
  // the descriptor to -1 keeps a second call from closing a number that has since been reused.
  if (stdinPipe_ >= 0) {
    close(stdinPipe_);  // the service exits on end of file
    stdinPipe_ = -1;
  }
  stopChild(pid_, std::chrono::milliseconds(2000), std::chrono::milliseconds(2000));
  removeRunFolder(runDir_);
}
#endif

void TestService::stopAtExit() {
  if (g_instance != nullptr) g_instance->stop();
}

int TestService::port(const std::string& listener) const {
  for (const auto& [name, number] : ports_) {
    if (name == listener) return number;
  }
  throw std::runtime_error("test service has no listener \"" + listener + "\"");
}

bool TestService::hasListener(const std::string& listener) const {
  for (const auto& entry : ports_) {
    if (entry.first == listener) return true;
  }
  return false;
}

std::vector<std::string> TestService::listeners() const {
  std::vector<std::string> names;
  for (const auto& entry : ports_) names.push_back(entry.first);
  return names;
}

std::string TestService::host() const {
  return "localhost:" + std::to_string(port("https"));
}
std::string TestService::httpsUrl() const {
  return url("https");
}
std::string TestService::httpUrl() const {
  return url("http");
}

// Every name but "http" and "control" gets https, "tls_silent" included. An unknown name throws
// from port().
std::string TestService::url(const std::string& listener) const {
  const bool plain = listener == "http" || listener == "control";
  return std::string(plain ? "http" : "https") + "://localhost:" + std::to_string(port(listener));
}

std::string TestService::caFile() const {
  return caFile_;
}
std::string TestService::otherCaFile() const {
  return otherCaFile_;
}
std::string TestService::runDir() const {
  return runDir_;
}

std::string TestService::control(const std::string& method, const std::string& path,
                                 const std::string& body) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) throw std::runtime_error("test service: curl_easy_init failed");
  CURL* h = handle.get();
  // The numeric address avoids name lookup, where localhost might give ::1 first while the service
  // listens on IPv4 only.
  const std::string address = "http://127.0.0.1:" + std::to_string(port("control")) + path;
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // A header name with nothing after the colon removes that header, so libcurl does not hold back
  // a larger body to wait for "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headers,
                                                                          curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never through a proxy from the environment
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (method == "POST") {
    // libcurl keeps this pointer without copying, so `body` must live until the transfer ends, as
    // the caller's reference does. The explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  const CURLcode result = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // `code` stays 0 if no response came, so the message separates a connection failure (HTTP 0)
  // from a refusal by the service, whose text is in `answer`.
  if (result != CURLE_OK || code != 200) {
    throw std::runtime_error("test service control " + method + " " + path +
                             " failed: " + curl_easy_strerror(result) + ", HTTP " +
                             std::to_string(code) + ", " + answer);
  }
  return answer;
}

void TestService::script(const std::string& path, const Answer& answer, const std::string& method) {
  scriptSequence(path, {answer}, method);
}

void TestService::scriptSequence(const std::string& path, const std::vector<Answer>& answers,
                                 const std::string& method) {
  // The last answer of a sequence repeats, so an empty one would leave nothing to send.
  if (answers.empty()) throw std::invalid_argument("scriptSequence needs at least one answer");
  Json::Value request(Json::objectValue);
  request["path_b64"] = jsonString(base64(path));
  request["method"] = jsonString(method);
  Json::Value list(Json::arrayValue);
  for (const Answer& answer : answers) list.append(answerJson(answer));
  request["answers"] = list;
  control("POST", "/script", writeJson(request));
}

void TestService::reset() {
  control("POST", "/reset", "{}");
}

// Each call fetches the full list anew. A member missing from the JSON reads as an empty text, 0
// or false and does not throw.
std::vector<RecordedRequest> TestService::requests() const {
  const Json::Value list = readJson(control("GET", "/requests", ""));
  std::vector<RecordedRequest> out;
  for (const Json::Value& item : list) {
    RecordedRequest request;
    request.listener = plainString(item["listener"].asString());
    request.method = base64Decode(plainString(item["method_b64"].asString()));
    request.target = base64Decode(plainString(item["target_b64"].asString()));
    request.version = base64Decode(plainString(item["version_b64"].asString()));
    for (const Json::Value& pair : item["headers_b64"]) {
      request.headers.emplace_back(base64Decode(plainString(pair[0].asString())),
                                   base64Decode(plainString(pair[1].asString())));
    }
    request.rawHeaderBlock = base64Decode(plainString(item["raw_header_block_b64"].asString()));
    request.body = base64Decode(plainString(item["body_b64"].asString()));
    request.answerBytesSent = item["answer_sent"].asInt64();
    request.answerDone = item["answer_done"].asBool();
    out.push_back(std::move(request));
  }
  return out;
}

// Polls every 50 ms and returns the list as it stands at the deadline without throwing, so a
// caller that depends on completion checks answerDone. With no requests recorded it returns at
// once, and a limit of 0 still reads once.
std::vector<RecordedRequest> TestService::requestsWhenAnswered(double limitSeconds) const {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long long>(limitSeconds * 1000));
  for (;;) {
    std::vector<RecordedRequest> all = requests();
    bool done = true;
    for (const RecordedRequest& request : all) done = done && request.answerDone;
    if (done || std::chrono::steady_clock::now() >= deadline) return all;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vqxtest
