// The request-body writer: JSON strings, lists of them and objects, straight into the body.
#include "base/json_writer.h"

namespace vqx {
namespace {

// The bytes a JSON string cannot hold as they are: one lookup per byte of a long text.
struct EscapeTable {
  bool needed[256];
  constexpr EscapeTable() : needed() {
    for (int byte = 0; byte < 0x20; ++byte) needed[byte] = true;
    needed[static_cast<unsigned char>('"')] = true;
    needed[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscapeTable;

}  // namespace

void appendJsonString(SecretString& out, const char* text, std::size_t length) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out += '"';
  const char* const end = text + length;
  const char* unwritten = text;  // bytes before it are in `out`
  for (const char* at = text; at != end; ++at) {
    const unsigned char byte = static_cast<unsigned char>(*at);
    if (!kEscapeTable.needed[byte]) continue;
    out.append(unwritten, at);
    unwritten = at + 1;
    switch (byte) {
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
        out += "\\u00";
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0x0F];
        break;
    }
  }
  out.append(unwritten, end);
  out += '"';
}

void appendTextList(SecretString& out, const char* const* texts, int32_t count) {
  char separator = '[';  // becomes ',' once the first entry is written
  if (texts != nullptr) {
    for (int32_t index = 0; index < count; ++index) {
      if (texts[index] == nullptr) continue;
      out += separator;
      separator = ',';
      appendJsonString(out, texts[index], std::strlen(texts[index]));
    }
  }
  out += separator == '[' ? "null" : "]";
}

void JsonObjectWriter::name(const char* name) {
  out_ += separator_;
  separator_ = ',';
  out_ += '"';
  out_ += name;
  out_ += "\":";
}

void JsonObjectWriter::close() {
  if (separator_ == '{') out_ += '{';
  out_ += '}';
}

}  // namespace vqx
