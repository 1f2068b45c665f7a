// The JSON values of vqx's reports and their writer.
#include "json_value.h"

namespace vqxcli {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the well-formed UTF-8 sequence at text[at] (1 to 4), or 0 with `*invalid` set
// to the bytes to replace: the start of a sequence that breaks off (its maximal subpart), or
// one byte that cannot start a sequence.
size_t utf8Length(const std::string& text, size_t at, size_t* invalid) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte, narrower after some leads
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    *invalid = 1;  // a continuation byte, C0, C1 or F5 to FF
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) {
      *invalid = i;
      return 0;
    }
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    const unsigned char min = i == 1 ? low : 0x80;
    const unsigned char max = i == 1 ? high : 0xBF;
    if (next < min || next > max) {
      *invalid = i;
      return 0;
    }
  }
  return length;
}

void indent(std::string& out, int depth) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void write(std::string& out, const JsonValue& value, int depth) {
  switch (value.kind()) {
    case JsonValue::Kind::kNull:
      out += "null";
      return;
    case JsonValue::Kind::kBool:
      out += value.asBool() ? "true" : "false";
      return;
    case JsonValue::Kind::kInteger:
      out += std::to_string(value.asInteger());
      return;
    case JsonValue::Kind::kString:
      out += jsonString(value.asString());
      return;
    case JsonValue::Kind::kArray: {
      if (value.items().empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      const size_t count = value.items().size();
      for (size_t i = 0; i < count; ++i) {
        indent(out, depth + 1);
        write(out, value.items()[i], depth + 1);
        out += i + 1 < count ? ",\n" : "\n";
      }
      indent(out, depth);
      out += ']';
      return;
    }
    case JsonValue::Kind::kObject: {
      if (value.members().empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      const size_t count = value.members().size();
      for (size_t i = 0; i < count; ++i) {
        const JsonValue::Member& member = value.members()[i];
        indent(out, depth + 1);
        out += jsonString(member.name);
        out += ": ";
        write(out, member.value, depth + 1);
        out += i + 1 < count ? ",\n" : "\n";
      }
      indent(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

JsonValue::JsonValue(const char* text) {
  if (text == nullptr) return;
  kind_ = Kind::kString;
  string_ = text;
}

JsonValue& JsonValue::set(const std::string& name, JsonValue value) {
  if (kind_ == Kind::kNull) kind_ = Kind::kObject;
  for (Member& member : members_) {
    if (member.name == name) {
      member.value = std::move(value);
      return member.value;
    }
  }
  members_.push_back(Member{name, std::move(value)});
  return members_.back().value;
}

JsonValue& JsonValue::append(JsonValue value) {
  if (kind_ == Kind::kNull) kind_ = Kind::kArray;
  items_.push_back(std::move(value));
  return items_.back();
}

const JsonValue* JsonValue::find(const std::string& name) const {
  for (const Member& member : members_) {
    if (member.name == name) return &member.value;
  }
  return nullptr;
}

std::string jsonString(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      size_t invalid = 0;
      const size_t length = utf8Length(text, at, &invalid);
      if (length == 0) {
        out += kReplacement;
        at += invalid;
      } else {
        out.append(text, at, length);
        at += length;
      }
      continue;
    }
    ++at;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string jsonDocument(const JsonValue& value) {
  std::string out;
  write(out, value, 0);
  out += '\n';
  return out;
}

}  // namespace vqxcli
