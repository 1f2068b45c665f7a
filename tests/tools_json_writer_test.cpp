// The JSON writer the tools print their reports with (tools/common/json_value.h): escaping,
// invalid UTF-8, the one layout, and the layout check the other tools' suites rely on.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "json_strings.h"
#include "json_value.h"
#include "tools_support.h"

namespace {

using namespace vqxtest;

// Each case is checked twice: against the exact literal, and by reading the literal back with
// JsonCpp, which must give the bytes a script will see.
TEST(JsonWriter, EscapesStringsAndReplacesInvalidUtf8) {
  // The replacement character U+FFFD in its three UTF-8 bytes, which stands in for what cannot be
  // decoded.
  const std::string fffd = "\xEF\xBF\xBD";
  // `bytes` goes into the writer and `literal` must come out, quotes included. `readBack` equals
  // `bytes` unless some of them were not valid UTF-8.
  struct Case {
    const char* name;
    std::string bytes;
    std::string literal;
    std::string readBack;
  };
  // One replacement covers the longest start that could still have become a character: E2 82
  // before "A" gives one. A byte that rules the sequence out is counted on its own, so C0 AF gives
  // two, and E0 80 AF, a surrogate's ED A0 80 and F4 90 80 80 give three, three and four.
  const Case cases[] = {
      {"plain", "abc", "\"abc\"", "abc"},
      {"empty", "", "\"\"", ""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", "a\"b\\c"},
      {"slash and DEL stay", "a/b\x7F", "\"a/b\x7F\"", "a/b\x7F"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {"other controls", "\x01\x1F\x1B", R"("\u0001\u001f\u001b")", "\x01\x1F\x1B"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")", std::string("a\0b", 3)},
      {"two-byte UTF-8", "\xC3\xA9", "\"\xC3\xA9\"", "\xC3\xA9"},
      {"three-byte UTF-8", "\xE2\x82\xAC", "\"\xE2\x82\xAC\"", "\xE2\x82\xAC"},
      {"four-byte UTF-8", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},
      {"lone continuation byte", "a\x80z", "\"a" + fffd + "z\"", "a" + fffd + "z"},
      {"lead byte at the end", "a\xC3", "\"a" + fffd + "\"", "a" + fffd},
      {"lead byte before ASCII",
       "\xC3"
       "A",
       "\"" + fffd + "A\"", fffd + "A"},
      {"broken three-byte sequence is one replacement",
       "\xE2\x82"
       "A",
       "\"" + fffd + "A\"", fffd + "A"},
      {"four-byte start cut by the end", "\xF0\x9F\x98", "\"" + fffd + "\"", fffd},
      {"overlong two-byte form", "\xC0\xAF", "\"" + fffd + fffd + "\"", fffd + fffd},
      {"overlong three-byte form", "\xE0\x80\xAF", "\"" + fffd + fffd + fffd + "\"",
       fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\"", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\"",
       fffd + fffd + fffd + fffd},
      {"bytes that never start a sequence", "\xF5\xFF\xFE", "\"" + fffd + fffd + fffd + "\"",
       fffd + fffd + fffd},
      {"quote after a broken sequence", "\xC3\"", "\"" + fffd + "\\\"\"", fffd + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string literal = vqxcli::jsonString(c.bytes);
    EXPECT_EQ(literal, c.literal);
    // Wrapped in brackets so that the parsed document is an array, with the string as its element
    // 0.
    const Json::Value read = parseJson("[" + literal + "]");
    ASSERT_TRUE(read.isArray());
    EXPECT_EQ(vqxtest::plainString(read[0].asString()), c.readBack);
  }
}

// Members print in the order they were first set. Setting "zeta" a second time changes its value
// but not its place at the top.
TEST(JsonWriter, PrintsTheLayoutAndKeepsTheMemberOrder) {
  vqxcli::JsonValue root = vqxcli::JsonValue::object();
  root.set("zeta", "first");
  root.set("count", 3);
  // The two limits show that integers do not pass through a double, which cannot hold
  // 9223372036854775807 exactly.
  root.set("lowest", INT64_MIN);
  root.set("highest", INT64_MAX);
  root.set("flag", false);
  // A null C string is printed as JSON null, not as text.
  root.set("absent", static_cast<const char*>(nullptr));
  root.set("empty_object", vqxcli::JsonValue::object());
  root.set("empty_array", vqxcli::JsonValue::array());
  // set and append return a reference to the value they stored, which allows the chaining. `list`
  // points into `root`, so its uses are finished before `root` is changed again.
  vqxcli::JsonValue& list = root.set("nested", vqxcli::JsonValue::object()).set("list", {});
  list.append(1);
  list.append(vqxcli::JsonValue::object()).set("a", true);
  list.append(vqxcli::JsonValue::array());
  root.set("zeta", "replaced in place");
  const std::string expected = R"({
  "zeta": "replaced in place",
  "count": 3,
  "lowest": -9223372036854775808,
  "highest": 9223372036854775807,
  "flag": false,
  "absent": null,
  "empty_object": {},
  "empty_array": [],
  "nested": {
    "list": [
      1,
      {
        "a": true
      },
      []
    ]
  }
}
)";
  const std::string text = vqxcli::jsonDocument(root);
  EXPECT_EQ(text, expected);
  // checkLayout gives the member names of each object by path. In "nested.list[1]" the index
  // counts from 0, so it is the object after the number 1.
  const auto names = checkLayout(text);
  EXPECT_EQ(names.at(""),
            (std::vector<std::string>{"zeta", "count", "lowest", "highest", "flag", "absent",
                                      "empty_object", "empty_array", "nested"}));
  EXPECT_EQ(names.at("nested.list[1]"), std::vector<std::string>{"a"});
  EXPECT_EQ(parseJson(text)["lowest"].asInt64(), INT64_MIN);
}

// The checker above is what the program tests lean on: it must refuse the layouts it exists
// to keep out.
TEST(JsonWriter, LayoutCheckRefusesOtherLayouts) {
  // Some of these are valid JSON, such as the four-space indent or the single line, and must be
  // refused for their layout alone; others, such as the missing comma, are not JSON at all.
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"blank before the colon", "{\n  \"a\" : 1\n}\n"},
      {"nested object on its own line", "{\n  \"a\":\n  {\n    \"b\": 1\n  }\n}\n"},
      {"four-space indent", "{\n    \"a\": 1\n}\n"},
      {"empty object over two lines", "{\n  \"a\": {\n  }\n}\n"},
      {"missing comma", "{\n  \"a\": 1\n  \"b\": 2\n}\n"},
      {"trailing comma", "{\n  \"a\": 1,\n}\n"},
      {"two documents", "{\n  \"a\": 1\n}\n{\n  \"a\": 1\n}\n"},
      {"no final line feed", "{\n  \"a\": 1\n}"},
      {"one line", "{\"a\": 1}\n"},
      {"member twice", "{\n  \"a\": 1,\n  \"a\": 2\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes only when the statement reports exactly one non-fatal failure, so checkLayout has to
    // stop at its first finding and must not use ASSERT for it.
    EXPECT_NONFATAL_FAILURE(checkLayout(c.text), "");
  }
}

}  // namespace
