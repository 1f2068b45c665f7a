// The proxy lab under Wine: the proxies run on the Linux side (tests/peers/peer_host.cpp) and
// this process reads their ports and run folder from the peers file. Wine's Kerberos package
// runs libkrb5 on the Linux side with the environment Wine was started in, which a change of
// KRB5CCNAME here does not reach: the ticket is taken away by moving the cache file aside.
#include <filesystem>
#include <stdexcept>

#include "json_strings.h"
#include "peers_file.h"
#include "proxy_lab.h"

namespace vqxtest {

struct ProxyLab::Process {};

ProxyLab& ProxyLab::get() {
  static ProxyLab lab;
  return lab;
}

ProxyLab::ProxyLab() {
  try {
    const Json::Value& lab = peersFile()["lab"];
    if (!lab.isObject()) {
      error_ = "the peers file has no proxy lab (give the suite VQX_WINE_PEERS=lab)";
      return;
    }
    error_ = plainString(lab["error"].asString());
    runDir_ = plainString(lab["run_dir"].asString());
    const Json::Value& ports = lab["ports"];
    for (const Json::String& name : ports.getMemberNames()) {
      ports_[plainString(name)] = ports[name].asInt();
      isSquid_[plainString(name)] = false;
    }
    for (const Json::Value& name : lab["squids"]) isSquid_[plainString(name.asString())] = true;
    ticketCache_ = plainString(lab["ticket_cache"].asString());
    emptyCache_ = ticketCache_ + ".held";
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

ProxyLab::~ProxyLab() {
  useTicket(true);
}

void ProxyLab::stopAll() {}  // the driver owns the processes

void ProxyLab::useTicket(bool withTicket) const {
  if (ticketCache_.empty()) return;
  const std::filesystem::path from = withTicket ? emptyCache_ : ticketCache_;
  const std::filesystem::path to = withTicket ? ticketCache_ : emptyCache_;
  std::error_code error;
  if (std::filesystem::exists(from, error)) std::filesystem::rename(from, to, error);
}

}  // namespace vqxtest
