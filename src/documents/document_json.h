// The document JSON: the one request body of registration and unlock, built from the caller's
// DocumentInfo. It reads the record and never writes it.
#pragma once

#include "VantQixRestClient.h"
#include "base/secret_string.h"

namespace vqx::documents {

// The text sent to the service, ending in a line feed. Each text field is taken up to its
// terminator, and never past the end of its field.
SecretString buildDocumentJson(const DocumentInfo& document);

// True when the ten texts the service needs (docHeader to make, without managed) are not
// empty and a positive recipientCount comes with an array. The optional texts are not looked at.
bool documentIsComplete(const DocumentInfo& document);

}  // namespace vqx::documents
