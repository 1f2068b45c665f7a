// The few calls of vqx that differ between operating systems, gathered here so that a port
// touches one file (secrets.cpp has the terminal's).
#pragma once

#include <string>

namespace vqxcli {

bool fileExists(const std::string& path);
bool fileReadable(const std::string& path);
// A relative path as seen from the working folder; the path unchanged if that is unknown.
std::string absolutePath(const std::string& path);
// A TCP connection to host:port made within `seconds`, with reads and writes limited to that
// too; -1 when there is none.
int connectWithin(const std::string& host, const std::string& port, int seconds);
void closeSocket(int fd);
// The operating system's text for the last failed call (errno).
std::string lastSystemError();

}  // namespace vqxcli
