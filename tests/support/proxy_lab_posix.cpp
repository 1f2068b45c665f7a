// The proxy lab's processes: a private KDC, two squids and the scripted proxies, each with its
// own configuration in one mkdtemp folder. Children are started with fork/exec (their
// environment built before the fork), watched by PID and stopped by PID.
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "child_process_posix.h"
#include "peer_process_posix.h"
#include "proxy_lab.h"
#include "test_helpers.h"

extern char** environ;

namespace vqxtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kSquidBinary = "/usr/sbin/squid";
constexpr const char* kBasicHelper = "/usr/lib/squid/basic_ncsa_auth";
constexpr const char* kNegotiateHelper = "/usr/lib/squid/negotiate_kerberos_auth";
// The NTLM acceptor needs the GSSAPI binding of the system's own Python.
constexpr const char* kSystemPython = "/usr/bin/python3";
constexpr const char* kServicePrincipal = "HTTP/localhost";
constexpr const char* kKerberosPassword = "Kerb pass 3";
constexpr const char* kMasterPassword = "lab master key";

const milliseconds kStartLimit(15000);
const milliseconds kCommandLimit(20000);
const milliseconds kStopLimit(3000);
const milliseconds kPoll(25);

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

void makeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) fail("cannot create " + path);
  ::chmod(path.c_str(), mode);
}

// argv and envp for execve, built before fork so that the child only calls
// async-signal-safe functions.
struct ExecImage {
  std::vector<std::string> argStorage, envStorage;
  std::vector<char*> argv, envp;

  ExecImage(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
      : argStorage(args) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (env.count(name) == 0) envStorage.push_back(entry);
    }
    for (const auto& [name, value] : env) envStorage.push_back(name + "=" + value);
    for (auto& a : argStorage) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (auto& e : envStorage) envp.push_back(&e[0]);
    envp.push_back(nullptr);
  }
};

// Starts a child; its stdout and stderr go to `logPath`. With `stdinPipe` the returned fd
// is the write end of the child's stdin (-1 otherwise; the child then reads /dev/null).
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& logPath, bool stdinPipe, int& stdinFd) {
  ExecImage image(args, env);
  int pipeFds[2] = {-1, -1};
  if (stdinPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe failed");
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) fail("cannot open " + logPath);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    // A child that outlives a crashed test process would keep its port; let it die with us.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(stdinPipe ? pipeFds[0] : nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execve(image.argv[0], image.argv.data(), image.envp.data());
    ::_exit(127);
  }
  ::close(logFd);
  ::close(nullFd);
  stdinFd = -1;
  if (stdinPipe) {
    ::close(pipeFds[0]);
    stdinFd = pipeFds[1];
  }
  return pid;
}

bool stillRunning(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Runs a set-up command to its end. Failing commands fail the lab with their output.
void runCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::string& logPath, const std::string& input = "") {
  int stdinFd = -1;
  const pid_t pid = spawn(args, env, logPath, true, stdinFd);
  if (!input.empty() && ::write(stdinFd, input.data(), input.size()) < 0) {
    // The command may not read its input; its status tells.
  }
  ::close(stdinFd);
  const int status = waitBounded(pid, kCommandLimit);
  if (status != 0) {
    fail(args[0] + " failed (" + std::to_string(status) + "): " + readTextFile(logPath));
  }
}

// squid drops to the `proxy` user when started as root; its files must be its own then.
void giveToSquidUser(const std::string& path) {
  if (::getuid() != 0) return;
  const passwd* user = ::getpwnam("proxy");
  if (user == nullptr) fail("no user 'proxy' for squid");
  if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) fail("cannot chown " + path);
}

}  // namespace

struct ProxyLab::Process {
  std::string name;
  pid_t pid = -1;
  int stdinFd = -1;
};

ProxyLab& ProxyLab::get() {
  static ProxyLab lab;
  return lab;
}

ProxyLab::ProxyLab() {
  char pattern[] = "/tmp/vqx-proxylab-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  runDir_ = pattern;
  // A child that stops reading its stdin must not kill the test process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    start();
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

ProxyLab::~ProxyLab() {
  stopAll();
  removeRunFolder(runDir_);
}

void ProxyLab::stopAll() {
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    Process& process = **it;
    if (process.stdinFd >= 0) ::close(process.stdinFd);
    process.stdinFd = -1;
    stopChild(process.pid, milliseconds(0), kStopLimit);
  }
  processes_.clear();
}

