// The readers of the two settings answers and of the version answer. A settings reader never
// releases what the caller left in the record (that belongs to an earlier result); it releases
// only the blocks it allocated itself, on every path that does not hand the record over.
#include "settings/settings_readers.h"

#include <cstring>

#include "base/bounded_copy.h"
#include "base/json.h"
#include "base/json_members.h"

namespace vqx::settings {
namespace {

// The wide texts are copied with one less than their width (at most 1022 characters) and
// publicKeyId likewise (126); customerId and domainId get their full width.
constexpr std::size_t kWideCopySize = sizeof(ClientSettings::publicKey) - 1;
constexpr std::size_t kKeyIdCopySize = sizeof(ClientSettings::publicKeyId) - 1;
constexpr std::size_t kIdentifierCopySize = sizeof(ClientSettings::customerId);
// Every text of ClientVersion is copied with one less than its width (at most 1022 characters).
constexpr std::size_t kClientVersionFieldCopySize = sizeof(ClientVersion::base_url) - 1;

constexpr int kFileFormatDefault = 1;
constexpr int kFileFormatTwo = 2;

void releaseHeapTexts(ClientSettings& settings, CallerBlocks& blocks) noexcept {
  for (char** text : {&settings.htmlHeader, &settings.emailTemplate, &settings.featureFlags}) {
    if (*text != nullptr) blocks.release(*text);
    *text = nullptr;
  }
}

// Until dismissed, leaves the record all zero with the reader's blocks released: the state of
// every failure after which the caller must find nothing to free.
class ClearOnFailure {
 public:
  ClearOnFailure(ClientSettings& settings, CallerBlocks& blocks) noexcept
      : settings_(settings), blocks_(blocks) {}
  ~ClearOnFailure() {
    if (!armed_) return;
    releaseHeapTexts(settings_, blocks_);
    std::memset(&settings_, 0, sizeof settings_);
  }
  ClearOnFailure(const ClearOnFailure&) = delete;
  ClearOnFailure& operator=(const ClearOnFailure&) = delete;
  void dismiss() noexcept { armed_ = false; }

