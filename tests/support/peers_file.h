// The peers file: how a test process that cannot start the loopback peers itself (the Windows
// build under Wine) finds the ones a driver started for it on the Linux side
// (tests/peers/peer_host.cpp, run by scripts/wine-run.sh). VQX_PEERS_FILE names it.
//
//   {"service": {"ports": {"https": N, ...}, "run_dir": D, "ca_file": F, "other_ca_file": F},
//    "lab": {"error": "", "run_dir": D, "ports": {"basic": N, ...}, "squids": ["basic", ...],
//            "ticket_cache": F},
//    "environment": {"KRB5_CONFIG": ..., "KRB5CCNAME": ...},
//    "control_port": N}
//
// The control port is the peer host's listener on 127.0.0.1 that starts and stops private
// nginx instances (tests/support/nginx_peer.h).
// Paths are as the test process sees them (Windows paths under Wine); "lab" is present only
// when the proxy lab was asked for, "environment" is for the driver (it is the Kerberos
// environment Wine is started in).
#pragma once

#include <json/json.h>

namespace vqxtest {

// The parsed file; throws std::runtime_error when VQX_PEERS_FILE is unset or unreadable.
const Json::Value& peersFile();

}  // namespace vqxtest
