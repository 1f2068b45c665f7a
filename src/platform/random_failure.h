// Failures of the random source on demand, for the tests of what the library does when
// GenerateRandom fails: the system's generator practically never does.
#pragma once

namespace vqx::platform {

// The next `count` calls of GenerateRandom fail as a failing system source makes them (the
// buffer zeroed, non-zero returned). 0 ends it.
void failNextRandomDraws(int count) noexcept;

// For GenerateRandom: true when this call is to fail.
bool takeInjectedRandomFailure() noexcept;

}  // namespace vqx::platform
