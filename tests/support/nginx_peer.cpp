// The private nginx: configuration and certificate written into a mkdtemp folder, one process
// forked and exec'd (its argv built before the fork), watched and stopped by its PID. Under
// Wine the nginx runs on the Linux side: the peer host (tests/peers/peer_host.cpp) starts and
// stops it on request, and this process reads its logs through the run folder's Windows path.
#include "nginx_peer.h"

#ifdef _WIN32
#include <curl/curl.h>
#include <json/json.h>

#include <memory>

#include "json_strings.h"
#include "peers_file.h"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_helpers.h"
#include "test_service.h"
#ifndef _WIN32
#include "child_process_posix.h"
#include "peer_process_posix.h"
#endif

namespace vqxtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#ifndef _WIN32
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr int kPortAttempts = 5;  // a port picked free may be taken before nginx binds it
const milliseconds kStartLimit(10000);
const milliseconds kStopLimit(5000);
#endif
const milliseconds kPoll(20);

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("nginx peer: " + what);
}

#ifdef _WIN32
// libcurl may call this several times for one answer, so it appends. Returning anything but the
// full byte count would make libcurl abort the transfer.
size_t appendAnswer(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One request to the peer host's control listener; its JSON answer.
Json::Value askPeerHost(const std::string& path, const Json::Value& request) {
  const std::string address =
      "http://127.0.0.1:" + std::to_string(peersFile()["control_port"].asInt()) + path;
  Json::StreamWriterBuilder writer;
  const std::string body = plainString(Json::writeString(writer, request));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) fail("curl_easy_init failed");
  std::string answer;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  // An empty proxy string overrides proxy variables in the environment, which could otherwise send
  // this loopback request elsewhere.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Setting the body also makes the request a POST. libcurl keeps only the pointer, so `body` has
  // to live until curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendAnswer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  const CURLcode result = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Json::Value value;
  Json::CharReaderBuilder reader;
  Json::String errors;
  std::istringstream stream(answer);
  // Transport failure, a status other than 200 and unreadable JSON end in the same exception, with
  // the raw answer in its text because that may be the only explanation.
  if (result != CURLE_OK || status != 200 ||
      !Json::parseFromStream(reader, stream, &value, &errors)) {
    fail("peer host " + path + ": " + curl_easy_strerror(result) + ", HTTP " +
         std::to_string(status) + ", " + answer);
  }
  // A missing "error" member reads as null, whose string is empty, so only an answer that names an
  // error throws here.
  if (!value["error"].asString().empty()) fail(plainString(value["error"].asString()));
  return value;
}
#else
// Runs `args` with stdout and stderr into `logPath`; the child only calls exec-safe functions.
pid_t spawn(std::vector<std::string> args, const std::string& logPath) {
  // The pointers refer to the strings in `args`, which is taken by value so that they are this
  // call's own and writable, as execv's signature wants. Building the array allocates, and that
  // must happen before the fork: another thread could hold the allocator's lock at that moment,
  // and the child would wait for it forever.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Both descriptors are close-on-exec, but the copies dup2 makes on 0, 1 and 2 are not, so the
  // new program keeps just those three.
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) fail("cannot open " + logPath);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A peer left behind by a crashed test process would keep its port: end with us.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, in which case the death signal would never
    // come. A changed parent PID reveals that, and the child ends at once.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(logFd);
  ::close(nullFd);
  // Checked after the two closes, so a failed fork does not leave the descriptors open.
  if (pid < 0) fail("fork failed");
  return pid;
}

// Runs one openssl command to its end; `args` must start with the subcommand, which the error
// message names. waitBounded gives -1 for a timeout or a death by signal, so comparing with 0
// catches those as well as a failing exit status.
void runOpenssl(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> full{kOpenssl};
  full.insert(full.end(), args.begin(), args.end());
  const pid_t pid = spawn(full, dir + "/openssl.log");
  if (waitBounded(pid, milliseconds(30000)) != 0) {
    fail("openssl " + args[0] + " failed or took too long: " + readTextFile(dir + "/openssl.log"));
  }
}

#endif

