// What the suites' POSIX-side peers (the test service, the proxy lab, nginx) share for their
// processes and files: writing a configuration, probing a port, waiting for a child by PID.
// Each wait is bounded; nothing here signals a process it did not start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace vqxtest {

// Writes `text` to `path` (replacing it) with the permission bits `mode`; throws on failure.
void writeTextFile(const std::string& path, const std::string& text, mode_t mode = 0600);

// True when something accepts connections on 127.0.0.1:`port`.
bool loopbackPortAccepts(int port);

// True when the child `pid` ended (and was reaped) within `limit`; its wait status goes to
// `waitStatus` when given.
bool reapedWithin(pid_t pid, std::chrono::milliseconds limit, int* waitStatus = nullptr);

}  // namespace vqxtest
