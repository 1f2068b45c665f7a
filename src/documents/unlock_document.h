// unlockDocument's reader: the key text, the five permissions and the offline policy of a 200
// answer, copied into the caller's DocumentPermissions.
#pragma once

#include <string_view>

#include "VantQixRestClient.h"

namespace vqx::documents {

// Fills `permissions` from the body of a 200 answer, field by field in record order ("fek"
// first). VQX_OK when everything was written; VQX_E_TOO_LONG when the key text did not fit
// (fek holds the cut text, nothing else written); VQX_E_BAD_ANSWER when the JSON library's
// conversions refuse a value (top level neither an object nor null, "fek" an array or object,
// a permission or "allowOffline" a string, array or object, "expiry" not an int32 number,
// "appliedPermission" or "offlinePolicy" neither an object nor null): the fields before it
// keep what was written, no further field is written; VQX_E_BAD_ANSWER with nothing written
// when the body nests deeper than the parser goes. A body that is not JSON reads as an empty
// document: VQX_OK with an empty key and every field 0.
int readUnlockAnswer(std::string_view body, DocumentPermissions& permissions);

}  // namespace vqx::documents
