// How the POSIX-side peers (the test service, nginx, the proxy lab's processes) end: a set-up
// command waited for within a bound, a peer stopped by its PID in bounded steps, and the run
// folder each keeps its files in, made and removed the same way by all of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace vqxtest {

// A fresh folder (mode 0700) "vqx-<name>-XXXXXX" under $TMPDIR, or /tmp when that is unset or
// empty; throws when it cannot be made.
std::string makeRunFolder(const std::string& name);

// Removes `folder` and all it holds (links are removed, not followed), then empties the text;
// does nothing for an empty one.
void removeRunFolder(std::string& folder) noexcept;

// Waits for the child `pid` to end within `limit` and returns its exit status; after that kills
// and reaps it. -1 when it was killed or ended by a signal.
int waitBounded(pid_t pid, std::chrono::milliseconds limit) noexcept;

// Stops the child `pid` and reaps it: first waits `ownGrace` for it to end by itself (the
// caller has just closed its standard input, say), then sends SIGTERM and waits `termGrace`,
// then SIGKILL. Sets `pid` to -1; does nothing when it is not positive.
void stopChild(pid_t& pid, std::chrono::milliseconds ownGrace,
               std::chrono::milliseconds termGrace) noexcept;

}  // namespace vqxtest