// A quoted nginx string: backslash and single quote escaped. '$' starts a variable in the
// places this is used, and nginx 1.22 has no escape for it.
std::string nginxString(const std::string& text) {
  // Refused before anything is built, so the test fails with a clear message instead of nginx
  // answering with a substituted value. For other text the result is quoted and escaped: it's
  // becomes 'it\'s'.
  if (text.find('$') != std::string::npos) fail("'$' in a fixed answer: " + text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// The whole text must be a number: "200" gives 200, while "20x" leaves `end` on the x and gives
// -1. Empty text gives 0, as strtol then stops at the terminator straight away.
long toLong(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return end != nullptr && *end == '\0' ? value : -1;
}

}  // namespace

NginxPeer::NginxPeer(const Options& options) {
  try {
    start(options);
  } catch (...) {
    // A constructor that throws gets no destructor call, so a process or folder that start() left
    // behind has to be removed here.
    stop();
    throw;
  }
}

NginxPeer::~NginxPeer() {
  stop();
}

std::string NginxPeer::host() const {
  return "localhost:" + std::to_string(port_);
}

std::string NginxPeer::url() const {
  return "https://" + host();
}

std::string NginxPeer::caFile() const {
  return caFile_;
}

NginxPeer::Ca NginxPeer::testServiceCa() {
  const std::string dir = TestService::get().runDir();
  return Ca{dir + "/ca.pem", dir + "/ca.key"};
}

// The path goes in unquoted and must be a plain nginx word; the "=" makes the location match that
// exact path only. For "/a", 200 and "{}" the result is a location = /a block holding return 200
// '{}';. Without "always" nginx would leave the added headers out of many error statuses.
std::string NginxPeer::fixedAnswer(
    const std::string& path, int status, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "location = " + path + " {\n";
  for (const auto& [name, value] : headers) {
    out += "  add_header " + nginxString(name) + " " + nginxString(value) + " always;\n";
  }
  out += "  return " + std::to_string(status) + " " + nginxString(body) + ";\n}\n";
  return out;
}

#ifdef _WIN32
void NginxPeer::makeCertificate(const Options&) {}  // the peer host's nginx makes its own

// Hands the options over as JSON and fills the members from the answer, after which log(), host()
// and stop() work on them. If the request throws, pid_ is still -1 and the constructor's stop()
// sends nothing.
void NginxPeer::start(const Options& options) {
  Json::Value request(Json::objectValue);
  request["http2"] = options.http2;
  request["ssl_protocols"] = jsonString(options.sslProtocols);
  request["session_cache"] = options.sessionCache;
  request["session_tickets"] = options.sessionTickets;
  request["certificate_days"] = options.certificateDays;
  request["ca_cert"] = jsonString(options.signingCa.certFile);
  request["ca_key"] = jsonString(options.signingCa.keyFile);
  request["server_lines"] = jsonString(options.serverLines);
  const Json::Value answer = askPeerHost("/nginx/start", request);
  pid_ = answer["pid"].asInt();
  port_ = answer["port"].asInt();
  runDir_ = answer["run_dir"].asString();
  caFile_ = answer["ca_file"].asString();
}

// Being noexcept, it must swallow whatever askPeerHost throws, or the process would terminate.
// pid_ is reset either way, so a second call sends no second request. The folder's path is only
// forgotten here, not deleted.
void NginxPeer::stop() noexcept {
  if (pid_ > 0) {
    try {
      Json::Value request(Json::objectValue);
      request["pid"] = pid_;
      askPeerHost("/nginx/stop", request);
    } catch (...) {
      // The peer host stops whatever is left when it ends.
    }
    pid_ = -1;
  }
  runDir_.clear();
}
#else
void NginxPeer::makeCertificate(const Options& options) {
  Ca ca = options.signingCa;
  // An empty certificate path selects a CA made in the run folder. -nodes leaves its key without a
  // passphrase, so no later openssl command stops to ask for one.
  if (ca.certFile.empty()) {
    ca = Ca{runDir_ + "/ca.pem", runDir_ + "/ca.key"};
    runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", ca.keyFile, "-out", ca.certFile, "-days", "3", "-subj",
                "/CN=nginx peer CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"},
               runDir_);
  }
  // Set for both kinds of CA, so caFile() names the certificate a client has to trust.
  caFile_ = ca.certFile;
  writeTextFile(runDir_ + "/server.ext",
                "basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,IP:127.0.0.1\n",
                0644);
  // Two steps: this one makes the server's key and a signing request, and the next signs that
  // request with the CA, which is where the validity in days is applied.
  runOpenssl(
      {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       runDir_ + "/server.key", "-out", runDir_ + "/server.csr", "-subj", "/CN=localhost"},
      runDir_);
  // -CAserial in our own folder: the signing CA's folder may belong to another fixture.
  runOpenssl(
      {"x509", "-req", "-in", runDir_ + "/server.csr", "-CA", ca.certFile, "-CAkey", ca.keyFile,
       "-CAserial", runDir_ + "/ca.srl", "-CAcreateserial", "-out", runDir_ + "/server.pem",
       "-days", std::to_string(options.certificateDays), "-extfile", runDir_ + "/server.ext"},
      runDir_);
}