void ProxyLab::start() {
  // squid, running as `proxy`, must reach its own folder inside the run folder.
  ::chmod(runDir_.c_str(), 0711);
  startKdc();

  startSquid(kSquidOpen, "");

  const std::string basicDir = runDir_ + "/" + kSquidBasic;
  makeDir(basicDir, 0700);
  giveToSquidUser(basicDir);
  // The hash comes from the command line tool, as an administrator would make it.
  const std::string hashLog = runDir_ + "/htpasswd.log";
  const std::string hashOut = runDir_ + "/htpasswd.hash";
  {
    int stdinFd = -1;
    const pid_t pid =
        spawn({"/usr/bin/openssl", "passwd", "-apr1", "-stdin"}, {}, hashOut, true, stdinFd);
    const std::string input = std::string(kBasicPassword) + "\n";
    if (::write(stdinFd, input.data(), input.size()) < 0) fail("cannot feed openssl");
    ::close(stdinFd);
    if (waitBounded(pid, kCommandLimit) != 0) fail("openssl passwd failed");
  }
  std::string hash = readTextFile(hashOut);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  if (hash.rfind("$apr1$", 0) != 0) fail("openssl passwd gave no apr1 hash: " + hash);
  const std::string htpasswd = basicDir + "/htpasswd";
  writeTextFile(htpasswd, std::string(kBasicUser) + ":" + hash + "\n");
  giveToSquidUser(htpasswd);
  startSquid(kSquidBasic, "auth_param basic program " + std::string(kBasicHelper) + " " + htpasswd +
                              "\nauth_param basic realm " + kBasicRealm +
                              "\nauth_param basic children 2\n");

  const std::string keytab = runDir_ + "/" + kSquidNegotiate + ".keytab";
  giveToSquidUser(keytab);
  startSquid(kSquidNegotiate, "auth_param negotiate program " + std::string(kNegotiateHelper) +
                                  " -k " + keytab + " -s " + kServicePrincipal + "@" +
                                  kKerberosRealm + "\nauth_param negotiate children 2\n");

  // NTLM users: DOMAIN:USER:PASSWORD, an empty domain matching any.
  const std::string userFile = runDir_ + "/ntlm.users";
  writeTextFile(userFile, std::string(":") + kNtlmUser + ":" + kNtlmPassword + "\n:" + kNtlmAtUser +
                              ":" + kNtlmAtPassword + "\n");
  startScriptProxy(kNtlmProxy, {"--mode", "ntlm", "--user-file", userFile});
  startScriptProxy(kNtlmBigPageProxy, {"--mode", "ntlm", "--user-file", userFile, "--page-bytes",
                                       std::to_string(kBigPageBytes)});
  startScriptProxy(kHostileProxy, {"--mode", "hostile"});

  const std::string credentials = runDir_ + "/exact.credentials";
  writeTextFile(credentials, std::string(kExactUser) + "\t" + kExactPassword + "\n");
  startScriptProxy(kExactBasicProxy,
                   {"--mode", "basic", "--credentials", credentials, "--realm", "exact bytes"});

  const std::string realmChallenge = std::string("Basic realm=") + kRefuseRealmQuoted;
  startScriptProxy(kRefuseNegotiateNtlm,
                   {"--mode", "refuse", "--challenge", "Negotiate", "--challenge", "NTLM"});
  startScriptProxy(kRefuseBasic, {"--mode", "refuse", "--challenge", realmChallenge});
  startScriptProxy(kRefuseLowerNegotiate, {"--mode", "refuse", "--challenge", "negotiate"});
  startScriptProxy(kRefuseNtlm, {"--mode", "refuse", "--challenge", "NTLM"});
  startScriptProxy(kRefuseStalled, {"--mode", "refuse", "--challenge", "Negotiate",
                                    "--stall-seconds", std::to_string(kStallSeconds)});
  startScriptProxy(kSecondChance,
                   {"--mode", "refuse", "--challenge", "Negotiate", "--accept-every", "2"});
}

