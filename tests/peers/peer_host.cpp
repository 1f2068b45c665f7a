// The loopback peers of one Windows test process, run on the Linux side with the same fixtures
// the Linux suites use: the test service and, with --lab, the proxy lab (KDC, squids, the
// scripted proxies). Private nginx instances are started and stopped on request through a
// control listener on 127.0.0.1 (POST /nginx/start with the options, POST /nginx/stop with the
// pid). When all are up it writes the peers file (tests/support/peers_file.h), then runs until
// its standard input closes or it gets SIGTERM, and stops everything by PID.
//
//   vqx_peer_host [--lab] [--windows-paths] PEERS_FILE
#include <httplib.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "json_strings.h"
#include "nginx_peer.h"
#include "proxy_lab.h"
#include "test_service.h"

namespace {

std::atomic<bool> g_stop{false};

void onSignal(int) {
  g_stop = true;
}

bool g_windowsPaths = false;

// A path as the test process sees it: under Wine, drive Z: is the Linux root.
std::string visiblePath(std::string path) {
  if (!g_windowsPaths) return path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return "Z:" + path;
}

// A path the test process named, as this process names it.
std::string hostPath(std::string path) {
  if (path.rfind("Z:", 0) != 0) return path;
  path.erase(0, 2);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string writeJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return vqxtest::plainString(Json::writeString(builder, value));
}

// The nginx instances started for the test process, by PID. The control listener runs one
// worker thread, which starts and stops every instance: each nginx is told to end with the
// thread that started it.
class NginxControl {
 public:
  std::string start(const std::string& body) {
    Json::Value request, answer(Json::objectValue);
    Json::CharReaderBuilder reader;
    Json::String errors;
    std::istringstream stream(body);
    try {
      if (!Json::parseFromStream(reader, stream, &request, &errors) || !request.isObject()) {
        throw std::runtime_error("unreadable request: " + vqxtest::plainString(errors));
      }
      vqxtest::NginxPeer::Options options;
      options.http2 = request["http2"].asBool();
      options.sslProtocols = vqxtest::plainString(request["ssl_protocols"].asString());
      options.sessionCache = request["session_cache"].asBool();
      options.sessionTickets = request["session_tickets"].asBool();
      options.certificateDays = request.get("certificate_days", options.certificateDays).asInt();
      options.signingCa.certFile = hostPath(vqxtest::plainString(request["ca_cert"].asString()));
      options.signingCa.keyFile = hostPath(vqxtest::plainString(request["ca_key"].asString()));
      options.serverLines = vqxtest::plainString(request["server_lines"].asString());
      auto peer = std::make_unique<vqxtest::NginxPeer>(options);
      answer["pid"] = static_cast<int>(peer->pid());
      answer["port"] = peer->port();
      answer["run_dir"] = vqxtest::jsonString(visiblePath(peer->runDir()));
      answer["ca_file"] = vqxtest::jsonString(visiblePath(peer->caFile()));
      std::lock_guard<std::mutex> lock(mutex_);
      peers_[peer->pid()] = std::move(peer);
    } catch (const std::exception& error) {
      answer["error"] = error.what();
    }
    return writeJson(answer);
  }

  std::string stop(const std::string& body) {
    Json::Value request;
    Json::Reader reader;
    reader.parse(body, request, false);
    std::unique_ptr<vqxtest::NginxPeer> peer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = peers_.find(static_cast<pid_t>(request.get("pid", -1).asInt()));
      if (it != peers_.end()) {
        peer = std::move(it->second);
        peers_.erase(it);
      }
    }
    peer.reset();
    return "{}";
  }

  void stopAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    peers_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<pid_t, std::unique_ptr<vqxtest::NginxPeer>> peers_;
};

Json::Value portsJson(const std::map<std::string, int>& ports) {
  Json::Value out(Json::objectValue);
  for (const auto& [name, port] : ports) out[vqxtest::jsonString(name)] = port;
  return out;
}