void NginxPeer::start(const Options& options) {
  runDir_ = makeRunFolder("nginx");
  // nginx's workers (and the one process after it drops root) must reach the temp paths.
  ::chmod(runDir_.c_str(), 0711);
  // The certificate does not depend on the port, so it is made once and every attempt below uses
  // it again.
  makeCertificate(options);

  // Each attempt picks a new port and rewrites nginx.conf with it. Success returns from inside the
  // loop, and only a port already in use leads to another round.
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    port_ = freeLoopbackPort();
    const std::string dir = runDir_;
    std::ostringstream conf;
    // With both settings off, nginx neither detaches nor forks workers, so the PID that spawn
    // returns is the process that serves. Signals and waitpid depend on that.
    conf << "master_process off;\n"
         << "daemon off;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log info;\n"
         << "events { worker_connections 512; }\n"
         << "http {\n"
         // Tab-separated, and no request header's value: the tests read it back.
         << "  log_format vqx '$ssl_session_reused\\t$ssl_protocol\\t$server_protocol\\t$status"
            "\\t$request_length\\t$body_bytes_sent\\t$connection\\t$request';\n"
         << "  access_log " << dir << "/access.log vqx;\n"
         << "  client_body_temp_path " << dir << "/temp/body;\n"
         << "  proxy_temp_path " << dir << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/temp/fastcgi;\n"
         << "  uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/temp/scgi;\n"
         << "  default_type application/json;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << " ssl" << (options.http2 ? " http2" : "") << ";\n"
         << "    ssl_certificate " << dir << "/server.pem;\n"
         << "    ssl_certificate_key " << dir << "/server.key;\n"
         << "    ssl_protocols " << options.sslProtocols << ";\n"
         << "    ssl_session_cache " << (options.sessionCache ? "shared:vqx_sessions:1m" : "off")
         << ";\n"
         << "    ssl_session_tickets " << (options.sessionTickets ? "on" : "off") << ";\n"
         << options.serverLines << "\n"
         << "  }\n"
         << "}\n";
    writeTextFile(dir + "/nginx.conf", conf.str(), 0644);
    // nginx creates temp/body and its siblings itself but not their parent folder.
    std::filesystem::create_directories(dir + "/temp");
    std::filesystem::create_directories(dir + "/logs");  // nginx opens its default log first

    // -e sends messages from before the configuration is read to the same error log, so an early
    // failure is still found there.
    pid_ = spawn({kNginx, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
                 dir + "/nginx.out");
    const auto deadline = Clock::now() + kStartLimit;
    bool exited = false;
    while (Clock::now() < deadline) {
      if (loopbackPortAccepts(port_)) return;
      int status = 0;
      // WNOHANG makes waitpid return 0 while nginx runs and its PID once it has ended. That call
      // also reaps the process, so the PID must not be signalled afterwards.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(kPoll);
    }
    // Read before stop(), which deletes the folder and these logs with it.
    const std::string errors = readTextFile(dir + "/error.log") + readTextFile(dir + "/nginx.out");
    if (!exited) {
      stop();
      fail("did not listen within 10 s: " + errors);
    }
    // The process is already reaped and the system may give its PID to another one; -1 keeps
    // stop() from signalling it.
    pid_ = -1;
    if (errors.find("Address already in use") == std::string::npos) fail("exited: " + errors);
  }
  fail("no port could be bound");
}

// A second call does nothing, since stopChild resets pid_ and removeRunFolder empties runDir_.
// That matters when start() stops a silent nginx itself and then throws into the constructor's
// handler. The zero grace sends SIGTERM at once, and SIGKILL follows if kStopLimit passes.
void NginxPeer::stop() noexcept {
  // SIGTERM is nginx's fast shutdown; one process, so nothing is left behind it.
  stopChild(pid_, milliseconds(0), kStopLimit);
  removeRunFolder(runDir_);
}
#endif

// Reads the file afresh on every call and splits each line at its first seven tabs, in the order
// of the log_format in start(). Changing one means changing the other.
std::vector<NginxLogLine> NginxPeer::log() const {
  std::vector<NginxLogLine> lines;
  std::istringstream text(readTextFile(runDir_ + "/access.log"));
  std::string line;
  while (std::getline(text, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (int i = 0; i < 7; ++i) {
      const std::size_t tab = line.find('\t', start);
      if (tab == std::string::npos) break;
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (fields.size() != 7) continue;  // a line being written
    NginxLogLine entry;
    // nginx writes "r" for a resumed session and "." for a new one.
    entry.sessionReused = fields[0] == "r";
    entry.tlsProtocol = fields[1];
    entry.httpProtocol = fields[2];
    entry.status = static_cast<int>(toLong(fields[3]));
    entry.requestLength = toLong(fields[4]);
    entry.bodyBytesSent = toLong(fields[5]);
    entry.connection = toLong(fields[6]);
    // `start` is now just past the seventh tab, so the request is the rest of the line, whatever
    // it contains.
    entry.request = line.substr(start);
    lines.push_back(std::move(entry));
  }
  return lines;
}

// Running out of time is not an error: the list then comes back shorter than `lines`, so check its
// size before indexing. The log is read once before the deadline is looked at, so a zero limit
// still returns what is there.
std::vector<NginxLogLine> NginxPeer::waitForLog(std::size_t lines, milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  std::vector<NginxLogLine> current = log();
  while (current.size() < lines && Clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    current = log();
  }
  return current;
}

std::string NginxPeer::errorLog() const {
  return readTextFile(runDir_ + "/error.log");
}

}  // namespace vqxtest
