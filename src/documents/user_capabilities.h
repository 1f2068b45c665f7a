// getUserCapabilities: the request body and the reader of the answer's capability texts.
#pragma once

#include <cstdint>
#include <string_view>

#include "VantQixRestClient.h"
#include "base/secret_string.h"

namespace vqx::documents {

// {"documentUUIDs":[...],"isManaged":true|false} and a line feed; "documentUUIDs" only for a
// non-zero count (null for a negative one or when every entry is null).
SecretString buildCapabilityRequest(VqxFlag isManaged, const char* const* documentUUIDs,
                                    int32_t documentCount);

// Resets `result` (generalFlags 0, the sequence emptied) and reads the body of a 200 answer.
// VQX_OK; or VQX_E_BAD_ANSWER when "generalCapabilities" is missing, not an array or holds a
// non-text (bits of the texts before it stay set, the sequence stays empty), when the top
// level is JSON but not an object or nests deeper than the parser goes, or when a
// "documentCapabilities" entry is neither an object nor null, or its "documentUUID" or a
// "capabilities" element is an array or object (the entries before it stay in the sequence).
int readCapabilityAnswer(std::string_view body, UserCapabilities& result);

}  // namespace vqx::documents
