// The few calls of vqx that differ between operating systems, gathered here so that a port
// touches one file (secrets.cpp has the terminal's).
#pragma once

#include <string>

namespace vqxcli {

bool fileExists(const std::string& path);
bool fileReadable(const std::string& path);
// A relative path as seen from the working folder; the path unchanged if that is unknown.
std::string absolutePath(const std::string& path);
// The operating system's text for the last failed call (errno).
std::string lastSystemError();

}  // namespace vqxcli
