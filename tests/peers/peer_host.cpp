// The loopback peers of one Windows test process, run on the Linux side with the same fixtures
// the Linux suites use: the test service and, with --lab, the proxy lab (KDC, squids, the
// scripted proxies). When all are up it writes the peers file (tests/support/peers_file.h),
// then runs until its standard input closes or it gets SIGTERM, and stops them by PID.
//
//   vqx_peer_host [--lab] [--windows-paths] PEERS_FILE
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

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

Json::Value portsJson(const std::map<std::string, int>& ports) {
  Json::Value out(Json::objectValue);
  for (const auto& [name, port] : ports) out[name] = port;
  return out;
}

Json::Value describe(bool withLab) {
  Json::Value peers(Json::objectValue);
  vqxtest::TestService& service = vqxtest::TestService::get();
  Json::Value& s = peers["service"];
  std::map<std::string, int> ports;
  for (const std::string& name : service.listeners()) ports[name] = service.port(name);
  s["ports"] = portsJson(ports);
  s["run_dir"] = visiblePath(service.runDir());
  s["ca_file"] = visiblePath(service.caFile());
  s["other_ca_file"] = visiblePath(service.otherCaFile());
  peers["environment"] = Json::Value(Json::objectValue);
  if (!withLab) return peers;

  vqxtest::ProxyLab& lab = vqxtest::ProxyLab::get();
  Json::Value& l = peers["lab"];
  l["error"] = lab.error();
  l["run_dir"] = visiblePath(lab.runDir());
  l["ports"] = portsJson(lab.ports());
  l["squids"] = Json::Value(Json::arrayValue);
  for (const auto& entry : lab.ports()) {
    if (lab.isSquid(entry.first)) l["squids"].append(entry.first);
  }
  const std::string cache = lab.ticketCache();
  const std::string filePrefix = "FILE:";
  l["ticket_cache"] =
      visiblePath(cache.rfind(filePrefix, 0) == 0 ? cache.substr(filePrefix.size()) : cache);
  // Wine's Kerberos package runs libkrb5 on the Linux side, which reads these.
  if (lab.ready()) {
    peers["environment"]["KRB5_CONFIG"] = lab.krb5Config();
    peers["environment"]["KRB5CCNAME"] = cache;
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

  try {
    const Json::Value peers = describe(withLab);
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