Json::Value describe(bool withLab) {
  Json::Value peers(Json::objectValue);
  vqxtest::TestService& service = vqxtest::TestService::get();
  Json::Value& s = peers["service"];
  std::map<std::string, int> ports;
  for (const std::string& name : service.listeners()) ports[name] = service.port(name);
  s["ports"] = portsJson(ports);
  s["run_dir"] = vqxtest::jsonString(visiblePath(service.runDir()));
  s["ca_file"] = vqxtest::jsonString(visiblePath(service.caFile()));
  s["other_ca_file"] = vqxtest::jsonString(visiblePath(service.otherCaFile()));
  peers["environment"] = Json::Value(Json::objectValue);
  if (!withLab) return peers;

  vqxtest::ProxyLab& lab = vqxtest::ProxyLab::get();
  Json::Value& l = peers["lab"];
  l["error"] = vqxtest::jsonString(lab.error());
  l["run_dir"] = vqxtest::jsonString(visiblePath(lab.runDir()));
  l["ports"] = portsJson(lab.ports());
  l["squids"] = Json::Value(Json::arrayValue);
  for (const auto& entry : lab.ports()) {
    if (lab.isSquid(entry.first)) l["squids"].append(vqxtest::jsonString(entry.first));
  }
  const std::string cache = lab.ticketCache();
  const std::string filePrefix = "FILE:";
  l["ticket_cache"] = vqxtest::jsonString(
      visiblePath(cache.rfind(filePrefix, 0) == 0 ? cache.substr(filePrefix.size()) : cache));
  // Wine's Kerberos package runs libkrb5 on the Linux side, which reads these.
  if (lab.ready()) {
    peers["environment"]["KRB5_CONFIG"] = vqxtest::jsonString(lab.krb5Config());
    peers["environment"]["KRB5CCNAME"] = vqxtest::jsonString(cache);
  }
  return peers;
}

}  // namespace

int main(int argc, char** argv) {
  bool withLab = false;
  std::string peersPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--lab") {
      withLab = true;
    } else if (arg == "--windows-paths") {
      g_windowsPaths = true;
    } else if (peersPath.empty() && arg.rfind("--", 0) != 0) {
      peersPath = arg;
    } else {
      std::fprintf(stderr, "usage: %s [--lab] [--windows-paths] PEERS_FILE\n", argv[0]);
      return 2;
    }
  }
  if (peersPath.empty()) {
    std::fprintf(stderr, "usage: %s [--lab] [--windows-paths] PEERS_FILE\n", argv[0]);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  NginxControl nginx;
  httplib::Server control;
  control.new_task_queue = [] { return new httplib::ThreadPool(1); };
  control.Post("/nginx/start", [&](const httplib::Request& request, httplib::Response& response) {
    response.set_content(nginx.start(request.body), "application/json");
  });
  control.Post("/nginx/stop", [&](const httplib::Request& request, httplib::Response& response) {
    response.set_content(nginx.stop(request.body), "application/json");
  });
  const int controlPort = control.bind_to_any_port("127.0.0.1");
  if (controlPort <= 0) {
    std::fprintf(stderr, "peer host: no control listener\n");
    return 1;
  }
  std::thread controlThread([&] { control.listen_after_bind(); });
  // Stops the listener (and with its worker thread every nginx) on every way out.
  struct Stopper {
    httplib::Server& server;
    std::thread& thread;
    NginxControl& nginx;
    ~Stopper() {
      nginx.stopAll();
      server.stop();
      if (thread.joinable()) thread.join();
    }
  } stopper{control, controlThread, nginx};

  try {
    Json::Value peers = describe(withLab);
    peers["control_port"] = controlPort;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = " ";
    const std::string temporary = peersPath + ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << Json::writeString(builder, peers) << "\n";
      if (!out) throw std::runtime_error("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), peersPath.c_str()) != 0) {
      throw std::runtime_error("cannot rename " + temporary);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "peer host: %s\n", error.what());
    return 1;
  }

  // Until the driver closes our standard input; the poll keeps a signal from being missed.
  char buffer[256];
  while (!g_stop) {
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&entry, 1, 200);
    if (ready > 0) {
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0) break;
    }
  }
  return 0;  // the fixtures stop their processes at exit
}
