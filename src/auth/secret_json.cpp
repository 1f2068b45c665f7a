// Secret-safe JSON writing and wiping (see secret_json.h).
#include "auth/secret_json.h"

#include <memory>
#include <ostream>
#include <streambuf>

#include "platform/secure_wipe.h"

namespace vqx::auth {
namespace {

// Enough for a sign-in body of the longest user name and password the record can hold in
// the usual case; escaped control characters may still make it grow.
constexpr std::size_t kInitialCapacity = 512;

// A stream buffer over a std::string that never lets the string reallocate by itself: when
// the text outgrows the buffer it is copied into a larger one and the old one is wiped.
class WipingStringBuffer : public std::streambuf {
 public:
  explicit WipingStringBuffer(std::string& out) : out_(out) {
    secureWipe(out_);
    out_.reserve(kInitialCapacity);
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    append(&ch, 1);
    return c;
  }

  std::streamsize xsputn(const char* data, std::streamsize count) override {
    if (count > 0) append(data, static_cast<std::size_t>(count));
    return count;
  }

 private:
  void append(const char* data, std::size_t count) {
    if (out_.size() + count > out_.capacity()) {
      std::string larger;
      larger.reserve(2 * (out_.size() + count));
      larger.assign(out_);
      secureWipe(out_);
      out_.swap(larger);
    }
    out_.append(data, count);
  }

  std::string& out_;
};

Json::StreamWriterBuilder compactBuilder() {
  Json::StreamWriterBuilder builder;
  // With no indentation the builder writes FastWriter's compact form, without its final line
  // feed; bytes of 0x80 and above are escaped by both (emitUTF8 stays false).
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  return builder;
}

}  // namespace

void writeCompactJson(const Json::Value& value, std::string& out) {
  WipingStringBuffer buffer(out);
  std::ostream stream(&buffer);
  const std::unique_ptr<Json::StreamWriter> writer(compactBuilder().newStreamWriter());
  writer->write(value, &stream);
  stream.put('\n');
}

void wipeJsonStrings(Json::Value& value) noexcept {
  switch (value.type()) {
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // The payload is the value's own heap block; writing through it is safe.
      if (value.getString(&begin, &end) && begin != nullptr && end > begin) {
        secureWipe(const_cast<char*>(begin), static_cast<std::size_t>(end - begin));
      }
      break;
    }
    case Json::arrayValue:
    case Json::objectValue:
      for (Json::Value& child : value) wipeJsonStrings(child);
      break;
    default:
      break;
  }
}

bool parseIgnoringVerdict(const char* text, std::size_t length, Json::Value& root) {
  try {
    Json::Reader reader;
    // The (begin, end) overload reads in place: the text is not copied into the reader.
    reader.parse(text, text + length, root, false);
    return true;
  } catch (const Json::Exception&) {
    return false;  // what it built so far stays in `root` for the caller to wipe
  }
}

}  // namespace vqx::auth
