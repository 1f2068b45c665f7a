// The C boundary: no exception may reach a C caller, so every export runs its work through
// guardCall, which turns what escapes into a status. On the way out it clears the vector
// registers the calling convention lets it clobber: a password or a key the work copied
// through them would stay there after the return, for the next lazy symbol binding or signal
// to write to the stack. Before that it zeroes the stack the work used below its frame: what the
// work's frames kept and what the system wrote there during the call (a lazy symbol binding
// saves every vector register on the stack) would otherwise stay behind as well.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>

#include "VantQixRestClient.h"
#include "platform/stack_wipe.h"
#include "platform/vector_registers.h"

namespace vqx {

namespace boundary_detail {

// The work runs in a frame of its own below the guard's, never inlined into it, so that all it
// left on the stack lies where the guard's wipe reaches.

template <typename Work>
__attribute__((noinline)) int statusOf(Work&& work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return VQX_E_NO_MEMORY;
  } catch (const Json::Exception&) {
    // A value of an unexpected type in an answer that no reader anticipated.
    return VQX_E_BAD_ANSWER;
  } catch (...) {
    // No easy handle (std::runtime_error) or anything else that kept the request from running.
    return VQX_E_TRANSFER;
  }
}

template <typename Work, typename Result>
__attribute__((noinline)) Result resultOf(Work&& work, Result onException) noexcept {
  try {
    return work();
  } catch (...) {
    return onException;
  }
}

template <typename Work>
__attribute__((noinline)) void run(Work&& work) noexcept {
  try {
    work();
  } catch (...) {
  }
}

}  // namespace boundary_detail

// The work's locals, secrets among them, are gone before the stack is wiped and the registers
// are cleared.
template <typename Work>
int guardCall(Work&& work) noexcept {
  const int status = boundary_detail::statusOf(work);
  platform::wipeStackBelow();
  platform::clearVectorRegisters();
  return status;
}

// For an export whose result is a value, not a status (setDebugLevel's level): a status would
// read as such a value, so what escapes gives the caller's `onException` instead.
template <typename Work, typename Result>
Result guardCall(Work&& work, Result onException) noexcept {
  const Result result = boundary_detail::resultOf(work, onException);
  platform::wipeStackBelow();
  platform::clearVectorRegisters();
  return result;
}

// For an export that reports nothing: what escapes is dropped. An export whose work only
// gives a block back to the heap passes platform::kShallowStackWipeDepth as the wipe's reach
// (platform/stack_wipe.h says why that is enough).
template <typename Work>
void guardVoidCall(Work&& work, std::size_t stackReach = platform::kStackWipeDepth) noexcept {
  boundary_detail::run(work);
  platform::wipeStackBelow(stackReach);
  platform::clearVectorRegisters();
}

}  // namespace vqx
