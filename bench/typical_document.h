// The typical document record both benchmarks use: the ten required texts, an owner, a
// subject, two recipients, a type and a date, as a client fills them when it opens a file.
#pragma once

#include <cstring>
#include <string>

#include "VantQixRestClient.h"

namespace vqxbench {

inline const char* const kTypicalRecipients[] = {"bo@example.test", "cy@example.test"};

// A header of the size the client writes into a protected file (256 Base64 characters).
inline std::string typicalDocHeader() {
  std::string header;
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 256; ++i) header += alphabet[(i * 7 + 3) % 64];
  return header;
}

inline void fillTypicalDocument(DocumentInfo& document) {
  std::memset(&document, 0, sizeof document);
  std::strcpy(document.docHeader, typicalDocHeader().c_str());
  std::strcpy(document.filename, "Quarterly report 2026.docx");
  std::strcpy(document.location, "/home/ana/Documents");
  std::strcpy(document.uuid, "6f1c2e4a-9b7d-4c3e-8a21-5d0f7b9e3c11");
  std::strcpy(document.name, "ANA-LAPTOP");
  document.managed = 1;
  std::strcpy(document.clientVersion, "1.0.0.512");
  std::strcpy(document.os, "Windows");
  std::strcpy(document.osVersion, "10.0.22631");
  std::strcpy(document.type, "desktop");
  std::strcpy(document.make, "Generic");
  std::strcpy(document.ownerEmailAddress, "ana@example.test");
  std::strcpy(document.subject, "Quarterly report");
  document.recipientCount = 2;
  document.recipients = const_cast<const char**>(kTypicalRecipients);
  std::strcpy(document.documentType, "docx");
  std::strcpy(document.date, "2026-12-22T17:00:00Z");
}

// The document JSON of that record, written out by hand: the raw requests send these bytes.
inline std::string typicalDocumentJson() {
  return R"({"date":"2026-12-22T17:00:00Z","deviceInfo":{"clientVersion":"1.0.0.512",)"
         R"("make":"Generic","managed":"true","name":"ANA-LAPTOP","os":"Windows",)"
         R"("osVersion":"10.0.22631","type":"desktop",)"
         R"("uuid":"6f1c2e4a-9b7d-4c3e-8a21-5d0f7b9e3c11"},"docHeader":")" +
         typicalDocHeader() +
         R"(","documentType":"docx","filename":"Quarterly report 2026.docx",)"
         R"("location":"/home/ana/Documents","ownerEmailAddress":"ana@example.test",)"
         R"("recipients":["bo@example.test","cy@example.test"],"subject":"Quarterly report"})"
         "\n";
}

}  // namespace vqxbench
