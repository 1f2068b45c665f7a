// The proxy lab: real proxies on loopback for the proxy tests, started once per test process
// in a private run folder and stopped by PID at exit. Nothing system-wide is changed.
//
//   open       squid without authentication: every client on loopback is served
//   basic      squid, Basic through basic_ncsa_auth on an htpasswd file made at start
//   negotiate  squid, Negotiate through negotiate_kerberos_auth on a keytab of a private
//              KDC (krb5kdc on loopback); the client ticket sits in a private ccache
//   ntlm       NTLM with the password checked by the GSSAPI NTLMSSP acceptor (auth_proxy.py)
//   exact      Basic whose decoded credentials must equal the configured bytes (auth_proxy.py)
//   refuse-*   always 407, with fixed challenges (auth_proxy.py); refuse-stalled never
//              finishes its 407
//   ntlm-big-page  the ntlm proxy with a 60 KB page in each 407
//   hostile    answers CONNECT as the target's host name asks: endless or trickled 407
//              bodies, floods of challenges (auth_proxy.py, mode "hostile")
//
// Every proxy reports what it saw as a list of events, so that a test can count attempts
// and tell which proxy served a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VantQixRestClient.h"

namespace vqxtest {

// One request as a proxy saw it.
struct ProxyEvent {
  std::string method;   // "CONNECT", "GET", ...
  std::string target;   // "localhost:4443" or "http://localhost:8080/x"
  std::string outcome;  // "forwarded", "challenge", "refused" (407, nothing usable),
                        // "denied" (credentials checked and wrong)
  std::string user;     // the user the client named, where the proxy can tell (also on "denied")
};

// Names of the lab's proxies.
inline constexpr const char* kSquidOpen = "open";
inline constexpr const char* kSquidBasic = "basic";
inline constexpr const char* kSquidNegotiate = "negotiate";
inline constexpr const char* kNtlmProxy = "ntlm";
inline constexpr const char* kExactBasicProxy = "exact";
inline constexpr const char* kNtlmBigPageProxy = "ntlm-big-page";
inline constexpr int kBigPageBytes = 60 * 1000;
inline constexpr const char* kHostileProxy = "hostile";
inline constexpr const char* kRefuseNegotiateNtlm = "refuse-negotiate-ntlm";
inline constexpr const char* kRefuseBasic = "refuse-basic";
inline constexpr const char* kRefuseLowerNegotiate = "refuse-lower-negotiate";
inline constexpr const char* kRefuseNtlm = "refuse-ntlm";
// Offers Negotiate, then holds the 407's body back for kStallSeconds.
inline constexpr const char* kRefuseStalled = "refuse-stalled";
inline constexpr int kStallSeconds = 4;
// Offers Negotiate and refuses, but forwards every second request it gets, without any
// authentication: a repeated request gets through.
inline constexpr const char* kSecondChance = "second-chance";

// Credentials the proxies accept. The exact proxy's password holds a valid percent escape, so
// that a client which did not escape it before handing it to libcurl sends other bytes. The
// others hold a '%' that no decoding changes: libcurl 7.88.1 decodes proxy credentials a
// second time on the follow-up request of a plain-HTTP handshake (NTLM, "any"), which turns
// "%41" into "A" there.
inline constexpr const char* kBasicUser = "alice";
inline constexpr const char* kBasicPassword = "Basic pass:1@x%";
inline constexpr const char* kBasicRealm = "VQX test proxy";  // squid's realm, with blanks
inline constexpr const char* kNtlmUser = "bob";
inline constexpr const char* kNtlmPassword = "Ntlm pass%zz";
inline constexpr const char* kNtlmAtUser = "carl@corp";  // a second NTLM user, '@' in the name
inline constexpr const char* kNtlmAtPassword = "At pass%zz";
inline constexpr const char* kKerberosRealm = "VQX.TEST";
inline constexpr const char* kKerberosUser = "carol";  // principal carol@VQX.TEST
// The exact-Basic proxy's user name holds ':' and '@', which must reach it unchanged.
inline constexpr const char* kExactUser = "dom:user@corp";
inline constexpr const char* kExactPassword = "p@ss:w%41rd";
// The refusing proxies' Basic realm, as it appears in the challenge (quotes included).
inline constexpr const char* kRefuseRealmQuoted = "\"Refusing Zone\"";

class ProxyLab {
 public:
  // Starts every proxy on first use (bounded waits); when one cannot be started, ready() is
  // false and error() says why. Everything is stopped by PID at process exit. Call it first
  // from the main thread: the children are told to end with the thread that started them.
  // It sets KRB5_CONFIG and KRB5CCNAME in this process (for libcurl's GSS-API) and ignores
  // SIGPIPE.
  static ProxyLab& get();

  ~ProxyLab();
  ProxyLab(const ProxyLab&) = delete;
  ProxyLab& operator=(const ProxyLab&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Host text to put into ProxySettings.host: "localhost" (Negotiate asks for
  // HTTP@<host as given>, so every proxy is addressed that way).
  std::string host() const { return "localhost"; }
  int port(const std::string& name) const;

  // A ProxySettings record for the named proxy.
  ProxySettings settings(const std::string& name, int flags, const std::string& user = "",
                         const std::string& password = "") const;

  // Everything the named proxy has reported so far, in order.
  std::vector<ProxyEvent> events(const std::string& name) const;
  std::size_t eventCount(const std::string& name) const { return events(name).size(); }
  // Waits (bounded) until the proxy has reported more than `since` events and then no new
  // one for a short settling time (squid logs a tunnel only when it closes); returns the
  // events after the first `since`.
  std::vector<ProxyEvent> eventsSince(
      const std::string& name, std::size_t since, std::size_t atLeast = 1,
      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

  // Selects the Kerberos credential cache of later requests: the one holding the client's
  // ticket, or an empty one. Call only while no request runs.
  void useTicket(bool withTicket) const;

  std::string runDir() const { return runDir_; }

  // For the peer host (tests/peers/peer_host.cpp), which hands the lab to test processes
  // that reach it from outside.
  const std::map<std::string, int>& ports() const { return ports_; }
  bool isSquid(const std::string& name) const;
  std::string krb5Config() const { return krb5Config_; }
  std::string ticketCache() const { return ticketCache_; }  // "FILE:<path>"

 private:
  ProxyLab();
  struct Process;
  void start();
  void startKdc();
  // authLines empty: no authentication, loopback clients served.
  void startSquid(const std::string& name, const std::string& authLines);
  void startScriptProxy(const std::string& name, const std::vector<std::string>& args);
  std::vector<ProxyEvent> squidEvents(const std::string& name) const;
  std::vector<ProxyEvent> scriptEvents(const std::string& name) const;
  void stopAll();

  std::string runDir_;
  std::string error_;
  std::map<std::string, int> ports_;
  std::map<std::string, bool> isSquid_;
  std::vector<std::unique_ptr<Process>> processes_;
  std::string ticketCache_, emptyCache_, krb5Config_;
};

}  // namespace vqxtest
