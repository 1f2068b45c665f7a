// vqx register, unlock and capabilities: the document exports.
#include <cstring>
#include <fstream>

#include "commands.h"
#include "secrets.h"
#include "system.h"

namespace vqxcli {
namespace {

// The caller's DocumentInfo, with the recipient pointers it refers to.
struct DocumentRecord {
  // Zeroed at the start, so a member that fill() does not set reaches the library as zero or null.
  DocumentInfo info{};
  // Borrowed pointers: each one is the c_str() of a string in the DocumentOptions, and
  // info.recipients points at this vector's buffer. The options must outlive the record unchanged,
  // and nothing may be pushed here once fill() has returned.
  std::vector<const char*> recipients;
};

// Copies the caller's texts into the fixed-width fields and stops at the first one that does not
// fit, with the problem set in the report. On false the record is only partly filled and must not
// be sent. It expects a fresh record, because recipients are appended to what is already there.
bool fill(const DocumentOptions& options, DocumentRecord& record, Report& report) {
  DocumentInfo& d = record.info;
  // Each row pairs a field with its text and with the option to blame. The width is a sizeof on
  // the array member itself, so it follows the library's header if a field changes size.
  const struct {
    char* field;
    size_t width;
    const std::string& text;
    const char* option;
  } fields[] = {
      {d.docHeader, sizeof d.docHeader, options.docHeader, "--doc-header"},
      {d.filename, sizeof d.filename, options.filename, "--filename"},
      {d.location, sizeof d.location, options.location, "--location"},
      {d.uuid, sizeof d.uuid, options.deviceUuid, "--device-uuid"},
      {d.name, sizeof d.name, options.deviceName, "--device-name"},
      {d.clientVersion, sizeof d.clientVersion, options.clientVersion, "--client-version"},
      {d.os, sizeof d.os, options.os, "--os"},
      {d.osVersion, sizeof d.osVersion, options.osVersion, "--os-version"},
      {d.type, sizeof d.type, options.type, "--device-type"},
      {d.make, sizeof d.make, options.make, "--make"},
      {d.clientPublicKey, sizeof d.clientPublicKey, options.clientPublicKey, "--client-public-key"},
      {d.ownerEmailAddress, sizeof d.ownerEmailAddress, options.owner, "--owner"},
      {d.refId, sizeof d.refId, options.refId, "--ref-id"},
      {d.subject, sizeof d.subject, options.subject, "--subject"},
      {d.documentType, sizeof d.documentType, options.documentType, "--document-type"},
      {d.date, sizeof d.date, options.date, "--date"},
  };
  for (const auto& f : fields) {
    if (!copyField(f.field, f.width, f.text)) {
      // One byte of the field belongs to the terminating zero, hence width - 1: for a field of 64
      // bytes the message says 63 characters.
      report.setProblem(VQX_E_INVALID_ARG, std::string(f.option) + " is longer than " +
                                               std::to_string(f.width - 1) + " characters");
      return false;
    }
  }
  d.managed = options.managed ? 1 : 0;
  d.editAccess = options.editAccess ? 1 : 0;
  // The loop variable has to stay a reference. With a copy, c_str() would point into a string that
  // is gone after each turn.
  for (const std::string& r : options.recipients) record.recipients.push_back(r.c_str());
  // Count and pointer are taken after the last push_back, since growing the vector can move its
  // buffer. An empty list is passed as a null pointer with count 0.
  d.recipientCount = static_cast<int32_t>(record.recipients.size());
  d.recipients = record.recipients.empty() ? nullptr : record.recipients.data();
  return true;
}

}  // namespace

// Fills in the device fields only. The document's own fields, such as docHeader and recipients,
// stay empty for the caller to set, as runDemo does.
DocumentOptions defaultDocumentOptions() {
  DocumentOptions options;
  options.deviceUuid = machineId();
  // The fixed text stands in when the machine gives no id, so the field is not sent empty; the
  // device name gets the same fallback below.
  if (options.deviceUuid.empty()) options.deviceUuid = "vqx-device";
  options.deviceName = machineName();
  if (options.deviceName.empty()) options.deviceName = "vqx-device";
  systemNameAndVersion(&options.os, &options.osVersion);
  options.clientVersion = "1.0.0";
  options.type = "desktop";
  options.make = "vqx";
  return options;
}

Report runRegister(const GlobalOptions& options, const std::string& authorization,
                   const DocumentOptions& document) {
  Report report("register");
  DocumentRecord record;
  // The identity check comes first and short-circuits, so a report carries one problem at a time
  // and the library is not called after either failure.
  if (!requireIdentity(options, report, true) || !fill(document, record, report)) return report;
  RestErrorInfo error{};
  const int status =
      registerDocument(options.host.c_str(), options.customerId.c_str(), options.domainId.c_str(),
                       authorization.c_str(), &record.info, &error);
  // Success of this export stands for HTTP 204, not for the default 200.
  recordOutcome(report, status, error, 204);
  // Added whatever the outcome, so a failed report still names its document.
  report.add("document", document.docHeader);
  if (status == VQX_OK) {
    report.add("registered", true);
    // These members repeat what was asked for: the call gives back only a status and an error
    // record.
    report.add("edit_access_intent", document.editAccess);
    JsonValue recipients = JsonValue::array();
    for (const std::string& recipient : document.recipients) recipients.append(recipient);
    report.add("recipients", recipients);
  }
  return report;
}

// The permissions record lives on this stack frame and holds the document's key from the call
// until the wipe at the end, so a new return between the two would have to wipe it as well.
Report runUnlock(const GlobalOptions& options, const std::string& authorization,
                 const DocumentOptions& document, bool showKey) {
  Report report("unlock");
  DocumentRecord record;
  if (!requireIdentity(options, report, true) || !fill(document, record, report)) return report;
  RestErrorInfo error{};
  DocumentPermissions permissions{};
  const int status =
      unlockDocument(options.host.c_str(), options.customerId.c_str(), options.domainId.c_str(),
                     authorization.c_str(), &record.info, &permissions, &error);
  recordOutcome(report, status, error);
  report.add("document", document.docHeader);
  if (status == VQX_OK) {
    // The key opens the document: only its length unless it is asked for.
    const size_t keyLength = std::strlen(permissions.fek);
    report.add("key_length", static_cast<int64_t>(keyLength));
    if (showKey) report.add("key", permissions.fek);
    // The library's flags are integers; the comparison turns them into JSON booleans, and any
    // nonzero value counts as granted.
    report.add("copy_paste", permissions.copyPaste != 0);
    report.add("print", permissions.print != 0);
    report.add("edit", permissions.edit != 0);
    report.add("save", permissions.save != 0);
    report.add("save_as", permissions.saveAs != 0);
    report.add("allow_offline", permissions.allowOffline != 0);
    report.add("offline_expiry", permissions.expiry);
  }
  // Runs for failures too, and has to stay after the last read of the key.
  wipe(permissions.fek, sizeof permissions.fek);
  return report;
}

// Asks for the user's general rights and for those on the listed documents. The list may be empty:
// the library then gets a null pointer and count 0.
Report runCapabilities(const GlobalOptions& options, const std::string& authorization, bool managed,
                       const std::vector<std::string>& documentIds) {
  Report report("capabilities");
  if (!requireIdentity(options, report, true)) return report;
  std::vector<const char*> ids;
  // The pointers refer to the caller's strings, which stay alive for the whole call.
  for (const std::string& id : documentIds) ids.push_back(id.c_str());
  RestErrorInfo error{};
  UserCapabilities result{};
  const int status = getUserCapabilities(options.host.c_str(), options.customerId.c_str(),
                                         options.domainId.c_str(), authorization.c_str(),
                                         managed ? 1 : 0, ids.empty() ? nullptr : ids.data(),
                                         static_cast<int32_t>(ids.size()), &result, &error);
  recordOutcome(report, status, error);
  if (status == VQX_OK) {
    report.add("can_encrypt", (result.generalFlags & CAP_CAN_ENCRYPT) != 0);
    JsonValue documents = JsonValue::array();
    for (const DocumentCapability& entry : result.documentCapabilities) {
      // append() returns a reference to the stored element. It is used up before the next turn,
      // because another append may move the elements.
      JsonValue& item = documents.append(JsonValue::object());
      item.set("document", entry.documentUUID);
      item.set("can_decrypt", (entry.capabilities & CAP_CAN_DECRYPT) != 0);
      item.set("can_edit_access", (entry.capabilities & CAP_CAN_EDIT_ACCESS) != 0);
    }
    report.add("documents", documents);
  }
  return report;
}

}  // namespace vqxcli
