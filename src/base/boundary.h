// The C boundary: no exception may reach a C caller, so every export runs its work through
// guardCall, which turns what escapes into a status.
#pragma once

#include <json/json.h>

#include <exception>
#include <new>
#include <stdexcept>

#include "VantQixRestClient.h"

namespace vqx {

template <typename Work>
int guardCall(Work&& work) noexcept {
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

// For an export whose result is a value, not a status (setDebugLevel's level): a status would
// read as such a value, so what escapes gives the caller's `onException` instead.
template <typename Work, typename Result>
Result guardCall(Work&& work, Result onException) noexcept {
  try {
    return work();
  } catch (...) {
    return onException;
  }
}

// For an export that reports nothing: what escapes is dropped.
template <typename Work>
void guardVoidCall(Work&& work) noexcept {
  try {
    work();
  } catch (...) {
  }
}

}  // namespace vqx
