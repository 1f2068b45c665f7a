// Member reading shared by the settings and version readers.
#include "settings/answer_members.h"

namespace vqx::settings {

bool parseKeepingWhatWasRead(std::string_view body, Json::Value& root) {
  // A body that is no JSON is no failure here: an empty or HTML body reads as an answer without
  // members. A document cut short or malformed before it closes has the wrong shape: the
  // members before the fault would be half an answer taken for a whole one.
  const JsonParse parsed = parseJson(body, root);
  if (parsed == JsonParse::kTooDeep || parsed == JsonParse::kBroken) return false;
  return root.isNull() || root.isObject();
}

bool memberAsText(const Json::Value& root, const char* name, std::string& text) {
  const Json::Value* member = findMember(root, name);
  if (member == nullptr) {
    text.clear();
    return true;
  }
  // A NUL would end the C text early: the wrong shape, not a shorter text.
  if (member->isArray() || member->isObject() || isStringWithNul(*member)) return false;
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
  if (!member->isString() || isStringWithNul(*member)) return false;
  text = member->asCString();
  return true;
}

}  // namespace vqx::settings
