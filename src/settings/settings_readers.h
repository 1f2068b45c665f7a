// The readers of the settings and version answers, free of any network: each takes the body of
// an HTTP 200 answer and fills the caller's record. The exports fetch and hand over; tests,
// fuzzers and benchmarks call these directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "VantQixRestClient.h"
#include "base/caller_blocks.h"

namespace vqx::settings {

// Reads the answer of "clientSettings". Clears the whole record, sets fileFormat to 1, then
// fills publicKey, publicKeyId, apiBaseUrl, authUrl and htmlHeader. Returns VQX_OK,
// VQX_E_TOO_LONG (a text was cut; later fields stay zero, htmlHeader null), VQX_E_NULL_TEXT
// (no block for htmlHeader; it stays null) or VQX_E_BAD_ANSWER (wrong shape: the record is
// all zero and nothing is allocated). An exception leaves the record all zero as well.
int readClientSettings(std::string_view body, ClientSettings* settings,
                       CallerBlocks& blocks = runtimeCallerBlocks());

// Reads the answer of the versioned settings query into every field of the record. Returns
// VQX_OK, VQX_E_TOO_LONG (one of the first four texts: the fields before it filled, the rest
// zero; or docviewBaseUrl: the record all zero), VQX_E_NULL_TEXT (no block for htmlHeader)
// or VQX_E_BAD_ANSWER. Every status but VQX_OK and the first VQX_E_TOO_LONG case leaves the
// record all zero with nothing allocated; so does an exception.
int readVersionedClientSettings(std::string_view body, ClientSettings* settings,
                                CallerBlocks& blocks = runtimeCallerBlocks());

// Reads the answer of "clientDetails". The record is not cleared: VQX_OK (all five fields
// written), VQX_E_TOO_LONG (the fields up to the cut one written, the rest as they were) or
// VQX_E_BAD_ANSWER (the record exactly as it was).
int readClientVersion(std::string_view body, ClientVersion* version);

}  // namespace vqx::settings
