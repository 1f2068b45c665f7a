// Member reading shared by the settings and version readers.
#include "settings/answer_members.h"

namespace vqx::settings {

bool parseKeepingWhatWasRead(std::string_view body, Json::Value& root) {
  // A syntax error is no failure here: an empty or HTML body reads as an answer without
  // members, and a body cut short keeps the members read before the cut.
  if (parseJson(body, root) == JsonParse::kTooDeep) return false;
  return root.isNull() || root.isObject();
}

bool memberAsText(const Json::Value& root, const char* name, std::string& text) {
  const Json::Value* member = findMember(root, name);
  if (member == nullptr) {
    text.clear();
    return true;
  }
  if (member->isArray() || member->isObject()) return false;
  const char* begin = nullptr;
  const char* end = nullptr;
  if (member->isString()) {
    // What asString gives, without a new string per member: `text` keeps its buffer.
    if (member->getString(&begin, &end)) {
      text.assign(begin, end);
    } else {
      text.clear();
    }
    return true;
  }
  text = member->asString();
  return true;
}

bool memberAsRawText(const Json::Value& root, const char* name, const char*& text) {
  static const char kEmpty[] = "";
  const Json::Value* member = findMember(root, name);
  if (member == nullptr) {
    text = kEmpty;
    return true;
  }
  if (!member->isString()) return false;
  text = member->asCString();
  return true;
}

}  // namespace vqx::settings
