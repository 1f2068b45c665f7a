// Why the service's certificate was refused. libcurl's 60 comes with a generic text and the
// library's error record has no room for OpenSSL's reason, so vqx asks once more itself: a
// TLS handshake of its own with the same CA file, flags and host check, that sends nothing.
#pragma once

#include <string>

namespace vqxcli {

// `target` is a host argument or URL ("host:port", "https://host:port/path"). Returns
// OpenSSL's verification verdict ("certificate has expired", "hostname mismatch", ...), or ""
// when the handshake could not be made or the certificate verified after all.
std::string certificateProblem(const std::string& target, const std::string& caFile);

}  // namespace vqxcli
