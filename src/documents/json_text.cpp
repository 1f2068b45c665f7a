// The compact writer and the lookups and conversions of the document calls.
#include "documents/json_text.h"

#include <cstring>
#include <memory>
#include <sstream>

namespace vqx::documents {

std::string writeCompactJson(const Json::Value& value) {
  // Json::FastWriter would turn every byte of 0x80 and above into \uXXXX and garble invalid
  // UTF-8; the stream writer with emitUTF8 passes them through and is otherwise identical
  // once indentation is off, except that it adds no final line feed.
  Json::StreamWriterBuilder builder;
  builder["emitUTF8"] = true;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream text;
  writer->write(value, &text);
  text << '\n';
  return text.str();
}

Json::Value textList(const char* const* texts, int32_t count) {
  Json::Value list;  // null until the first text: the first append makes it an array
  if (texts == nullptr) return list;
  for (int32_t index = 0; index < count; ++index) {
    if (texts[index] != nullptr) list.append(Json::Value(texts[index]));
  }
  return list;
}

Json::Value parseAnswer(const std::string& body) {
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(body.data(), body.data() + body.size(), root, false)) {
    return Json::Value();
  }
  return root;
}

const Json::Value* findMember(const Json::Value& value, const char* name, bool* wrongShape) {
  if (value.isNull()) return nullptr;
  if (!value.isObject()) {
    *wrongShape = true;
    return nullptr;
  }
  return value.find(name, name + std::strlen(name));
}

bool readFlag(const Json::Value* value, VqxFlag* out) {
  if (value == nullptr) {
    *out = 0;
    return true;
  }
  if (!value->isConvertibleTo(Json::booleanValue)) return false;
  *out = value->asBool() ? 1 : 0;
  return true;
}

bool readInt(const Json::Value* value, int32_t* out) {
  if (value == nullptr) {
    *out = 0;
    return true;
  }
  if (!value->isConvertibleTo(Json::intValue)) return false;
  *out = value->asInt();
  return true;
}

bool readText(const Json::Value* value, std::string* out) {
  if (value == nullptr) {
    out->clear();
    return true;
  }
  if (!value->isConvertibleTo(Json::stringValue)) return false;
  *out = value->asString();
  return true;
}

}  // namespace vqx::documents