void ProxyLab::startKdc() {
  const std::string dir = runDir_ + "/kdc";
  makeDir(dir, 0700);
  krb5Config_ = runDir_ + "/krb5.conf";
  const std::string kdcProfile = dir + "/kdc.conf";
  const std::string realm = kKerberosRealm;
  // Both profiles name the KDC's port; they are written again for every port tried.
  auto writeProfiles = [&](int port) {
    // The client's profile: TCP only, no DNS for anything, the one realm on loopback.
    std::ostringstream profile;
    profile << "[libdefaults]\n  default_realm = " << kKerberosRealm
            << "\n  dns_lookup_kdc = false\n  dns_lookup_realm = false\n  rdns = false\n"
            << "  dns_canonicalize_hostname = false\n  udp_preference_limit = 1\n"
            << "[realms]\n  " << kKerberosRealm << " = {\n    kdc = 127.0.0.1:" << port
            << "\n  }\n[domain_realm]\n  localhost = " << kKerberosRealm << "\n";
    writeTextFile(krb5Config_, profile.str(), 0644);
    std::ostringstream kdc;
    kdc << "[kdcdefaults]\n  kdc_ports = " << port << "\n  kdc_tcp_ports = " << port << "\n"
        << "[realms]\n  " << kKerberosRealm << " = {\n    database_name = " << dir
        << "/principal\n    key_stash_file = " << dir << "/stash\n    acl_file = " << dir
        << "/kadm5.acl\n    kdc_listen = 127.0.0.1:" << port
        << "\n    kdc_tcp_listen = 127.0.0.1:" << port << "\n  }\n"
        << "[logging]\n  kdc = FILE:" << dir << "/kdc.log\n";
    writeTextFile(kdcProfile, kdc.str());
  };
  writeProfiles(freeLoopbackPort());

  const std::map<std::string, std::string> env = {{"KRB5_CONFIG", krb5Config_},
                                                  {"KRB5_KDC_PROFILE", kdcProfile}};
  const std::string log = dir + "/setup.log";
  runCommand({"/usr/sbin/kdb5_util", "create", "-s", "-r", realm, "-P", kMasterPassword}, env, log);
  const std::string keytab = runDir_ + "/" + kSquidNegotiate + ".keytab";
  for (const std::string& query :
       {"addprinc -pw \"" + std::string(kKerberosPassword) + "\" " + kKerberosUser + "@" + realm,
        "addprinc -randkey " + std::string(kServicePrincipal) + "@" + realm,
        "ktadd -k " + keytab + " " + kServicePrincipal + "@" + realm}) {
    runCommand({"/usr/sbin/kadmin.local", "-r", realm, "-q", query}, env, log);
  }

  ticketCache_ = "FILE:" + runDir_ + "/client.ccache";
  emptyCache_ = "FILE:" + runDir_ + "/no-ticket.ccache";
  // A port picked free may be taken before the KDC binds it (other suites start labs of their
  // own at the same time), and then kinit reaches another listener: try a few ports.
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int port = freeLoopbackPort();
    writeProfiles(port);
    auto process = std::make_unique<Process>();
    process->name = "kdc";
    process->pid = spawn({"/usr/sbin/krb5kdc", "-n", "-r", realm}, env, dir + "/krb5kdc.out", false,
                         process->stdinFd);
    const pid_t pid = process->pid;
    processes_.push_back(std::move(process));
    const auto deadline = Clock::now() + kStartLimit;
    while (!loopbackPortAccepts(port) && stillRunning(pid) && Clock::now() < deadline) {
      std::this_thread::sleep_for(kPoll);
    }
    if (stillRunning(pid) && loopbackPortAccepts(port)) {
      int stdinFd = -1;
      const pid_t kinit =
          spawn({"/usr/bin/kinit", std::string(kKerberosUser) + "@" + realm},
                {{"KRB5_CONFIG", krb5Config_}, {"KRB5CCNAME", ticketCache_}}, log, true, stdinFd);
      const std::string input = std::string(kKerberosPassword) + "\n";
      if (::write(stdinFd, input.data(), input.size()) < 0) {
        // kinit's status tells.
      }
      ::close(stdinFd);
      if (waitBounded(kinit, kCommandLimit) == 0) {
        ports_["kdc"] = port;
        // libcurl's GSS-API reads these when it builds a Negotiate token.
        ::setenv("KRB5_CONFIG", krb5Config_.c_str(), 1);
        useTicket(true);
        return;
      }
    }
    if (stillRunning(pid)) {
      ::kill(pid, SIGTERM);
      waitBounded(pid, kStopLimit);
    }
    processes_.back()->pid = -1;
  }
  fail("krb5kdc did not start or kinit failed: " + readTextFile(dir + "/krb5kdc.out") +
       readTextFile(log));
}