 private:
  ClientSettings& settings_;
  CallerBlocks& blocks_;
  bool armed_ = true;
};

// The answer rule of the settings readers: a whole document or no JSON at all, whose root can
// hold members (an object, or null: no JSON).
bool parseSettingsAnswer(std::string_view body, Json::Value& root) {
  return parseAnswer(body, root) && (root.isNull() || root.isObject());
}

// A text member: a number or boolean read as text; absent or null the empty text.
bool textOrEmpty(const Json::Value& root, const char* name, std::string& text) {
  return readScalarAsText(findMember(root, name), text) != JsonMember::kWrongShape;
}

// A member that must be a string when present: absent is the empty text, null is refused.
bool stringOrEmpty(const Json::Value& root, const char* name, const char*& text) {
  text = "";
  const JsonMember found = readString(findMember(root, name), text);
  return found == JsonMember::kValue || found == JsonMember::kAbsent;
}

// A block of exactly the text's length and its terminator; null when none could be had.
char* heapCopy(const char* text, CallerBlocks& blocks) noexcept {
  const std::size_t size = std::strlen(text) + 1;
  char* block = blocks.allocate(size);
  if (block != nullptr) boundedCopy(block, size, text);
  return block;
}

// publicKey, publicKeyId, apiBaseUrl, authUrl in this order; stops at the first text that
// does not fit (VQX_E_TOO_LONG) or has the wrong shape (VQX_E_BAD_ANSWER).
int readLeadingTexts(const Json::Value& root, ClientSettings& settings) {
  struct Field {
    const char* member;
    char* destination;
    std::size_t copySize;
  };
  const Field fields[] = {
      {"publicKey", settings.publicKey, kWideCopySize},
      {"publicKeyId", settings.publicKeyId, kKeyIdCopySize},
      {"apiBaseUrl", settings.apiBaseUrl, kWideCopySize},
      {"authUrl", settings.authUrl, kWideCopySize},
  };
  std::string text;
  for (const Field& field : fields) {
    if (!textOrEmpty(root, field.member, text)) return VQX_E_BAD_ANSWER;
    const int copied = boundedCopy(field.destination, field.copySize, text.c_str());
    if (copied != VQX_OK) return copied;
  }
  return VQX_OK;
}

// "featureFlags" joined with commas into a block of its own. Not an array, or an empty one:
// no block. A block that cannot be had is left out; the answer is still usable.
int readFeatureFlags(const Json::Value& root, ClientSettings& settings, CallerBlocks& blocks) {
  const Json::Value* flags = nullptr;
  if (readArray(findMember(root, "featureFlags"), flags) != JsonMember::kValue) return VQX_OK;
  std::string joined;
  for (const Json::Value& flag : *flags) {
    const char* text = nullptr;
    if (readString(&flag, text) != JsonMember::kValue) return VQX_E_BAD_ANSWER;
    joined += text;
    joined += ',';
  }
  if (joined.empty()) return VQX_OK;
  // Every element left a comma behind it: the last one's byte holds the terminator.
  char* block = blocks.allocate(joined.size());
  if (block == nullptr) return VQX_OK;
  std::memcpy(block, joined.data(), joined.size());
  block[joined.size() - 1] = '\0';
  settings.featureFlags = block;
  return VQX_OK;
}

}  // namespace

int readClientSettings(std::string_view body, ClientSettings* settings, CallerBlocks& blocks) {
  // Pointers found in the record belong to the caller's earlier result: overwritten, never
  // released.
  std::memset(settings, 0, sizeof *settings);
  ClearOnFailure clear(*settings, blocks);
  settings->fileFormat = kFileFormatDefault;

  Json::Value root;
  if (!parseSettingsAnswer(body, root)) return VQX_E_BAD_ANSWER;
  const int leading = readLeadingTexts(root, *settings);
  if (leading == VQX_E_BAD_ANSWER) return leading;
  if (leading != VQX_OK) {
    clear.dismiss();  // the texts before the cut one stay for the caller
    return leading;
  }
  const char* html = nullptr;
  if (!stringOrEmpty(root, "htmlHeader", html)) return VQX_E_BAD_ANSWER;
  settings->htmlHeader = heapCopy(html, blocks);
  clear.dismiss();
  return settings->htmlHeader != nullptr ? VQX_OK : VQX_E_NULL_TEXT;
}

int readVersionedClientSettings(std::string_view body, ClientSettings* settings,
                                CallerBlocks& blocks) {
  std::memset(settings, 0, sizeof *settings);
  ClearOnFailure clear(*settings, blocks);

  Json::Value root;
  if (!parseSettingsAnswer(body, root)) return VQX_E_BAD_ANSWER;
  const int leading = readLeadingTexts(root, *settings);
  if (leading == VQX_E_BAD_ANSWER) return leading;
  if (leading != VQX_OK) {
    clear.dismiss();  // nothing is allocated yet; the texts before the cut one stay
    return leading;
  }

  std::string text;
  // The identifiers are cut to their field without notice.
  if (!textOrEmpty(root, "customerId", text)) return VQX_E_BAD_ANSWER;
  boundedCopy(settings->customerId, kIdentifierCopySize, text.c_str());
  if (!textOrEmpty(root, "domainId", text)) return VQX_E_BAD_ANSWER;
  boundedCopy(settings->domainId, kIdentifierCopySize, text.c_str());

  const char* raw = nullptr;
  if (!stringOrEmpty(root, "htmlHeader", raw)) return VQX_E_BAD_ANSWER;
  settings->htmlHeader = heapCopy(raw, blocks);
  if (settings->htmlHeader == nullptr) return VQX_E_NULL_TEXT;

  if (!stringOrEmpty(root, "fileFormat", raw)) return VQX_E_BAD_ANSWER;
  settings->fileFormat = std::strcmp(raw, "2") == 0 ? kFileFormatTwo : kFileFormatDefault;

  // A template without a block is left out; the rest of the answer is still usable.
  if (!stringOrEmpty(root, "emailTemplate", raw)) return VQX_E_BAD_ANSWER;
  settings->emailTemplate = heapCopy(raw, blocks);

  if (!textOrEmpty(root, "docviewBaseUrl", text)) return VQX_E_BAD_ANSWER;
  const int viewer = boundedCopy(settings->docviewBaseUrl, kWideCopySize, text.c_str());

  if (readFeatureFlags(root, *settings, blocks) != VQX_OK) return VQX_E_BAD_ANSWER;
  // A cut viewer URL would send documents to the wrong address: nothing of the answer stays.
  if (viewer != VQX_OK) return viewer;
  clear.dismiss();
  return VQX_OK;
}

int readClientVersion(std::string_view body, ClientVersion* version) {
  Json::Value root;
  if (!parseSettingsAnswer(body, root)) return VQX_E_BAD_ANSWER;
  // Filled in a copy, so that an answer of the wrong shape leaves the caller's record as it
  // was; fields after a cut text keep the caller's content either way.
  ClientVersion draft;
  std::memcpy(&draft, version, sizeof draft);
  // The reading order differs from the field order: the version comes before the download URL.
  struct Field {
    const char* member;
    char* destination;
  };
  const Field fields[] = {
      {"base_url", draft.base_url},
      {"api_path", draft.api_path},
      {"uri_path", draft.uri_path},
      {"zul_client_version", draft.zul_client_version},
      {"zul_client_download_url", draft.zul_client_download_url},
  };
  std::string text;
  int status = VQX_OK;
  for (const Field& field : fields) {
    if (!textOrEmpty(root, field.member, text)) return VQX_E_BAD_ANSWER;
    status = boundedCopy(field.destination, kClientVersionFieldCopySize, text.c_str());
    if (status != VQX_OK) break;
  }
  std::memcpy(version, &draft, sizeof draft);
  return status;
}

}  // namespace vqx::settings