void ProxyLab::useTicket(bool withTicket) const {
  ::setenv("KRB5CCNAME", (withTicket ? ticketCache_ : emptyCache_).c_str(), 1);
}

void ProxyLab::startSquid(const std::string& name, const std::string& authLines) {
  const std::string dir = runDir_ + "/" + name;
  if (::access(dir.c_str(), F_OK) != 0) {
    makeDir(dir, 0700);
    giveToSquidUser(dir);
  }
  // A port picked free may be taken before squid binds it; try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = freeLoopbackPort();
    std::ostringstream conf;
    conf << "http_port 127.0.0.1:" << port << "\n"
         << "pid_filename " << dir << "/squid.pid\n"
         << "cache_log " << dir << "/cache.log\n"
         << "access_log stdio:" << dir << "/access.log\n"
         << "cache_store_log none\n"
         << "cache deny all\n"
         << "cache_mem 8 MB\n"
         << "coredump_dir " << dir << "\n"
         << "netdb_filename none\n"
         << "pinger_enable off\n"
         << "icp_port 0\n"
         << "htcp_port 0\n"
         // squid resolves names itself: never the machine's resolver. Upstreams are
         // localhost (from /etc/hosts) or numeric.
         << "dns_nameservers 127.0.0.1\n"
         << "shutdown_lifetime 0 seconds\n"
         << (authLines.empty()
                 ? "acl loopback src 127.0.0.1/32\nhttp_access allow loopback\n"
                 : authLines + "acl authed proxy_auth REQUIRED\n" + "http_access allow authed\n")
         << "http_access deny all\n";
    const std::string confPath = dir + "/squid.conf";
    writeTextFile(confPath, conf.str(), 0644);
    giveToSquidUser(confPath);
    auto process = std::make_unique<Process>();
    process->name = name;
    process->pid = spawn({kSquidBinary, "-N", "-f", confPath},
                         {{"KRB5_CONFIG", krb5Config_}, {"KRB5RCACHETYPE", "none"}},
                         dir + "/squid.out", false, process->stdinFd);
    const pid_t pid = process->pid;
    processes_.push_back(std::move(process));
    const auto deadline = Clock::now() + kStartLimit;
    bool running = true;
    while (!loopbackPortAccepts(port)) {
      running = stillRunning(pid);
      if (!running || Clock::now() > deadline) break;
      std::this_thread::sleep_for(kPoll);
    }
    if (running && loopbackPortAccepts(port)) {
      ports_[name] = port;
      isSquid_[name] = true;
      return;
    }
    if (running) {
      ::kill(pid, SIGTERM);
      waitBounded(pid, kStopLimit);
    }
    processes_.back()->pid = -1;
  }
  fail("squid '" + name + "' did not start: " + readTextFile(dir + "/squid.out") +
       readTextFile(dir + "/cache.log"));
}

void ProxyLab::startScriptProxy(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      kSystemPython, std::string(VQX_TEST_SERVERS_DIR) + "/auth_proxy.py",
      "--run-dir",   runDir_,
      "--name",      name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto process = std::make_unique<Process>();
  process->name = name;
  process->pid = spawn(argv, {}, runDir_ + "/" + name + ".out", true, process->stdinFd);
  const pid_t pid = process->pid;
  processes_.push_back(std::move(process));
  const std::string portFile = runDir_ + "/" + name + ".port";
  const auto deadline = Clock::now() + kStartLimit;
  while (::access(portFile.c_str(), F_OK) != 0) {
    if (Clock::now() > deadline || !stillRunning(pid)) {
      fail("proxy '" + name + "' did not start: " + readTextFile(runDir_ + "/" + name + ".out"));
    }
    std::this_thread::sleep_for(kPoll);
  }
  ports_[name] = std::stoi(readTextFile(portFile));
  isSquid_[name] = false;
}

}  // namespace vqxtest
