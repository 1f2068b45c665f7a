// The tools: the library's whole flow through the local emulator (in this process), the vqx
// program's exit codes and output, `vqx demo`, and the vqx-emulator program as a child.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#if defined(VQX_TOOL_PATH)
#include <curl/curlver.h>
#include <httplib.h>
#include <json/json.h>
#if defined(_WIN32)
#include <aclapi.h>
#include <windows.h>
#else
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "certificates.h"
#include "emulator.h"
#include "json_strings.h"
#include "json_value.h"
#include "program_runner.h"
#include "proxy_lab.h"
#include "system.h"
#if defined(_WIN32)
#include "system_win.h"
#endif

namespace {

// The fixtures hand these accounts to their emulators. EmulatorFlow knows all three, while
// Programs knows just kUser, so a Programs test can name kColleague as a recipient but cannot sign
// in as that user.
constexpr char kUser[] = "alice@example.test";
constexpr char kColleague[] = "bob@example.test";
constexpr char kOutsider[] = "carol@example.test";
// Several tests search whole program outputs for this text to show that it does not leak, so it
// must stay a phrase that the programs would not print for another reason.
constexpr char kPassword[] = "correct horse";
// No test sets a customer or domain in the emulator's options, so these two must match what its
// service accepts by default; a sign-in with another customer is answered with 403 and code 4030.
constexpr char kCustomer[] = "demo-customer";
constexpr char kDomain[] = "demo-domain";

// ---- child processes ------------------------------------------------------------------------

using ProcessResult = vqxtest::ProgramResult;

// Runs a program of the build with `input` on standard input (never a terminal, so it cannot
// prompt), collecting its output; stopped after `limitSeconds`.
ProcessResult run(std::vector<std::string> args, const std::map<std::string, std::string>& env,
                  int limitSeconds = 60, const std::string& input = "") {
  return vqxtest::runProgram(args, env, limitSeconds, input);
}

#if !defined(_WIN32)
// Builds the null-terminated pointer array that execve takes. The pointers lead into `texts`
// itself, so that vector must outlive the result and must not be changed meanwhile. An empty
// string works too: its first character is the terminator.
std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return pointers;
}
#endif

// Wine's ntdll exports wine_get_version and that of Windows does not, so looking up the name
// decides. GetModuleHandleW takes no reference on the library, hence there is nothing to release.
bool underWine() {
#if defined(_WIN32)
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Whether only the file's owner may read or change it: mode 0600, or on Windows a protected
// ACL (nothing inherited) with one entry, which allows the user running the suite.
::testing::AssertionResult onlyOwnerMayRead(const std::string& path) {
#if defined(_WIN32)
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(vqxcli::toUtf16(path).c_str(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return ::testing::AssertionFailure() << "no security information for " << path;
  }
  // `acl` points into the descriptor's memory, so the descriptor has to stay until the last check.
  // The guard frees it on every return below.
  std::unique_ptr<void, decltype(&LocalFree)> release(descriptor, &LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  if ((control & SE_DACL_PROTECTED) == 0) {
    return ::testing::AssertionFailure()
           << path << " inherits access entries (control " << control << ", "
           << (acl == nullptr ? -1 : acl->AceCount) << " entries)";
  }
  // A null DACL means that everybody has full access, the opposite of what is wanted, so it fails
  // like a wrong entry count and is reported as -1 entries.
  if (acl == nullptr || acl->AceCount != 1) {
    return ::testing::AssertionFailure()
           << path << " has " << (acl == nullptr ? -1 : acl->AceCount) << " access entries";
  }
  ACCESS_ALLOWED_ACE* ace = nullptr;
  // The entry's type is tested before its account: a deny entry for the right user would give that
  // user nothing, and reading the entry as an ACCESS_ALLOWED_ACE is right just for this type.
  if (!GetAce(acl, 0, reinterpret_cast<void**>(&ace)) ||
      ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
    return ::testing::AssertionFailure() << path << ": the entry does not allow";
  }
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  // TokenUser fills in a TOKEN_USER with the SID it points to behind it in the same buffer. A SID
  // takes at most 68 bytes, so 256 leaves enough room for both.
  unsigned char user[256];
  DWORD size = 0;
  const bool got = GetTokenInformation(token, TokenUser, user, sizeof user, &size);
  CloseHandle(token);
  // An allow entry holds its SID in place, beginning at the SidStart field, so the address of that
  // field serves as the SID pointer.
  if (!got || !EqualSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &ace->SidStart)) {
    return ::testing::AssertionFailure() << path << ": the entry names another account";
  }
  return ::testing::AssertionSuccess();
#else
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return ::testing::AssertionFailure() << "no " << path;
  // The mask drops the file type and the set-id and sticky bits: a regular file with st_mode
  // 0100600 gives 0600. The comparison is exact, so a stricter mode such as 0400 fails as well.
  if ((info.st_mode & 0777) != 0600) {
    return ::testing::AssertionFailure()
           << path << " has mode " << std::oct << (info.st_mode & 0777);
  }
  return ::testing::AssertionSuccess();
#endif
}

// The check above where it can be made: Wine 8.0 keeps no ACL, it turns the one entry into
// Unix mode bits (owner and group) and reports a DACL made from those.
void expectOnlyOwnerMayRead(const std::string& path) {
  // The printed note keeps the left-out check visible in the log, where a silent return would look
  // like a passed one.
  if (underWine()) {
    std::cout << "[   NOTE   ] the ACL of " << path << " is not checked under Wine\n";
  } else {
    EXPECT_TRUE(onlyOwnerMayRead(path));
  }
}

// A parse error is recorded as a non-fatal failure and the caller goes on with what was read. A
// null JsonCpp value answers member lookups with null, so the later checks fail rather than stop
// the run.
Json::Value parseJson(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  Json::String problems;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &problems)) << problems << "\n" << text;
  return root;
}

// Whether a member name is what a script types after a dot: snake_case, nothing else.
bool snakeCase(const std::string& name) {
  static const std::regex pattern("[a-z][a-z0-9]*(_[a-z0-9]+)*");
  return std::regex_match(name, pattern);
}

// The layout of `vqx --json`, checked line by line without the tool's own writer: one
// document, two spaces of indent per level, `"name": value`, a nested object or array opening
// on its member's line, `{}` and `[]` when empty, a comma after every entry but the last, one
// line feed at the end. Returns the member names of each object in order, by path ("" for the
// root, "result", "result.documents[0]"); every fault is a test failure.
std::map<std::string, std::vector<std::string>> checkLayout(const std::string& text) {
  std::map<std::string, std::vector<std::string>> names;
  // Group 1 is the name with its escapes as written, group 2 the rest of the line. Exactly one
  // blank must follow the colon and none may precede it, which is how `"a" : 1` is refused.
  static const std::regex member(R"re("((?:[^"\\]|\\.)*)": (.*))re");
  // Numbers are whole numbers without leading zeros, so 1.5, 1e3 and 01 are faults. This fits a
  // writer that prints integers; a tool that began to print fractions would need a wider pattern
  // here.
  static const std::regex scalar(R"re("(?:[^"\\]|\\.)*"|-?(?:0|[1-9][0-9]*)|true|false|null)re");
  struct Open {
    bool object;
    std::string path;
    // Entries seen so far. It tells the first entry, which needs no comma before it, from the
    // later ones, and it is the index of the next element of an array.
    size_t entries;
    // Whether the line that finished the latest entry ended in a comma. For a nested container
    // that is the line of its closing bracket, not the line that opened it.
    bool lastHadComma;
  };
  // The containers open at the current line, the root first. The depth gives the indent: with the
  // root, "result", "result.documents" and "result.documents[0]" open the stack holds 4, and a
  // member of that last object stands 8 blanks in.
  std::vector<Open> open;
  bool done = false;
  // This has to be tested on the text itself, since std::getline yields the same lines with or
  // without a final line feed.
  if (text.size() < 2 || text.back() != '\n' || text[text.size() - 2] == '\n') {
    ADD_FAILURE() << "the document must end in exactly one line feed:\n" << text;
    return names;
  }
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    // Used as `return fault(...), names`: the comma operator makes the call and then yields the
    // names gathered so far. The check thus stops at the first fault with exactly one failure,
    // which LayoutCheckRefusesOtherLayouts relies on.
    auto fault = [&](const char* what) {
      ADD_FAILURE() << "line " << number << ": " << what << ": [" << line << "]\n" << text;
    };
    if (done) return fault("text after the document"), names;
    if (open.empty()) {
      if (line != "{") return fault("the document is not an object"), names;
      open.push_back({true, "", 0, false});
      continue;
    }
    const size_t spaces = line.find_first_not_of(' ');
    std::string body = spaces == std::string::npos ? "" : line.substr(spaces);
    // A comma inside a string value cannot be mistaken for this one, because the string's closing
    // quote comes after it.
    const bool comma = !body.empty() && body.back() == ',';
    if (comma) body.pop_back();
    const bool closing = body == "}" || body == "]";
    // A closing bracket stands at the level of the line that opened it, one step further out than
    // the entries. `open` is not empty here, so the subtraction cannot wrap. A blank line gives
    // npos and fails here too.
    if (spaces != 2 * (open.size() - (closing ? 1 : 0))) return fault("wrong indent"), names;
    // push_back and pop_back on `open` end the life of this reference, so the entry is counted
    // before a nested container is pushed, and the branches that push or pop do not touch `top`
    // afterwards.
    Open& top = open.back();
    if (closing) {
      if ((body == "}") != top.object) return fault("closes what is not open"), names;
      if (top.entries == 0) return fault("an empty container must be {} or []"), names;
      if (top.lastHadComma) return fault("comma after the last entry"), names;
      open.pop_back();
      // Closing the root ends the document: a comma here has no entry to separate, and a line that
      // follows is a fault. For a nested container the comma belongs to the parent's entry, so it
      // is noted in the parent.
      if (open.empty()) {
        if (comma) return fault("comma after the document"), names;
        done = true;
      } else {
        open.back().lastHadComma = comma;
      }
      continue;
    }
    // Commas are judged one line late. An entry without one is wrong just when another entry
    // follows, and an entry with one is wrong just when the closing bracket follows, so both tests
    // look back at lastHadComma.
    if (top.entries > 0 && !top.lastHadComma) return fault("no comma before this entry"), names;
    std::string value = body;
    // The index is taken before the entry is counted: the first element of "result.documents" gets
    // the path "result.documents[0]". For an object's member this path is replaced below by the
    // one built from its name.
    std::string path = top.path + "[" + std::to_string(top.entries) + "]";
    if (top.object) {
      std::smatch parts;
      if (!std::regex_match(body, parts, member)) return fault("not \"name\": value"), names;
      // The list keeps the order in which the members were written, which callers compare exactly.
      // A JSON parser would quietly merge a repeated name, so repetition has to be caught here.
      std::vector<std::string>& seen = names[top.path];
      if (std::find(seen.begin(), seen.end(), parts[1].str()) != seen.end()) {
        return fault("member given twice"), names;
      }
      seen.push_back(parts[1].str());
      value = parts[2].str();
      path = top.path.empty() ? parts[1].str() : top.path + "." + parts[1].str();
    }
    ++top.entries;
    if (value == "{" || value == "[") {
      if (comma) return fault("comma after an opening bracket"), names;
      open.push_back({value == "{", path, 0, false});
      if (value == "{") names[path];
    } else if (value == "{}" || value == "[]") {
      // Enters an empty object with an empty list, so that a caller can tell it from an object
      // that is missing altogether. Arrays get no entry of their own.
      if (value == "{}") names[path];
      top.lastHadComma = comma;
    } else if (std::regex_match(value, scalar)) {
      top.lastHadComma = comma;
    } else {
      return fault("not a value on one line"), names;
    }
  }
  // Reached when the text ends with containers still open, as the text "{" with a line feed would.
  if (!done) ADD_FAILURE() << "the document does not close:\n" << text;
  return names;
}

// ---- the JSON writer of vqx -----------------------------------------------------------------

// Each case is checked twice: against the exact literal, and by reading the literal back with
// JsonCpp, which must give the bytes a script will see.
TEST(JsonWriter, EscapesStringsAndReplacesInvalidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string bytes;
    std::string literal;
    std::string readBack;
  };
  // The longest valid start of a sequence becomes one replacement. E2 82 before "A" is such a
  // start, hence one. After E0 a second byte must be A0 to BF, so in E0 80 AF no two bytes belong
  // together and three replacements result; ED A0 and F4 90 break in the same way. Where "A"
  // follows a hex escape the literal is split, because the compiler would read the letter as
  // another hex digit.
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
    // The one-element array makes a whole document of the literal. The ASSERT below it stops the
    // case when the parse gave something else, which could not be indexed.
    const Json::Value read = parseJson("[" + literal + "]");
    ASSERT_TRUE(read.isArray());
    EXPECT_EQ(vqxtest::plainString(read[0].asString()), c.readBack);
  }
}

TEST(JsonWriter, PrintsTheLayoutAndKeepsTheMemberOrder) {
  vqxcli::JsonValue root = vqxcli::JsonValue::object();
  root.set("zeta", "first");
  root.set("count", 3);
  // The two ends of the 64-bit range show that numbers do not pass through a double:
  // 9223372036854775807 would come back as 9223372036854775808.
  root.set("lowest", INT64_MIN);
  root.set("highest", INT64_MAX);
  root.set("flag", false);
  // A null pointer to text must come out as the JSON value null, neither as an empty string nor as
  // a crash.
  root.set("absent", static_cast<const char*>(nullptr));
  root.set("empty_object", vqxcli::JsonValue::object());
  root.set("empty_array", vqxcli::JsonValue::array());
  // `set` returns a reference to the stored value, so the calls can be chained and `list` builds
  // the array in place inside root. The value set from {} turns into an array with its first
  // append, as the expected text shows.
  vqxcli::JsonValue& list = root.set("nested", vqxcli::JsonValue::object()).set("list", {});
  list.append(1);
  list.append(vqxcli::JsonValue::object()).set("a", true);
  list.append(vqxcli::JsonValue::array());
  // Setting a name a second time changes the value and keeps the position: "zeta" stays the first
  // member and appears once.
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
  const auto names = checkLayout(text);
  EXPECT_EQ(names.at(""),
            (std::vector<std::string>{"zeta", "count", "lowest", "highest", "flag", "absent",
                                      "empty_object", "empty_array", "nested"}));
  // The index counts the plain number before it: element 0 is 1, element 1 is the object. Elements
  // 0 and 2 are no objects and so have no entry in the map.
  EXPECT_EQ(names.at("nested.list[1]"), std::vector<std::string>{"a"});
  EXPECT_EQ(parseJson(text)["lowest"].asInt64(), INT64_MIN);
}

// The checker above is what the program tests lean on: it must refuse the layouts it exists
// to keep out.
TEST(JsonWriter, LayoutCheckRefusesOtherLayouts) {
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
    // The macro demands exactly one non-fatal failure from the statement and hides it from the
    // result. The empty text matches whatever message comes, so a case proves that a layout is
    // refused, not for which reason.
    EXPECT_NONFATAL_FAILURE(checkLayout(c.text), "");
  }
}

// ---- the library against the emulator -------------------------------------------------------

DocumentInfo makeDocument(const std::string& header, std::vector<const char*>* recipients) {
  DocumentInfo d{};
  // The strict comparison leaves room for the terminator, which the copy of size + 1 bytes brings
  // along. The ASSERT returns from the lambda alone: a text that is too long fails the test and
  // leaves its field empty.
  auto put = [](char* field, size_t width, const std::string& text) {
    ASSERT_LT(text.size(), width);
    std::memcpy(field, text.c_str(), text.size() + 1);
  };
  put(d.docHeader, sizeof d.docHeader, header);
  put(d.filename, sizeof d.filename, "plan.docx");
  put(d.location, sizeof d.location, "/home/alice");
  put(d.uuid, sizeof d.uuid, "device-1");
  put(d.name, sizeof d.name, "laptop");
  put(d.clientVersion, sizeof d.clientVersion, "1.0.0");
  put(d.os, sizeof d.os, "Linux");
  put(d.osVersion, sizeof d.osVersion, "6.1");
  put(d.type, sizeof d.type, "desktop");
  put(d.make, sizeof d.make, "test");
  if (recipients != nullptr && !recipients->empty()) {
    d.recipientCount = static_cast<int32_t>(recipients->size());
    d.recipients = recipients->data();
  }
  return d;
}

class EmulatorFlow : public ::testing::Test {
 public:
  // One emulator serves the whole suite, so documents registered by one test are still there in
  // the next. That is why the tests use document headers of their own, such as "flow-document" and
  // "shared-document".
  static void SetUpTestSuite() {
    ASSERT_EQ(initZULRestClient(), VQX_OK);
    vqxemu::EmulatorOptions options;
    options.users = {{kUser, kPassword}, {kColleague, kPassword}, {kOutsider, kPassword}};
    emulator_ = new vqxemu::Emulator(options);
    std::string problem;
    ASSERT_TRUE(emulator_->start(&problem)) << problem;
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
    deinitZULRestClient();
  }

 protected:
  void SetUp() override {
    // When the library could not be initialised the emulator was not created. A fatal failure here
    // keeps the test body from running on a null pointer.
    ASSERT_NE(emulator_, nullptr);
    // The configuration belongs to the library as a whole, not to a context, and other tests in
    // this program set and clear it. It is therefore set again before each test of the fixture.
    setConfiguration(emulator_->caFile().c_str(), nullptr, nullptr, nullptr, 0);
  }

  static std::string host() { return emulator_->host(); }

  // Signs `user` in; the context is the caller's.
  static int signIn(const char* user, const char* password, AuthContext& context,
                    RestErrorInfo& error, const char* customer = kCustomer) {
    // Clearing the context first means that a refused sign-in cannot look successful through the
    // user id or tokens of an earlier one.
    std::memset(&context, 0, sizeof context);
    std::strcpy(context.user, user);
    std::strcpy(context.password, password);
    return authenticate(host().c_str(), customer, kDomain, nullptr, &context, &error);
  }

  static vqxemu::Emulator* emulator_;
};

vqxemu::Emulator* EmulatorFlow::emulator_ = nullptr;

// The token of one sign-in carries the settings, registration, unlock and capability calls. The
// refresh then replaces it, so what needs the first token has to come before the refresh, and the
// proof that it is refused after.
TEST_F(EmulatorFlow, OneUsersDayThroughEveryExport) {
  RestErrorInfo error{};
  ASSERT_EQ(getQIXCloudRestAPIStatus(host().c_str(), &error), VQX_OK);

  auto context = std::make_unique<AuthContext>();
  ASSERT_EQ(signIn(kUser, kPassword, *context, error), VQX_OK) << error.message;
  // The user id travels inside the access token the emulator signed.
  EXPECT_EQ(std::string(context->userId), emulator_->userId(kUser));
  EXPECT_FALSE(emulator_->userId(kUser).empty());
  EXPECT_EQ(std::string(context->version), "1");
  // Comparing differences keeps the check independent of the clock. The times are in seconds: 3600
  // is one hour, 1728000 is 20 days.
  EXPECT_EQ(context->accessExpiry - context->creationTime, 3600);
  EXPECT_EQ(context->refreshExpiry - context->creationTime, 1728000);
  // A copy, because refreshToken writes the new token into the same context and the old one is
  // needed afterwards.
  const std::string firstToken = context->accessToken;

  ClientVersion version{};
  ASSERT_EQ(getClientVersion(host().c_str(), &version, &error), VQX_OK);
  EXPECT_EQ(std::string(version.base_url), emulator_->baseUrl());
  EXPECT_EQ(std::string(version.zul_client_version), "1.0.0");

  ClientSettings plain{};
  ASSERT_EQ(
      getClientSettings(host().c_str(), kCustomer, kDomain, firstToken.c_str(), &plain, &error),
      VQX_OK);
  EXPECT_EQ(plain.fileFormat, 1);
  EXPECT_EQ(std::string(plain.apiBaseUrl), emulator_->baseUrl() + "/r3_zul/v1/zul/core/");
  EXPECT_EQ(std::string(plain.publicKey).rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
  ASSERT_NE(plain.htmlHeader, nullptr);
  // The library allocates the long texts of the settings and hands them to the caller, who
  // releases each with freeRestCallData. The call with a version fills three such fields, the one
  // without it just this one.
  freeRestCallData(plain.htmlHeader);

  ClientSettings versioned{};
  ASSERT_EQ(getClientSettingsWithVersion(host().c_str(), kCustomer, kDomain, firstToken.c_str(), 12,
                                         1, 1, 1, &versioned, &error),
            VQX_OK)
      << error.message;
  // The call without a version was answered with format 1, this one with format 2, so the version
  // sent does change the service's answer.
  EXPECT_EQ(versioned.fileFormat, 2);
  EXPECT_EQ(std::string(versioned.customerId), kCustomer);
  EXPECT_EQ(std::string(versioned.domainId), kDomain);
  ASSERT_NE(versioned.featureFlags, nullptr);
  EXPECT_EQ(std::string(versioned.featureFlags), "offlineAccess,editAccessIntent,agentless");
  ASSERT_NE(versioned.emailTemplate, nullptr);
  EXPECT_NE(std::string(versioned.emailTemplate), "");
  freeRestCallData(versioned.htmlHeader);
  freeRestCallData(versioned.emailTemplate);
  freeRestCallData(versioned.featureFlags);

  std::vector<const char*> recipients = {kColleague};
  DocumentInfo document = makeDocument("flow-document", &recipients);
  // This flag is what makes the capabilities further down include CAP_CAN_EDIT_ACCESS.
  // RecipientGetsTheKeyWithFewerPermissions registers without it, and there even the owner gets
  // CAP_CAN_DECRYPT alone.
  document.editAccess = 1;
  ASSERT_EQ(
      registerDocument(host().c_str(), kCustomer, kDomain, firstToken.c_str(), &document, &error),
      VQX_OK)
      << error.message;

  DocumentPermissions permissions{};
  ASSERT_EQ(unlockDocument(host().c_str(), kCustomer, kDomain, firstToken.c_str(), &document,
                           &permissions, &error),
            VQX_OK);
  EXPECT_EQ(std::strlen(permissions.fek), 44u);
  for (VqxFlag granted : {permissions.copyPaste, permissions.print, permissions.edit,
                          permissions.save, permissions.saveAs, permissions.allowOffline}) {
    EXPECT_EQ(granted, 1);
  }
  EXPECT_EQ(permissions.expiry, 30);

  // The second id was not registered. The call still succeeds, and the answer keeps the order of
  // the question: entry 0 carries the rights, entry 1 has none.
  const char* ids[] = {"flow-document", "never-registered"};
  UserCapabilities capabilities;
  ASSERT_EQ(getUserCapabilities(host().c_str(), kCustomer, kDomain, firstToken.c_str(), 0, ids, 2,
                                &capabilities, &error),
            VQX_OK);
  EXPECT_EQ(capabilities.generalFlags, CAP_CAN_ENCRYPT);
  ASSERT_EQ(capabilities.documentCapabilities.size(), 2u);
  EXPECT_EQ(std::string(capabilities.documentCapabilities[0].documentUUID), "flow-document");
  EXPECT_EQ(capabilities.documentCapabilities[0].capabilities,
            CAP_CAN_DECRYPT | CAP_CAN_EDIT_ACCESS);
  EXPECT_EQ(capabilities.documentCapabilities[1].capabilities, 0);

  ASSERT_EQ(refreshToken(host().c_str(), kCustomer, kDomain, nullptr, context.get(), &error),
            VQX_OK)
      << error.message;
  const std::string secondToken = context->accessToken;
  EXPECT_NE(secondToken, firstToken);
  EXPECT_EQ(std::string(context->userId), emulator_->userId(kUser));

  // Rotation: the replaced token is refused with the service's error body.
  RestErrorInfo refused{};
  ClientSettings stale{};
  EXPECT_EQ(
      getClientSettings(host().c_str(), kCustomer, kDomain, firstToken.c_str(), &stale, &refused),
      VQX_E_HTTP);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.apiError.code, 4010);
  EXPECT_EQ(std::strlen(refused.requestId), 32u);

  // The stored blob restores the renewed context.
  auto restored = std::make_unique<AuthContext>();
  ASSERT_EQ(importAuthContext(context->authBlob, restored.get()), VQX_OK);
  EXPECT_EQ(std::string(restored->accessToken), secondToken);

  const std::string url = emulator_->baseUrl() + "/r3_zul/v1/zul/core/getUserCapabilities";
  const std::string authorization = "Authorization: " + secondToken;
  const std::string customer = std::string("x-tolm-customer-id: ") + kCustomer;
  const std::string domain = std::string("x-tolm-domain-id: ") + kDomain;
  // The generic call takes complete header lines, ended by a null pointer, and adds no signed-in
  // user by itself. The token stands directly after "Authorization: ", with no scheme word before
  // it.
  const char* lines[] = {authorization.c_str(), customer.c_str(), domain.c_str(), nullptr};
  int32_t httpStatus = 0;
  char* body = nullptr;
  // The method is given in small letters here on purpose of coverage:
  // MalformedRequestsGetTheErrorBodyToo passes capitals, and both spellings are accepted.
  ASSERT_EQ(genericRestCall("post", url.c_str(), lines, "{\"isManaged\":true}", &httpStatus, &body),
            VQX_OK);
  EXPECT_EQ(httpStatus, 200);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(parseJson(body)["generalCapabilities"][0].asString(), "canEncrypt");
  freeRestCallData(body);
}

// What the emulator refuses, as the library's caller sees it: status, HTTP status, the
// service's error code, and the request id of the failed request.
TEST_F(EmulatorFlow, RefusalsCarryTheServiceErrorBody) {
  auto owner = std::make_unique<AuthContext>();
  // A valid account that neither owns the document nor receives it. It separates the refusal for
  // lack of rights (4032) from the one for an unknown document (4031).
  auto outsider = std::make_unique<AuthContext>();
  RestErrorInfo error{};
  ASSERT_EQ(signIn(kUser, kPassword, *owner, error), VQX_OK);
  ASSERT_EQ(signIn(kOutsider, kPassword, *outsider, error), VQX_OK);
  DocumentInfo registered = makeDocument("refusal-document", nullptr);
  ASSERT_EQ(
      registerDocument(host().c_str(), kCustomer, kDomain, owner->accessToken, &registered, &error),
      VQX_OK);
  DocumentInfo unknown = makeDocument("refusal-unknown", nullptr);

  struct Case {
    const char* name;
    std::function<int(RestErrorInfo&)> call;
    int httpStatus;
    int serviceCode;
  };
  // Four cases share the HTTP status 403 and differ just in the service code, 4030 to 4033, so the
  // code is what a caller has to look at. A wrong password and an unknown user get the same 401
  // and 4011: the answer does not tell which of the two it was.
  const Case cases[] = {
      {"wrong password",
       [&](RestErrorInfo& e) {
         auto c = std::make_unique<AuthContext>();
         return signIn(kUser, "wrong", *c, e);
       },
       401, 4011},
      {"unknown user",
       [&](RestErrorInfo& e) {
         auto c = std::make_unique<AuthContext>();
         return signIn("nobody@example.test", kPassword, *c, e);
       },
       401, 4011},
      {"other customer",
       [&](RestErrorInfo& e) {
         auto c = std::make_unique<AuthContext>();
         return signIn(kUser, kPassword, *c, e, "other-customer");
       },
       403, 4030},
      {"token that is not one",
       [&](RestErrorInfo& e) {
         ClientSettings s{};
         return getClientSettings(host().c_str(), kCustomer, kDomain, "not.a.token", &s, &e);
       },
       401, 4010},
      {"unlock of an unregistered document",
       [&](RestErrorInfo& e) {
         DocumentPermissions p{};
         return unlockDocument(host().c_str(), kCustomer, kDomain, owner->accessToken, &unknown, &p,
                               &e);
       },
       403, 4031},
      {"unlock by a user it was not shared with",
       [&](RestErrorInfo& e) {
         DocumentPermissions p{};
         return unlockDocument(host().c_str(), kCustomer, kDomain, outsider->accessToken,
                               &registered, &p, &e);
       },
       403, 4032},
      {"registering another user's document",
       [&](RestErrorInfo& e) {
         return registerDocument(host().c_str(), kCustomer, kDomain, outsider->accessToken,
                                 &registered, &e);
       },
       403, 4033},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestErrorInfo e{};
    EXPECT_EQ(c.call(e), VQX_E_HTTP);
    EXPECT_EQ(e.status, c.httpStatus);
    EXPECT_EQ(e.apiError.status, c.httpStatus);
    EXPECT_EQ(e.apiError.code, c.serviceCode);
    EXPECT_STRNE(e.apiError.message, "");
    // `message` holds the service's answer as JSON text and `apiError` its separate fields. Both
    // must tell the same code.
    EXPECT_EQ(parseJson(e.message)["code"].asInt(), c.serviceCode);
    EXPECT_EQ(std::strlen(e.requestId), 32u);
  }
}

// Failures the emulator finds in the request itself, or that its HTTP layer refuses, still
// answer with the service's error body.
TEST_F(EmulatorFlow, MalformedRequestsGetTheErrorBodyToo) {
  auto context = std::make_unique<AuthContext>();
  RestErrorInfo error{};
  ASSERT_EQ(signIn(kUser, kPassword, *context, error), VQX_OK);
  const std::string core = emulator_->baseUrl() + "/r3_zul/v1/zul/core/";
  const std::string authorization = std::string("Authorization: ") + context->accessToken;
  const std::string customer = std::string("x-tolm-customer-id: ") + kCustomer;
  const std::string domain = std::string("x-tolm-domain-id: ") + kDomain;
  // The body is too long and is no JSON either. The expected 413 instead of 400 shows that the
  // size is judged before the content is parsed.
  const std::string tooLarge(1100000, 'a');
  struct Case {
    const char* name;
    const char* method;
    std::string url;
    std::string body;
    int httpStatus;
    int serviceCode;
  };
  // The first two cases keep two refusals apart: a path the service does not have gives 404, a
  // path it has but not with this method gives 405.
  const Case cases[] = {
      {"unknown path", "GET", emulator_->baseUrl() + "/r3_zul/v2/nothing", "", 404, 4040},
      {"wrong method", "DELETE", emulator_->baseUrl() + "/r3_zul/status", "", 405, 4050},
      {"body that is not JSON", "POST", core + "registerDocument", "{\"docHeader\":", 400, 4000},
      {"document without its device", "POST", core + "registerDocument",
       "{\"docHeader\":\"d\",\"filename\":\"f\",\"location\":\"l\"}", 400, 4000},
      {"member the service does not know", "POST", core + "getUserCapabilities",
       "{\"isManaged\":false,\"extra\":1}", 400, 4000},
      {"settings query with a bad switch", "GET", core + "clientSettings?v=1&email=yes&agentless=0",
       "", 400, 4000},
      {"body over the limit", "POST", core + "registerDocument", tooLarge, 413, 4130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* lines[] = {authorization.c_str(), customer.c_str(), domain.c_str(), nullptr};
    int32_t httpStatus = 0;
    char* body = nullptr;
    // An HTTP error is reported in the return value, yet the status and body are delivered as for
    // a success. The caller therefore has a body to free in this case too.
    EXPECT_EQ(genericRestCall(c.method, c.url.c_str(), lines, c.body.c_str(), &httpStatus, &body),
              VQX_E_HTTP);
    EXPECT_EQ(httpStatus, c.httpStatus);
    ASSERT_NE(body, nullptr);
    const Json::Value answer = parseJson(body);
    EXPECT_EQ(answer["code"].asInt(), c.serviceCode);
    EXPECT_EQ(answer["status"].asInt(), c.httpStatus);
    EXPECT_TRUE(answer["message"].isString());
    freeRestCallData(body);
  }
}

TEST_F(EmulatorFlow, RecipientGetsTheKeyWithFewerPermissions) {
  auto owner = std::make_unique<AuthContext>();
  auto colleague = std::make_unique<AuthContext>();
  RestErrorInfo error{};
  ASSERT_EQ(signIn(kUser, kPassword, *owner, error), VQX_OK);
  ASSERT_EQ(signIn(kColleague, kPassword, *colleague, error), VQX_OK);
  EXPECT_EQ(std::string(colleague->userId), emulator_->userId(kColleague));
  EXPECT_NE(std::string(colleague->userId), std::string(owner->userId));

  std::vector<const char*> recipients = {"BOB@example.test"};  // e-mail case does not matter
  DocumentInfo document = makeDocument("shared-document", &recipients);
  ASSERT_EQ(
      registerDocument(host().c_str(), kCustomer, kDomain, owner->accessToken, &document, &error),
      VQX_OK);

  DocumentPermissions mine{};
  DocumentPermissions theirs{};
  ASSERT_EQ(unlockDocument(host().c_str(), kCustomer, kDomain, owner->accessToken, &document, &mine,
                           &error),
            VQX_OK);
  ASSERT_EQ(unlockDocument(host().c_str(), kCustomer, kDomain, colleague->accessToken, &document,
                           &theirs, &error),
            VQX_OK);
  // Sharing hands over the same key and reduces just the rights around it: the recipient may
  // print, but may not edit, copy or go offline.
  EXPECT_STREQ(theirs.fek, mine.fek);
  EXPECT_EQ(theirs.print, 1);
  EXPECT_EQ(theirs.edit, 0);
  EXPECT_EQ(theirs.copyPaste, 0);
  EXPECT_EQ(theirs.allowOffline, 0);

  // Registered without the edit-access intent: nobody may change its access settings.
  const char* ids[] = {"shared-document"};
  UserCapabilities ownerCaps;
  UserCapabilities colleagueCaps;
  ASSERT_EQ(getUserCapabilities(host().c_str(), kCustomer, kDomain, owner->accessToken, 0, ids, 1,
                                &ownerCaps, &error),
            VQX_OK);
  ASSERT_EQ(getUserCapabilities(host().c_str(), kCustomer, kDomain, colleague->accessToken, 1, ids,
                                1, &colleagueCaps, &error),
            VQX_OK);
  ASSERT_EQ(ownerCaps.documentCapabilities.size(), 1u);
  ASSERT_EQ(colleagueCaps.documentCapabilities.size(), 1u);
  EXPECT_EQ(ownerCaps.documentCapabilities[0].capabilities, CAP_CAN_DECRYPT);
  EXPECT_EQ(colleagueCaps.documentCapabilities[0].capabilities, CAP_CAN_DECRYPT);
}

// The other two ways the emulator runs: tokens answered directly, and plain HTTP.
TEST(EmulatorVariants, DirectTokenAnswersAndPlainHttp) {
  // These tests use no fixture, so this one starts and ends the library itself. The emulator of a
  // round is destroyed at the end of that round, before the library is shut down.
  ASSERT_EQ(initZULRestClient(), VQX_OK);
  struct Variant {
    const char* name;
    bool directAuth;
    bool plainHttp;
  };
  for (const Variant v : {Variant{"direct tokens over https", true, false},
                          Variant{"blob over plain http", false, true}}) {
    SCOPED_TRACE(v.name);
    vqxemu::EmulatorOptions options;
    options.service.directAuth = v.directAuth;
    options.plainHttp = v.plainHttp;
    options.users = {{kUser, kPassword}};
    vqxemu::Emulator emulator(options);
    std::string problem;
    ASSERT_TRUE(emulator.start(&problem)) << problem;
    EXPECT_EQ(emulator.caFile().empty(), v.plainHttp);
    EXPECT_EQ(emulator.host().rfind("http://", 0) == 0, v.plainHttp);
    // The library must be told which form of token answer to expect: the flag goes together with
    // the emulator's directAuth option, and the CA file with https.
    setConfiguration(v.plainHttp ? nullptr : emulator.caFile().c_str(), nullptr, nullptr, nullptr,
                     v.directAuth ? CONFIG_DIRECT_AUTH : 0);

    RestErrorInfo error{};
    auto context = std::make_unique<AuthContext>();
    std::strcpy(context->user, kUser);
    std::strcpy(context->password, kPassword);
    ASSERT_EQ(
        authenticate(emulator.host().c_str(), kCustomer, kDomain, nullptr, context.get(), &error),
        VQX_OK)
        << error.message;
    EXPECT_EQ(std::string(context->userId), emulator.userId(kUser));
    // A direct answer is stored as the JSON itself, a blob as Base64.
    EXPECT_EQ(context->authBlob[0] == '{', v.directAuth);
    auto restored = std::make_unique<AuthContext>();
    ASSERT_EQ(importAuthContext(context->authBlob, restored.get()), VQX_OK);
    EXPECT_STREQ(restored->accessToken, context->accessToken);
    EXPECT_STREQ(restored->userId, context->userId);
  }
  // The configuration outlives the emulators of the loop. Clearing it keeps a CA file or the
  // direct-answer flag of this test from reaching the next one.
  setConfiguration(nullptr, nullptr, nullptr, nullptr, 0);
  deinitZULRestClient();
}

TEST(EmulatorVariants, RefusesAddressesOffLoopback) {
  // The two wildcard addresses, an outside address, and a name. "localhost" is refused although it
  // would normally resolve to loopback: the emulator wants the address itself.
  for (const char* address : {"0.0.0.0", "192.0.2.1", "::", "localhost"}) {
    SCOPED_TRACE(address);
    vqxemu::EmulatorOptions options;
    options.bindAddress = address;
    vqxemu::Emulator emulator(options);
    std::string problem;
    EXPECT_FALSE(emulator.start(&problem));
    EXPECT_NE(problem.find("loopback"), std::string::npos) << problem;
  }
}

// ---- the programs ---------------------------------------------------------------------------

class Programs : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    vqxemu::EmulatorOptions options;
    options.users = {{kUser, kPassword}};
    // The service's clock, which a test may set back to issue tokens that are already stale.
    options.service.clock = [] {
      return static_cast<int64_t>(std::time(nullptr)) + clockOffset_.load();
    };
    emulator_ = new vqxemu::Emulator(options);
    std::string problem;
    ASSERT_TRUE(emulator_->start(&problem)) << problem;
    folder_ = vqxcli::makePrivateTemporaryFolder("vqx-tools-test-");
    ASSERT_FALSE(folder_.empty()) << vqxcli::lastSystemError();
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
    std::remove((vqxcli::joinPath(folder_, "context")).c_str());
    vqxcli::removeEmptyFolder(folder_);
  }

 protected:
  static std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    // emplace leaves an existing entry alone, so what a test passes in `extra` wins over these
    // defaults. That is how a case replaces VQX_CA_FILE.
    extra.emplace("VQX_HOST", emulator_->host());
    extra.emplace("VQX_CA_FILE", emulator_->caFile());
    extra.emplace("VQX_CUSTOMER_ID", kCustomer);
    extra.emplace("VQX_DOMAIN_ID", kDomain);
    return extra;
  }
  // Puts the program's path in front of the arguments. The environment is passed as it is given: a
  // test that hands over {} runs vqx without the emulator's host and CA file.
  static ProcessResult vqx(std::vector<std::string> args,
                           const std::map<std::string, std::string>& environment) {
    args.insert(args.begin(), VQX_TOOL_PATH);
    return run(args, environment);
  }

  static vqxemu::Emulator* emulator_;
  static std::string folder_;
  // Seconds added to the real time, negative for the past. The whole fixture shares it, so a test
  // that changes it has to set it back to 0.
  static std::atomic<int64_t> clockOffset_;
};

vqxemu::Emulator* Programs::emulator_ = nullptr;
std::string Programs::folder_;
std::atomic<int64_t> Programs::clockOffset_{0};

// The exit code tells success, an HTTP error, a transfer failure and invalid arguments apart.
TEST_F(Programs, ExitCodesTellTheOutcomesApart) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> extraEnv;
    int exitCode;
    const char* inOutput;  // expected in stdout + stderr
  };
  // Loopback port 1, where no listener is expected: the connection is refused at once instead of
  // running into a time limit.
  const std::string closed = "127.0.0.1:1";
  // Exit code 0 is success, 2 a command line or input that vqx cannot use, 3 an HTTP error and 4 a
  // failed transfer. The --host and --ca-file cases also show that an option wins over the VQX_
  // variable that env() sets.
  std::vector<Case> cases = {
      {"service answers", {"status"}, {}, 0, "answers"},
      {"nobody listens", {"--host", closed, "status"}, {}, 4, "Couldn't connect"},
      {"CA file that is no CA",
       {"--ca-file", vqxtest::nullDevice(), "status"},
       {},
       4,
       "transfer code"},
      {"wrong password", {"sign-in", "--user", kUser}, {{"VQX_PASSWORD", "wrong"}}, 3, "4011"},
      {"no password and no terminal", {"sign-in", "--user", kUser}, {}, 2, "VQX_PASSWORD"},
      {"empty stored context", {"import", vqxtest::nullDevice()}, {}, 2, "empty"},
      {"settings without a signed-in user", {"settings"}, {}, 2, "--context"},
      {"token refused by the service", {"settings"}, {{"VQX_AUTHORIZATION", "x.y.z"}}, 3, "401"},
      {"e-mail switch without a version", {"settings", "--email"}, {}, 2, "requires"},
      {"decoding", {"decode-url", "a%20b%2Fc"}, {}, 0, "a b/c"},
      {"generic call to nobody", {"call", "GET", "http://127.0.0.1:1/"}, {}, 4, "no HTTP answer"},
      {"generic call with an unknown method",
       {"call", "PATCH", "http://127.0.0.1:1/"},
       {},
       2,
       "VQX_E_INVALID_ARG"},
      {"unknown option", {"--no-such-option", "status"}, {}, 2, "no-such-option"},
      {"no subcommand", {}, {}, 2, "subcommand"},
      {"unknown subcommand", {"frobnicate"}, {}, 2, "unknown subcommand \"frobnicate\""},
      {"unknown method named", {"call", "PATCH", "/x"}, {}, 2, "unknown method PATCH"},
      {"proxy without a port", {"--proxy-host", "127.0.0.1", "status"}, {}, 2, "--proxy-port N"},
      {"write-out variable vqx has not", {"-w", "%{nope}", "status"}, {}, 2, "%{nope}"},
      // The emulator answers directly; a proxy nobody listens on must break the request.
      {"proxy options reach the library",
       {"--proxy-host", "127.0.0.1", "--proxy-port", "1", "status"},
       {},
       4,
       "transfer code: 7"},
      {"proxy password neither in the environment nor from a terminal",
       {"--proxy-host", "127.0.0.1", "--proxy-port", "1", "--proxy-auth", "basic", "--proxy-user",
        "u", "status"},
       {},
       2,
       "VQX_PROXY_PASSWORD"},
      {"proxy port out of range",
       {"--proxy-host", "127.0.0.1", "--proxy-port", "0", "status"},
       {},
       2,
       "proxy-port"},
  };
#ifndef _WIN32
  // The system's trust and proxy from the environment, as the Linux build reads them.
  const std::string noCa = vqxcli::joinPath(folder_, "no-such-ca.pem");
  // The named CA file does not exist in this case nor in the next, and SSL_CERT_FILE names the
  // emulator's CA in both. The option alone makes the difference: with it the request succeeds,
  // without it libcurl reports 77, a CA file it cannot read.
  cases.push_back({"system trust without a CA file",
                   {"--ca-file", noCa, "--system-trust", "status"},
                   {{"SSL_CERT_FILE", emulator_->caFile()}},
                   0,
                   "answers"});
  cases.push_back({"no system trust without the option",
                   {"--ca-file", noCa, "status"},
                   {{"SSL_CERT_FILE", emulator_->caFile()}},
                   4,
                   "transfer code: 77"});
  // A direct request would succeed, so the failed connection, libcurl's code 7, proves that the
  // proxy from the environment was used.
  cases.push_back({"system proxy reaches the library",
                   {"--system-proxy", "status"},
                   {{"https_proxy", "http://127.0.0.1:1"}},
                   4,
                   "transfer code: 7"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = vqx(c.args, env(c.extraEnv));
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    // The text may stand on either stream: answers go to standard output, complaints to standard
    // error, and the table does not say which.
    EXPECT_NE((result.out + result.err).find(c.inOutput), std::string::npos)
        << result.out << result.err;
  }
}

TEST_F(Programs, EverySubcommandHasHelp) {
  // The list is kept by hand, so a new subcommand is covered here just after its name is added.
  std::vector<std::string> subcommands = {"status", "demo"};
  subcommands.insert(subcommands.end(), {"sign-in", "refresh", "import"});
  subcommands.insert(subcommands.end(), {"settings", "version"});
  subcommands.insert(subcommands.end(), {"register", "unlock", "capabilities"});
  subcommands.push_back("call");
  subcommands.push_back("decode-url");
  // Help is asked for with no VQX_ variables from the test, so it has to work before a service is
  // configured.
  const ProcessResult top = vqx({"--help"}, {});
  EXPECT_EQ(top.exitCode, 0);
  for (const std::string& sub : subcommands) {
    SCOPED_TRACE(sub);
    EXPECT_NE(top.out.find(sub), std::string::npos) << top.out;
    const ProcessResult help = vqx({sub, "--help"}, {});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find(sub), std::string::npos) << help.out;
  }
}

// sign-in keeps the context in a file only its owner reads, never prints the password or a
// token, and the other commands work from that file.
TEST_F(Programs, SignInKeepsTheContextPrivateAndOutOfTheOutput) {
  const std::string contextFile = vqxcli::joinPath(folder_, "context");
  const ProcessResult signIn = vqx({"--json", "--context", contextFile, "sign-in", "--user", kUser},
                                   env({{"VQX_PASSWORD", kPassword}}));
  ASSERT_EQ(signIn.exitCode, 0) << signIn.err;
  const Json::Value report = parseJson(signIn.out);
  EXPECT_TRUE(report["ok"].asBool());
  EXPECT_EQ(vqxtest::plainString(report["result"]["user_id"].asString()), emulator_->userId(kUser));

  expectOnlyOwnerMayRead(contextFile);
  std::string blob;
  // Closed before refresh below replaces the file: Windows refuses to replace an open file.
  std::getline(std::ifstream(contextFile), blob);
  auto context = std::make_unique<AuthContext>();
  ASSERT_EQ(importAuthContext(blob.c_str(), context.get()), VQX_OK);
  // The stored line is searched for as well as the password and the two tokens inside it, since
  // printing the blob would give the tokens away just the same.
  for (const std::string& secret : {std::string(kPassword), std::string(context->accessToken),
                                    std::string(context->refreshTokenText), blob}) {
    EXPECT_EQ((signIn.out + signIn.err).find(secret), std::string::npos);
  }

  // Registration and unlock take the same document options, so both commands mean the same
  // document.
  const std::vector<std::string> document = {"--doc-header", "cli-document", "--filename",
                                             "a.txt",        "--location",   "/tmp"};
  std::vector<std::string> registerArgs = {"--context", contextFile, "register", "--edit-access"};
  registerArgs.insert(registerArgs.end(), document.begin(), document.end());
  EXPECT_EQ(vqx(registerArgs, env()).exitCode, 0);
  std::vector<std::string> unlockArgs = {"--json", "--context", contextFile, "unlock"};
  unlockArgs.insert(unlockArgs.end(), document.begin(), document.end());
  const ProcessResult unlock = vqx(unlockArgs, env());
  ASSERT_EQ(unlock.exitCode, 0) << unlock.err;
  const Json::Value unlocked = parseJson(unlock.out)["result"];
  EXPECT_TRUE(unlocked["edit"].asBool());
  // The document key is shown only on request; its length always.
  EXPECT_FALSE(unlocked.isMember("key"));
  EXPECT_EQ(unlocked["key_length"].asInt(), 44);
  unlockArgs.push_back("--show-key");
  const Json::Value shown = parseJson(vqx(unlockArgs, env()).out)["result"];
  EXPECT_EQ(shown["key"].asString().size(), 44u);
  EXPECT_EQ(shown["key_length"].asInt(), 44);

  // The debug level reaches the library: a libcurl trace, with the token masked.
  const ProcessResult traced = vqx({"--debug", "7", "--context", contextFile, "version"}, env());
  EXPECT_EQ(traced.exitCode, 0) << traced.err;
  EXPECT_NE(traced.err.find("GET /auth/v1/clientDetails"), std::string::npos) << traced.err;
  // The trace must show the header's name, which proves that the request was traced with a token,
  // and must not show the token. `context` still holds the token in use here, so this check has to
  // come before the refresh below.
  const ProcessResult tracedAuth =
      vqx({"--debug", "7", "--context", contextFile, "capabilities", "some-document"}, env());
  EXPECT_EQ(tracedAuth.exitCode, 0) << tracedAuth.err;
  EXPECT_NE(tracedAuth.err.find("Authorization"), std::string::npos) << tracedAuth.err;
  EXPECT_EQ(tracedAuth.err.find(context->accessToken), std::string::npos);

  const ProcessResult refreshed = vqx({"--context", contextFile, "refresh"}, env());
  ASSERT_EQ(refreshed.exitCode, 0) << refreshed.err;
  std::ifstream again(contextFile);
  std::string renewed;
  std::getline(again, renewed);
  // A different line in the file shows that refresh stored its result. The different access token
  // below shows that the tokens themselves were renewed, not just wrapped anew.
  EXPECT_NE(renewed, blob);
  auto after = std::make_unique<AuthContext>();
  ASSERT_EQ(importAuthContext(renewed.c_str(), after.get()), VQX_OK);
  EXPECT_STRNE(after->accessToken, context->accessToken);
}

#if !defined(_WIN32)
// POSIX by nature: a pseudo-terminal (forkpty) stands in for the user's terminal; Windows has
// no such device to start a child on.
// Without VQX_PASSWORD, sign-in asks on the terminal, and what is typed is not echoed.
TEST_F(Programs, PasswordPromptDoesNotEcho) {
  // Arguments and environment are prepared before the fork. The emulator of this fixture lives in
  // the same process and serves in the background, and after a fork in a process with threads the
  // child should do little more than execve.
  std::vector<std::string> args = {VQX_TOOL_PATH, "sign-in", "--user", kUser};
  std::vector<char*> argv = cStrings(args);
  std::vector<std::string> envTexts = vqxtest::environmentWith(env());
  std::vector<char*> envp = cStrings(envTexts);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  // execve returns just on failure. _exit then ends the child without running the exit handlers or
  // flushing the buffers it inherited from the test program.
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  std::string seen;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fd = {terminal, POLLIN, 0};
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of 200 ms lets the loop look at the deadline even when the child prints
    // nothing.
    if (poll(&fd, 1, 200) <= 0) continue;
    char buffer[1024];
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    // On Linux, reading the terminal gives an error rather than an end of file once the other side
    // is closed, so both count as the end.
    if (n <= 0) break;  // the program ended and closed the terminal
    seen.append(buffer, static_cast<size_t>(n));
    // The prompt may arrive in pieces, so the search covers what was read so far. The flag keeps
    // the password from being typed again, since the prompt stays in that text.
    if (!answered && seen.find("Password for") != std::string::npos) {
      const std::string typed = std::string(kPassword) + "\n";
      ASSERT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
      answered = true;
    }
  }
  int status = -1;
  // A result of 0 means that the child is still running. It is killed and then waited for, so that
  // neither a hanging program nor a zombie remains.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(terminal);
  EXPECT_TRUE(answered) << seen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_NE(seen.find("user id: " + emulator_->userId(kUser)), std::string::npos) << seen;
  // `seen` holds what the terminal displayed. With echo left on, the typed password would have
  // come back through the terminal and been found here.
  EXPECT_EQ(seen.find(kPassword), std::string::npos) << seen;
}
#endif  // !_WIN32

// The proxy options on a real proxy: the password from the environment reaches it, and a
// refusal is printed with the schemes and realm the proxy offered.
TEST_F(Programs, ProxyOptionsThroughARealProxy) {
  vqxtest::ProxyLab& lab = vqxtest::ProxyLab::get();
  ASSERT_TRUE(lab.ready()) << lab.error();
  const std::string port = std::to_string(lab.port(vqxtest::kSquidBasic));
  struct Case {
    const char* name;
    const char* password;
    int exitCode;
    std::vector<std::string> inOutput;
  };
  const Case cases[] = {
      {"accepted", vqxtest::kBasicPassword, 0, {"answers"}},
      {"refused", "wrong", 4, {"transfer code: 67", "it offers: basic", vqxtest::kBasicRealm}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy's event list is shared and keeps growing. Counting before the run lets eventsSince
    // return just what this case caused.
    const size_t before = lab.eventCount(vqxtest::kSquidBasic);
    const ProcessResult result =
        vqx({"--proxy-host", lab.host(), "--proxy-port", port, "--proxy-auth", "basic",
             "--proxy-user", vqxtest::kBasicUser, "status"},
            env({{"VQX_PROXY_PASSWORD", c.password}}));
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    for (const std::string& text : c.inOutput) {
      EXPECT_NE((result.out + result.err).find(text), std::string::npos)
          << text << "\n"
          << result.out << result.err;
    }
    // In the refused case the password is the word "wrong", so a message that used this word for
    // another reason would fail here as well.
    EXPECT_EQ((result.out + result.err).find(c.password), std::string::npos);
    const auto events = lab.eventsSince(vqxtest::kSquidBasic, before);
    ASSERT_FALSE(events.empty());
    // The service is reached over https, so the proxy is asked for a tunnel with CONNECT and does
    // not see the request inside it.
    EXPECT_EQ(events.back().method, "CONNECT");
    EXPECT_EQ(events.back().outcome, c.exitCode == 0 ? "forwarded" : "denied");
  }

  // The refusal as a script reads it: the libcurl code, and what the proxy offered by name.
  const ProcessResult refused =
      vqx({"--json", "--proxy-host", lab.host(), "--proxy-port", port, "--proxy-auth", "basic",
           "--proxy-user", vqxtest::kBasicUser, "status"},
          env({{"VQX_PROXY_PASSWORD", "wrong"}}));
  EXPECT_EQ(refused.exitCode, 4) << refused.out << refused.err;
  const auto names = checkLayout(refused.out);
  ASSERT_EQ(names.count("error.proxy_refusal"), 1u) << refused.out;
  EXPECT_EQ(names.at("error.proxy_refusal"),
            (std::vector<std::string>{"http_status", "offered_schemes", "realm"}));
  const Json::Value error = parseJson(refused.out)["error"];
  EXPECT_EQ(error["transfer_code"].asInt(), 67);
  EXPECT_EQ(error["proxy_refusal"]["http_status"].asInt(), 407);
  ASSERT_EQ(error["proxy_refusal"]["offered_schemes"].size(), 1u);
  EXPECT_EQ(error["proxy_refusal"]["offered_schemes"][0].asString(), "basic");
  // The realm itself: the library keeps the quoted string of the challenge, quotes included.
  EXPECT_EQ(vqxtest::plainString(error["proxy_refusal"]["realm"].asString()), vqxtest::kBasicRealm);
  EXPECT_NE(error["hint"].asString().find("VQX_PROXY_PASSWORD"), std::string::npos);
  EXPECT_EQ(refused.out.find("wrong"), std::string::npos);
}

TEST_F(Programs, ErrorsPrintTheWholeErrorRecord) {
  // The document was not registered either, yet the expected answer is 401 with 4010 and not 403
  // with 4031: the token is judged before the document is looked up.
  const ProcessResult result = vqx({"--json", "unlock", "--doc-header", "nobody-registered-this",
                                    "--filename", "a", "--location", "b"},
                                   env({{"VQX_AUTHORIZATION", "x.y.z"}}));
  EXPECT_EQ(result.exitCode, 3);
  const Json::Value report = parseJson(result.out);
  EXPECT_FALSE(report["ok"].asBool());
  EXPECT_EQ(report["status_name"].asString(), "VQX_E_HTTP");
  EXPECT_EQ(report["error"]["http_status"].asInt(), 401);
  EXPECT_EQ(report["error"]["api_error"]["code"].asInt(), 4010);
  EXPECT_EQ(report["error"]["api_error"]["status"].asInt(), 401);
  EXPECT_NE(report["error"]["api_error"]["message"].asString(), "");
  EXPECT_EQ(report["error"]["request_id"].asString().size(), 32u);
  // The message member is the service's JSON body carried as a string, so the document has to be
  // parsed first and then this string once more.
  EXPECT_EQ(parseJson(vqxtest::plainString(report["error"]["message"].asString()))["code"].asInt(),
            4010);
}

// What a script gets from `vqx --json`, subcommand by subcommand: one document on standard
// output and nothing on standard error, in the layout checkLayout describes, with the same
// top-level members for every command (also for a command line the parser refused) and the
// same snake_case name for the same thing everywhere. The cases run in order: the sign-in
// writes the context the later ones use.
TEST_F(Programs, JsonOutputIsTheSameShapeForEverySubcommand) {
  const std::string context = vqxcli::joinPath(folder_, "json-context");
  const std::vector<std::string> top = {"command",     "ok",     "status",
                                        "status_name", "result", "error"};
  using Names = std::vector<std::string>;
  const Names tokenTimes = {
      "user_id",      "context_version", "issued", "access_token_expires", "refresh_token_expires",
      "token_expires"};
  // Takes the first list by value and returns it extended, so the shared lists stay unchanged. The
  // order of the parts is the expected order of the members.
  auto plus = [](Names names, const Names& more) {
    names.insert(names.end(), more.begin(), more.end());
    return names;
  };
  // Every failure has the same members, null where they do not apply.
  const Names failure = {"kind",       "message",   "http_status",   "transfer_code",
                         "request_id", "api_error", "proxy_refusal", "certificate_problem",
                         "hint",       "file",      "peer"};
  const Names apiError = {"code", "status", "message", "developer_message"};
  const Names permissions = {"copy_paste", "print",         "edit",          "save",
                             "save_as",    "allow_offline", "offline_expiry"};
  const std::vector<std::string> document = {"--doc-header", "json-document", "--filename",
                                             "a.txt",        "--location",    "/tmp"};
  auto withDocument = [&](std::vector<std::string> args) {
    args.insert(args.end(), document.begin(), document.end());
    return args;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after --json
    std::map<std::string, std::string> extraEnv;
    int exitCode;
    const char* command;                       // null: the document's "command" is null
    Names result;                              // the members of "result", in order
    const char* errorKind;                     // "error"."kind"; null: "error" is null
    std::map<std::string, Names> nested = {};  // members of deeper objects, by path
    // The whole line with its indent and its comma, if it has one: a member of "result" or "error"
    // starts with four blanks. It pins down what the parsed value cannot show, such as the escapes
    // of "decoded".
    std::string line = "";                     // a line that must appear as it is
  };
  // Later cases need what earlier ones leave behind: "sign-in" writes the context that import,
  // refresh, settings and the document commands read, and "register" creates the document that the
  // unlock and capabilities cases name. Moving a case can break those after it.
  const std::vector<Case> cases = {
      {"status", {"status"}, {}, 0, "status", {"answers"}, nullptr},
      {"status of nobody",
       {"--host", "127.0.0.1:1", "status"},
       {},
       4,
       "status",
       {"answers"},
       "transfer",
       {},
       "    \"transfer_code\": 7,"},
      {"refused command line", {"--no-such-option", "status"}, {}, 2, "status", {}, "usage"},
      {"no subcommand", {}, {}, 2, nullptr, {}, "usage"},
      {"missing required option", {"sign-in"}, {}, 2, "sign-in", {}, "usage"},
      {"sign-in refused",
       {"sign-in", "--user", kUser},
       {{"VQX_PASSWORD", "wrong"}},
       3,
       "sign-in",
       {"user"},
       "http",
       {{"error.api_error", apiError}}},
      {"sign-in",
       {"--context", context, "sign-in", "--user", kUser},
       {{"VQX_PASSWORD", kPassword}},
       0,
       "sign-in",
       plus(plus({"user"}, tokenTimes), {"context_file"}),
       nullptr},
      // The call succeeded, vqx did not: "ok" is false with the library's status 0.
      {"sign-in with a context file that cannot be written",
       {"--context", vqxcli::joinPath(vqxcli::joinPath(folder_, "no-such-folder"), "context"),
        "sign-in", "--user", kUser},
       {{"VQX_PASSWORD", kPassword}},
       1,
       "sign-in",
       plus({"user"}, tokenTimes),
       "tool"},
      {"import", {"import", context}, {}, 0, "import", tokenTimes, nullptr},
      {"import of nothing", {"import", vqxtest::nullDevice()}, {}, 2, "import", {}, "usage"},
      {"refresh",
       {"--context", context, "refresh"},
       {},
       0,
       "refresh",
       plus(tokenTimes, {"context_file"}),
       nullptr},
      {"version",
       {"version"},
       {},
       0,
       "version",
       {"client_version", "download_url", "base_url", "api_path", "uri_path"},
       nullptr},
      {"settings without a user", {"settings"}, {}, 2, "settings", {}, "usage"},
      {"settings",
       {"--context", context, "settings"},
       {},
       0,
       "settings",
       {"public_key_id", "public_key", "api_base_url", "auth_url", "file_format", "html_header"},
       nullptr},
      {"settings with version",
       {"--context", context, "settings", "--with-version", "12"},
       {},
       0,
       "settings",
       {"public_key_id", "public_key", "api_base_url", "auth_url", "file_format", "html_header",
        "customer_id", "domain_id", "docview_base_url", "email_template", "feature_flags"},
       nullptr},
      {"register",
       withDocument({"--context", context, "register", "--recipient", kColleague}),
       {},
       0,
       "register",
       {"document", "registered", "edit_access_intent", "recipients"},
       nullptr,
       {},
       "    \"recipients\": ["},
      {"unlock",
       withDocument({"--context", context, "unlock"}),
       {},
       0,
       "unlock",
       plus({"document", "key_length"}, permissions),
       nullptr,
       {},
       "    \"key_length\": 44,"},
      {"unlock showing the key",
       withDocument({"--context", context, "unlock", "--show-key"}),
       {},
       0,
       "unlock",
       plus({"document", "key_length", "key"}, permissions),
       nullptr},
      {"unlock refused",
       {"--context", context, "unlock", "--doc-header", "never-registered", "--filename", "a",
        "--location", "b"},
       {},
       3,
       "unlock",
       {"document"},
       "http",
       {{"error.api_error", apiError}}},
      {"capabilities",
       {"--context", context, "capabilities", "json-document"},
       {},
       0,
       "capabilities",
       {"can_encrypt", "documents"},
       nullptr,
       {{"result.documents[0]", {"document", "can_decrypt", "can_edit_access"}}}},
      {"capabilities of no document",
       {"--context", context, "capabilities"},
       {},
       0,
       "capabilities",
       {"can_encrypt", "documents"},
       nullptr,
       {},
       "    \"documents\": []"},
      {"call",
       {"call", "GET", emulator_->baseUrl() + "/r3_zul/status"},
       {},
       0,
       "call",
       {"method", "url", "http_status", "body"},
       nullptr,
       {},
       "    \"http_status\": 200,"},
      {"call answered with an HTTP error",
       {"call", "GET", emulator_->baseUrl() + "/r3_zul/v2/nothing"},
       {},
       3,
       "call",
       {"method", "url", "http_status", "body"},
       "http",
       {},
       "    \"http_status\": 404,"},
      // A path goes to --host (here the https emulator of VQX_HOST), a URL as it is.
      {"call of a path under --host",
       {"call", "GET", "/r3_zul/status"},
       {},
       0,
       "call",
       {"method", "url", "http_status", "body"},
       nullptr,
       {},
       "    \"url\": \"https://" + emulator_->host() + "/r3_zul/status\","},
      {"call of neither a path nor a URL",
       {"call", "GET", "r3_zul/status"},
       {},
       2,
       "call",
       {"method"},
       "usage"},
      {"call with a method the library has not",
       {"call", "PATCH", "/r3_zul/status"},
       {},
       2,
       "call",
       {"method", "url"},
       "usage"},
      {"call to nobody",
       {"call", "GET", "http://127.0.0.1:1/"},
       {},
       4,
       "call",
       {"method", "url"},
       "transfer",
       {{"error.peer", {"role", "address"}}}},
      // Escaping on the way out: quote, backslash, a control character, a line feed, valid
      // UTF-8 as it is, and a byte that is no UTF-8 replaced.
      {"decode-url",
       {"decode-url", "q%22b%5Cs%01%0A%C3%A9%FF"},
       {},
       0,
       "decode-url",
       {"decoded"},
       nullptr,
       {},
       "    \"decoded\": \"q\\\"b\\\\s\\u0001\\n\xC3\xA9\xEF\xBF\xBD\""},
  };
  // Outputs and secrets are gathered during the loop and compared afterwards, every secret with
  // every output. A token is known just after the case that stored it, and it must not show in a
  // later case either.
  std::vector<std::string> outputs;
  std::vector<std::string> secrets = {kPassword};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = vqx(args, env(c.extraEnv));
    outputs.push_back(result.out + result.err);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    // The error record goes into the document on standard output, so standard error stays empty
    // even for a failed command; a script can read one stream and has the whole answer.
    EXPECT_EQ(result.err, "");
    const auto names = checkLayout(result.out);
    for (const auto& object : names) {
      for (const std::string& name : object.second) {
        EXPECT_TRUE(snakeCase(name)) << object.first << ": " << name;
      }
    }
    const Json::Value root = parseJson(result.out);
    ASSERT_TRUE(root.isObject()) << result.out;
    ASSERT_EQ(names.count(""), 1u) << result.out;
    EXPECT_EQ(names.at(""), top);
    if (c.command == nullptr) {
      EXPECT_TRUE(root["command"].isNull());
    } else {
      EXPECT_EQ(root["command"].asString(), c.command);
    }
    EXPECT_EQ(root["ok"].asBool(), c.exitCode == 0);
    // Exit code 1 appears here only for a failure of vqx after a successful call.
    const std::map<int, int> statusFor = {
        {0, VQX_OK}, {1, VQX_OK}, {2, VQX_E_INVALID_ARG}, {3, VQX_E_HTTP}, {4, VQX_E_TRANSFER}};
    EXPECT_EQ(root["status"].asInt(), statusFor.at(c.exitCode));
    EXPECT_EQ(root["status_name"].asString().rfind("VQX_", 0), 0u) << result.out;
    EXPECT_TRUE(root["result"].isObject());
    // A path that is not there compares as an empty list, so this line alone could not tell a
    // missing "result" from an empty one. The check before it, that "result" is an object, does.
    EXPECT_EQ(names.count("result") != 0 ? names.at("result") : Names{}, c.result);
    if (c.errorKind == nullptr) {
      EXPECT_TRUE(root["error"].isNull()) << result.out;
    } else {
      EXPECT_EQ(names.count("error") != 0 ? names.at("error") : Names{}, failure);
      EXPECT_EQ(root["error"]["kind"].asString(), c.errorKind) << result.out;
      EXPECT_NE(root["error"]["message"].asString(), "") << result.out;
    }
    for (const auto& object : c.nested) {
      EXPECT_EQ(names.count(object.first) != 0 ? names.at(object.first) : Names{}, object.second)
          << object.first;
    }
    if (!c.line.empty()) {
      EXPECT_NE(result.out.find("\n" + c.line + "\n"), std::string::npos) << c.line;
    }
    // The tokens of the stored context, as the case left it, must not show anywhere.
    std::ifstream stored(context);
    std::string blob;
    auto tokens = std::make_unique<AuthContext>();
    // Until the sign-in case has run there is no file, so getline fails and the secrets are just
    // the password. After the refresh case the renewed tokens are added to the earlier ones.
    if (std::getline(stored, blob) && importAuthContext(blob.c_str(), tokens.get()) == VQX_OK) {
      secrets.insert(secrets.end(), {tokens->accessToken, tokens->refreshTokenText, blob});
    }
  }
  for (const std::string& secret : secrets) {
    for (const std::string& output : outputs) EXPECT_EQ(output.find(secret), std::string::npos);
  }
  std::remove(context.c_str());
}

// A failure says what vqx knows besides libcurl's code: the peer it was talking to, the file
// involved and whether it is there, and what to try next; --json carries the same facts.
TEST_F(Programs, FailuresSayWhatVqxKnowsAndWhatToTryNext) {
  const std::string missing = vqxcli::joinPath(folder_, "no-such-file");
  const std::string otherCa = vqxcli::joinPath(folder_, "other-ca.pem");
  vqxemu::TlsMaterial other;
  std::string problem;
  // A complete certificate authority that did not sign the running emulator's certificate. The
  // file can be read, so the case fails on trust and not on the file.
  ASSERT_TRUE(vqxemu::makeTlsMaterial(1, other, &problem)) << problem;
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // child reads it.
  std::ofstream(otherCa) << other.caPem;
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after --json
    int transferCode;               // -1: null
    int exitCode;
    const char* filePurpose;  // null: "file" is null
    std::string filePath;
    bool fileExists;
    const char* peerRole;  // null: "peer" is null
    std::string peerAddress;
    const char* hint;  // in "hint"
    std::map<std::string, std::string> extraEnv = {};
    const char* certificateProblem = nullptr;  // null: "certificate_problem" is null
  };
  // Without --ca-file the library reads cacert.pem in the working folder (this test's).
  char folder[4096];
  ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
  const std::string defaultCa = vqxcli::joinPath(folder, "cacert.pem");
  // The libcurl codes tell the causes apart: 77 for a CA file that cannot be read, 60 for one that
  // does not verify the service, 7 for a refused connection. The generic call fails in the
  // transfer too, yet its record has no such code, hence -1 with exit code 4.
  const std::vector<Case> cases = {
      {"no CA file named, and none in the working folder",
       {"status"},
       77,
       4,
       "ca_file",
       defaultCa,
       false,
       "service",
       emulator_->host(),
       "cacert.pem in the working folder",
       {{"VQX_CA_FILE", ""}}},
      {"CA file missing",
       {"--ca-file", missing, "status"},
       77,
       4,
       "ca_file",
       missing,
       false,
       "service",
       emulator_->host(),
       "--ca-file"},
      {"CA file of another service",
       {"--ca-file", otherCa, "status"},
       60,
       4,
       "ca_file",
       otherCa,
       true,
       "service",
       emulator_->host(),
       "see certificate_problem",
       {},
       "unable to get local issuer certificate"},
      {"proxy that is not there",
       {"--proxy-host", "127.0.0.1", "--proxy-port", "1", "status"},
       7,
       4,
       nullptr,
       "",
       false,
       "proxy",
       "127.0.0.1:1",
       "is the proxy running"},
      {"generic call to a closed port",
       {"call", "GET", "https://127.0.0.1:1/x"},
       -1,
       4,
       nullptr,
       "",
       false,
       "service",
       "127.0.0.1:1",
       "--debug 7"},
      {"no context file yet",
       {"--context", missing, "settings"},
       -1,
       2,
       "context_file",
       missing,
       false,
       nullptr,
       "",
       "sign in first"},
      {"proxy host without a port",
       {"--proxy-host", "127.0.0.1", "status"},
       -1,
       2,
       nullptr,
       "",
       false,
       nullptr,
       "",
       "--proxy-port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A cacert.pem in the working folder would change the outcome of this case. The case reports
    // that as a failure with advice, since leaving it out silently would hide that nothing was
    // tested.
    if (c.filePath == defaultCa && vqxcli::fileExists(defaultCa)) {
      ADD_FAILURE() << defaultCa << " exists: run the suite from another folder";
      continue;
    }
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = vqx(args, env(c.extraEnv));
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    const Json::Value error = parseJson(result.out)["error"];
    ASSERT_TRUE(error.isObject()) << result.out;
    if (c.transferCode < 0) {
      EXPECT_TRUE(error["transfer_code"].isNull()) << result.out;
    } else {
      EXPECT_EQ(error["transfer_code"], c.transferCode) << result.out;
    }
    if (c.filePurpose == nullptr) {
      EXPECT_TRUE(error["file"].isNull()) << result.out;
    } else {
      EXPECT_EQ(error["file"]["purpose"], c.filePurpose) << result.out;
      EXPECT_EQ(vqxtest::plainString(error["file"]["path"].asString()), c.filePath) << result.out;
      EXPECT_EQ(error["file"]["exists"], c.fileExists) << result.out;
      // The files in this table are either missing or readable, so one expected value serves both
      // members.
      EXPECT_EQ(error["file"]["readable"], c.fileExists) << result.out;
    }
    if (c.peerRole == nullptr) {
      EXPECT_TRUE(error["peer"].isNull()) << result.out;
    } else {
      EXPECT_EQ(error["peer"]["role"], c.peerRole) << result.out;
      EXPECT_EQ(vqxtest::plainString(error["peer"]["address"].asString()), c.peerAddress)
          << result.out;
    }
    EXPECT_NE(error["hint"].asString().find(c.hint), std::string::npos) << result.out;
    if (c.certificateProblem == nullptr) {
      EXPECT_TRUE(error["certificate_problem"].isNull()) << result.out;
    } else {
      EXPECT_EQ(error["certificate_problem"], c.certificateProblem) << result.out;
    }

    // The summary names the same facts.
    const ProcessResult summary = vqx(c.args, env(c.extraEnv));
    EXPECT_NE(summary.err.find(c.hint), std::string::npos) << summary.err;
    if (c.filePurpose != nullptr) {
      // The text is compared up to the word that decides and without a closing parenthesis, so
      // more details may follow it.
      EXPECT_NE(summary.err.find(c.filePath + (c.fileExists ? " (exists" : " (does not exist")),
                std::string::npos)
          << summary.err;
    }
    if (c.peerRole != nullptr) {
      EXPECT_NE(summary.err.find(std::string("the ") + c.peerRole + " at " + c.peerAddress),
                std::string::npos)
          << summary.err;
    }
  }
  std::remove(otherCa.c_str());
}

// A stale access token: the service answers 401, and vqx says it expired and to refresh.
TEST_F(Programs, ExpiredTokenPointsToRefresh) {
  const std::string contextFile = vqxcli::joinPath(folder_, "stale-context");
  // An access token lives 3600 seconds: one issued four hours back ran out after the first of
  // them. The refresh token lives 20 days and is still good, which the refresh further down needs.
  clockOffset_ = -4 * 3600;  // tokens issued now expired three hours ago
  const ProcessResult signIn = vqx({"--context", contextFile, "sign-in", "--user", kUser},
                                   env({{"VQX_PASSWORD", kPassword}}));
  // Set back before the ASSERT, which would otherwise leave the test with the shared clock still
  // four hours behind.
  clockOffset_ = 0;
  ASSERT_EQ(signIn.exitCode, 0) << signIn.out << signIn.err;
  const ProcessResult stale = vqx({"--json", "--context", contextFile, "settings"}, env());
  EXPECT_EQ(stale.exitCode, 3) << stale.out;
  const Json::Value error = parseJson(stale.out)["error"];
  EXPECT_EQ(error["http_status"], 401);
  const std::string hint = vqxtest::plainString(error["hint"].asString());
  EXPECT_NE(hint.find("expired at"), std::string::npos) << hint;
  // The hint is the complete command with this context file's path, ready to be pasted.
  EXPECT_NE(hint.find("vqx --context " + contextFile + " refresh"), std::string::npos) << hint;

  const ProcessResult renewed = vqx({"--context", contextFile, "refresh"}, env());
  EXPECT_EQ(renewed.exitCode, 0) << renewed.err;
  // The renewed token was issued with the clock set right, so the command that was refused before
  // now succeeds with the same file.
  EXPECT_EQ(vqx({"--context", contextFile, "settings"}, env()).exitCode, 0);
  std::remove(contextFile.c_str());
}

// The pieces a script uses besides --json: --version, --password-stdin and --write-out.
TEST_F(Programs, VersionPasswordOnStandardInputAndWriteOut) {
  const ProcessResult version = vqx({"--version"}, {});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind(std::string("vqx ") + VQX_VERSION_STRING + "\n", 0), 0u)
      << version.out;
  // Compares the libcurl version of the headers this test is compiled with against the one the
  // program prints.
  EXPECT_NE(version.out.find("libcurl " LIBCURL_VERSION), std::string::npos) << version.out;
  EXPECT_NE(version.out.find("OpenSSL 3"), std::string::npos) << version.out;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> extraEnv;
    std::string input;
    int exitCode;
    std::string lastLine;  // what --write-out printed after the output
  };
  const std::string context = vqxcli::joinPath(folder_, "write-out-context");
  // The doubled backslashes reach vqx as the two characters \t and \n, which it expands itself.
  // `%%` stands for a percent sign, so the end of the format prints as "%", a tab and ".".
  const std::string format = "%{http_code} %{status} %{status_name} %{exitcode} %%\\t.\\n";
  // In the second case the environment holds the right password and standard input a wrong one:
  // the 401 proves which of them was sent. Where no HTTP answer came, http_code prints as 000.
  const std::vector<Case> cases = {
      {"password on standard input",
       {"-w", format, "--context", context, "sign-in", "--user", kUser, "--password-stdin"},
       {},
       std::string(kPassword) + "\n",
       0,
       "200 0 VQX_OK 0 %\t."},
      {"the environment's password is not used with --password-stdin",
       {"-w", format, "sign-in", "--user", kUser, "--password-stdin"},
       {{"VQX_PASSWORD", kPassword}},
       "wrong\n",
       3,
       "401 -101 VQX_E_HTTP 3 %\t."},
      {"no password on standard input",
       {"-w", format, "sign-in", "--user", kUser, "--password-stdin"},
       {},
       "",
       2,
       "000 -102 VQX_E_INVALID_ARG 2 %\t."},
      {"registration answered with its 204",
       {"-w", "%{http_code}\\n", "--context", context, "register", "--doc-header", "w-doc",
        "--filename", "a", "--location", "b"},
       {},
       "",
       0,
       "204"},
      {"the status of an HTTP error",
       {"-w", "%{http_code}\\n", "settings"},
       {{"VQX_AUTHORIZATION", "x.y.z"}},
       "",
       3,
       "401"},
      {"no answer",
       {"-w", "%{http_code} %{transfer_code} [%{errormsg}]\\n", "--host", "127.0.0.1:1", "status"},
       {},
       "",
       4,
       "000 7 [Couldn't connect to server]"},
      {"time and URL of a call",
       {"-w", "%{url} %{time_total}\\n", "call", "GET", "/r3_zul/status"},
       {},
       "",
       0,
       "https://" + emulator_->host() + "/r3_zul/status "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), VQX_TOOL_PATH);
    const ProcessResult result = run(args, env(c.extraEnv), 60, c.input);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    ASSERT_FALSE(result.out.empty());
    ASSERT_EQ(result.out.back(), '\n') << result.out;
    const std::string out = result.out.substr(0, result.out.size() - 1);
    // Takes the text after the last remaining line feed, or the whole text when there is none.
    // "registered" and "204" on two lines give "204".
    const std::string last =
        out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    // Compared as a beginning, because the case with a time cannot name its number. An output that
    // is shorter than expected fails as well.
    EXPECT_EQ(last.substr(0, c.lastLine.size()), c.lastLine) << result.out;
    EXPECT_EQ(result.out.find(kPassword), std::string::npos);
    EXPECT_EQ(result.err.find(kPassword), std::string::npos);
    // The trailing blank marks the one case where a measured time follows the URL. Should another
    // expected line end in a blank, it would be read as a number here too.
    if (c.lastLine.back() == ' ') {
      // %{time_total}: seconds with six decimals, more than nothing.
      const double seconds = std::stod(last.substr(c.lastLine.size()));
      EXPECT_GT(seconds, 0.0) << last;
      // Counts from the last dot, since the URL before the number has dots as well. "0.001234" has
      // 8 characters with the dot at index 1, which leaves 7: the dot and six decimals.
      EXPECT_EQ(last.size() - last.rfind('.'), 7u) << last;
    }
  }
  std::remove(context.c_str());
}

TEST_F(Programs, DemoWalksTheDayAndSaysWhatEachStepGave) {
  // The environment is empty on purpose of the check: demo has to bring its own emulator and
  // cannot lean on the one of this fixture.
  const ProcessResult summary = vqx({"demo"}, {});
  EXPECT_EQ(summary.exitCode, 0) << summary.out << summary.err;
  EXPECT_NE(summary.out.find("demo finished: every step as expected"), std::string::npos)
      << summary.out;

  const ProcessResult json = vqx({"--json", "demo"}, {});
  ASSERT_EQ(json.exitCode, 0) << json.out << json.err;
  const auto names = checkLayout(json.out);
  ASSERT_EQ(names.count("result"), 1u) << json.out;
  EXPECT_EQ(names.at("result"), (std::vector<std::string>{"emulator", "steps"}));
  for (const auto& object : names) {
    for (const std::string& name : object.second) {
      EXPECT_TRUE(snakeCase(name)) << object.first << ": " << name;
    }
  }
  const Json::Value root = parseJson(json.out);
  EXPECT_TRUE(root["ok"].asBool());
  std::map<std::string, Json::Value> byCommand;
  for (const Json::Value& step : root["result"]["steps"]) {
    EXPECT_TRUE(step["as_expected"].asBool()) << step["step"].asString();
    // emplace keeps the first step of a command and ignores later ones with the same name. The
    // refused unlock is therefore looked for separately in the loop below.
    byCommand.emplace(step["command"].asString(), step);
  }
  EXPECT_TRUE(byCommand.at("status")["ok"].asBool());
  EXPECT_EQ(byCommand.at("sign-in")["result"]["user_id"].asString(), "u1001");
  EXPECT_TRUE(byCommand.at("refresh")["ok"].asBool());
  EXPECT_EQ(byCommand.at("import")["result"]["user_id"].asString(), "u1001");
  EXPECT_EQ(byCommand.at("settings")["result"]["file_format"].asInt(), 2);
  EXPECT_EQ(byCommand.at("version")["result"]["client_version"].asString(), "1.0.0");
  // The first unlock is the registered document; the refused one is checked by its record.
  EXPECT_TRUE(byCommand.at("register")["ok"].asBool());
  const Json::Value& caps = byCommand.at("capabilities")["result"]["documents"][0];
  EXPECT_TRUE(caps["can_decrypt"].asBool());
  EXPECT_TRUE(caps["can_edit_access"].asBool());
  // Without this flag a demo that had no refused unlock would pass, since the checks inside the
  // loop would not run.
  bool sawRefusal = false;
  for (const Json::Value& step : root["result"]["steps"]) {
    if (step["command"].asString() != "unlock" || step["ok"].asBool()) continue;
    sawRefusal = true;
    EXPECT_EQ(step["error"]["http_status"].asInt(), 403);
    EXPECT_EQ(step["error"]["api_error"]["code"].asInt(), 4031);
  }
  EXPECT_TRUE(sawRefusal);
  EXPECT_EQ(byCommand.at("call")["result"]["http_status"].asInt(), 200);
}

// vqx-emulator as a program: it prints its port and CA file, serves, and when asked to stop
// as a user would (SIGTERM; Ctrl-C in its console on Windows) stops and removes the CA file.
TEST(EmulatorProgram, ServesUntilAskedToStopAndCleansUp) {
  vqxtest::RunningProgram emulator;
  ASSERT_TRUE(
      emulator.start({VQX_EMULATOR_PATH, "--port", "0"}, {{"VQX_EMULATOR_PASSWORD", kPassword}}));
  // "stop with" belongs to the last part of the start-up text. Once it is there, the host and the
  // CA file printed before it can be read from the output.
  ASSERT_TRUE(emulator.waitForOutput("stop with", 20)) << emulator.stop(10).err;
  const std::string out = emulator.output();
  // Returns what follows the label up to the end of the line, or an empty string without the
  // label. With "port: " at position 10 and the line feed at 18, the length is 18 - 10 - 6 = 2, as
  // for "80".
  auto field = [&](const std::string& label) {
    const size_t at = out.find(label);
    if (at == std::string::npos) return std::string();
    return out.substr(at + label.size(), out.find('\n', at) - at - label.size());
  };
  const std::string host = field("host argument: ");
  const std::string caFile = field("ca file: ");
  EXPECT_NE(out.find("password: from VQX_EMULATOR_PASSWORD"), std::string::npos) << out;
  EXPECT_EQ(out.find(kPassword), std::string::npos);
  ASSERT_TRUE(vqxcli::fileExists(caFile)) << out;

  ASSERT_EQ(initZULRestClient(), VQX_OK);
  setConfiguration(caFile.c_str(), nullptr, nullptr, nullptr, 0);
  RestErrorInfo error{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(host.c_str(), &error), VQX_OK) << out << error.message;
  // The CA file is about to be removed by the program, so the library's configuration must not
  // keep pointing to it.
  setConfiguration(nullptr, nullptr, nullptr, nullptr, 0);
  deinitZULRestClient();

  const vqxtest::ProgramResult stopped = emulator.stop(10);
  EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("vqx-emulator stopped"), std::string::npos) << stopped.out;
  EXPECT_FALSE(vqxcli::fileExists(caFile)) << caFile << " still exists";
}

// A port that already has a listener is refused, by the program and by the class, and the
// first listener keeps all the traffic (with SO_REUSEPORT the two would share it).
TEST(EmulatorProgram, RefusesAPortInUse) {
  vqxemu::EmulatorOptions options;
  vqxemu::Emulator first(options);
  std::string problem;
  ASSERT_TRUE(first.start(&problem)) << problem;
  const std::string port = std::to_string(first.port());

  const ProcessResult second = run({VQX_EMULATOR_PATH, "--port", port}, {}, 20);
  EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("port " + port + ": the port is in use"), std::string::npos)
      << second.err;
  // The refusal has to come before the program announces itself; a caller that waits for
  // "listening" would otherwise take it for a running server.
  EXPECT_EQ(second.out.find("listening"), std::string::npos) << second.out;

  vqxemu::EmulatorOptions same;
  same.port = first.port();
  vqxemu::Emulator inProcess(same);
  EXPECT_FALSE(inProcess.start(&problem));
  EXPECT_NE(problem.find("in use"), std::string::npos) << problem;

  ASSERT_EQ(initZULRestClient(), VQX_OK);
  setConfiguration(first.caFile().c_str(), nullptr, nullptr, nullptr, 0);
  // With a shared port the system would spread the connections over the listeners, and a single
  // request could reach the first one by luck. Six in a row make that unlikely.
  for (int i = 0; i < 6; ++i) {
    RestErrorInfo error{};
    EXPECT_EQ(getQIXCloudRestAPIStatus(first.host().c_str(), &error), VQX_OK) << error.message;
  }
  setConfiguration(nullptr, nullptr, nullptr, nullptr, 0);
  deinitZULRestClient();
}

// vqx-emulator as a test double, all through the program: the ready file, the journal, the
// data file loaded and saved, and the fault rules of the control endpoint, seen through vqx
// and through the library. Stopped as a user stops it, so that its clean-up at stop is seen.
class EmulatorDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = vqxcli::makePrivateTemporaryFolder("vqx-emulator-double-");
    ASSERT_FALSE(folder_.empty()) << vqxcli::lastSystemError();
  }
  void TearDown() override {
    // Also stops the program when a test ended early at an ASSERT. It comes first because the
    // running emulator still has files in the folder.
    stop();
    // The files a test of this fixture may create. A new one has to be added, or the folder is not
    // empty and stays behind; names that do not exist are passed over.
    for (const char* name : {"ready.json", "journal", "data.json", "context", "out.scenario"}) {
      std::remove(vqxcli::joinPath(folder_, name).c_str());
    }
    vqxcli::removeEmptyFolder(folder_);
  }

  // Starts the program and waits (bounded) for its ready file.
  Json::Value start(std::vector<std::string> args) {
    args.insert(args.begin(), VQX_EMULATOR_PATH);
    EXPECT_TRUE(program_.start(args, {{"VQX_EMULATOR_PASSWORD", kPassword}}));
    const std::string ready = vqxcli::joinPath(folder_, "ready.json");
    // The ready file is written before the start-up text ends.
    program_.waitForOutput("stop with", 20);
    std::ifstream file(ready, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_FALSE(text.str().empty()) << "no ready file; the program printed:\n"
                                     << program_.output();
    // Without a ready file the result is a null value. The tests therefore assert that they got an
    // object before they read the host from it.
    return text.str().empty() ? Json::Value() : parseJson(text.str());
  }
  // Its exit code, -1 when it had to be ended.
  int stop() {
    const vqxtest::ProgramResult result = program_.stop(10);
    // Kept in a member so that `EXPECT_EQ(stop(), 0) << stopped_` can print it: the message is
    // built after stop() has run.
    stopped_ = result.out + result.err;
    return result.exitCode;
  }

  std::string folder_;
  vqxtest::RunningProgram program_;
  std::string stopped_;  // what it printed, once stopped
};

TEST_F(EmulatorDouble, ReadyFileJournalDataAndFaults) {
  const std::string alicePassword = "alice's own long password";
  const std::string dataFile = vqxcli::joinPath(folder_, "data.json");
  // The password is put between two raw strings as it is. It contains an apostrophe but no quote
  // or backslash, so it needs no JSON escaping. Bob has no password here and gets the common one
  // from VQX_EMULATOR_PASSWORD.
  std::ofstream(dataFile) << R"({"users": [
      {"name": "alice@example.test", "password": ")"
                          << alicePassword << R"(", "capabilities": ["canEncrypt"]},
      {"name": "bob@example.test", "capabilities": []}],
    "documents": [{"doc_header": "D1", "owner": "alice@example.test",
                   "recipients": ["bob@example.test"], "edit_access": true,
                   "fek": "a2V5IGZyb20gdGhlIGRhdGEgZmlsZQ=="}]})";
  const std::string journal = vqxcli::joinPath(folder_, "journal");
  const Json::Value ready = start({"--ready-file", vqxcli::joinPath(folder_, "ready.json"),
                                   "--journal", journal, "--data", dataFile, "--save-data"});
  ASSERT_TRUE(ready.isObject());
  // The process id ties the file to the program just started.
  EXPECT_EQ(ready["pid"].asInt64(), program_.pid());
  EXPECT_EQ(ready["url"].asString(), "https://" + ready["host"].asString());
  EXPECT_EQ(vqxtest::plainString(ready["host"].asString()),
            "127.0.0.1:" + std::to_string(ready["port"].asInt()));
  EXPECT_EQ(ready["control_token"].asString().size(), 64u);
  EXPECT_EQ(ready["control_url"].asString().rfind("http://127.0.0.1:", 0), 0u);
  expectOnlyOwnerMayRead(vqxcli::joinPath(folder_, "ready.json"));
  expectOnlyOwnerMayRead(journal);
  const std::string host = vqxtest::plainString(ready["host"].asString());
  const std::string caFile = vqxtest::plainString(ready["ca_file"].asString());
  const std::map<std::string, std::string> env = {{"VQX_HOST", host},
                                                  {"VQX_CA_FILE", caFile},
                                                  {"VQX_CUSTOMER_ID", kCustomer},
                                                  {"VQX_DOMAIN_ID", kDomain}};
  auto vqx = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), VQX_TOOL_PATH);
    return run(args, env, 60, input);
  };

  // The data file's accounts and documents, through vqx: alice's own password, bob's the
  // common one, the key of D1 as the file gives it, bob's empty general capabilities.
  const std::string context = vqxcli::joinPath(folder_, "context");
  ASSERT_EQ(vqx({"--context", context, "sign-in", "--user", kUser, "--password-stdin"},
                alicePassword + "\n")
                .exitCode,
            0);
  const ProcessResult unlock = vqx({"--json", "--context", context, "unlock", "--doc-header", "D1",
                                    "--filename", "a", "--location", "b", "--show-key"});
  EXPECT_EQ(parseJson(unlock.out)["result"]["key"].asString(), "a2V5IGZyb20gdGhlIGRhdGEgZmlsZQ==")
      << unlock.out;
  EXPECT_TRUE(parseJson(unlock.out)["result"]["edit"].asBool());
  // D2 is registered while the program runs. It has to appear beside D1 in the data file that is
  // saved at the stop.
  EXPECT_EQ(vqx({"--context", context, "register", "--doc-header", "D2", "--filename", "b",
                 "--location", "c"})
                .exitCode,
            0);
  // This writes Bob's sign-in over Alice's in the same context file. Every later command with
  // `context` acts as Bob, and the tokens searched for in the journal at the end are his.
  const ProcessResult bob = vqx({"--json", "--context", vqxcli::joinPath(folder_, "context"),
                                 "sign-in", "--user", kColleague, "--password-stdin"},
                                std::string(kPassword) + "\n");
  ASSERT_EQ(bob.exitCode, 0) << bob.out;
  const Json::Value bobCaps =
      parseJson(vqx({"--json", "--context", context, "capabilities", "D1"}).out)["result"];
  EXPECT_FALSE(bobCaps["can_encrypt"].asBool());
  EXPECT_TRUE(bobCaps["documents"][0]["can_decrypt"].asBool());
  // D1 was loaded with edit access on, but that gives the right to change its settings to the
  // owner. Bob, as a recipient, can decrypt and nothing more.
  EXPECT_FALSE(bobCaps["documents"][0]["can_edit_access"].asBool());

  // The control endpoint: only with the token, and it refuses a rule it cannot apply.
  httplib::Client control(vqxtest::plainString(ready["control_url"].asString()));
  const httplib::Headers auth = {
      {"Authorization", "Bearer " + vqxtest::plainString(ready["control_token"].asString())}};
  auto post = [&](const std::string& rule) {
    // httplib returns an empty result when no answer came. The -1 then fails the comparison with a
    // status instead of reading through a null result.
    auto res = control.Post("/faults", auth, rule, "application/json");
    return res ? res->status : -1;
  };
  auto anonymous =
      control.Post("/faults", R"({"path": "/r3_zul/status", "fault": "cut"})", "application/json");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  // Neither a fault the emulator does not know nor a path without its leading slash is accepted.
  // The list of rules further down must hold one rule, so it also shows that refused ones are not
  // kept.
  EXPECT_EQ(post(R"({"path": "/r3_zul/status", "fault": "teapot"})"), 400);
  EXPECT_EQ(post(R"({"path": "r3_zul/status", "fault": "cut"})"), 400);

  ASSERT_EQ(initZULRestClient(), VQX_OK);
  setConfiguration(caFile.c_str(), nullptr, nullptr, nullptr, 0);
  auto status = [&](RestErrorInfo& error) {
    // The record is used for several calls, so it is emptied first; the status of an earlier
    // failure must not stay behind after a success.
    error = RestErrorInfo{};
    return getQIXCloudRestAPIStatus(host.c_str(), &error);
  };
  RestErrorInfo error{};

  // 5xx: the next two answers, then the service again.
  ASSERT_EQ(post(R"({"path": "/r3_zul/status", "fault": "5xx", "count": 2, "status": 502})"), 201);
  EXPECT_EQ(status(error), VQX_E_HTTP);
  EXPECT_EQ(error.status, 502);
  const ProcessResult five = vqx({"--json", "status"});
  EXPECT_EQ(parseJson(five.out)["error"]["http_status"], 502) << five.out;
  EXPECT_EQ(status(error), VQX_OK) << error.message;

  // cut: half the announced answer, then the connection closed.
  ASSERT_EQ(post(R"({"path": "/r3_zul/status", "fault": "cut", "count": 2})"), 201);
  EXPECT_EQ(status(error), VQX_E_TRANSFER);
  // For a failed transfer `status` holds libcurl's code, not an HTTP status: 18 means that the
  // connection ended before the announced length had arrived.
  EXPECT_EQ(error.status, 18) << error.message;
  const ProcessResult cut = vqx({"--json", "status"});
  EXPECT_EQ(parseJson(cut.out)["error"]["transfer_code"], 18) << cut.out;
  EXPECT_NE(parseJson(cut.out)["error"]["hint"].asString().find("before the whole answer"),
            std::string::npos);

  // 401 for a signed-in user's call, with vqx's hint to refresh.
  ASSERT_EQ(post(R"({"path": "/r3_zul/v1/zul/core/clientSettings", "fault": "401"})"), 201);
  const ProcessResult refused = vqx({"--json", "--context", context, "settings"});
  EXPECT_EQ(refused.exitCode, 3);
  EXPECT_EQ(parseJson(refused.out)["error"]["api_error"]["status"], 401) << refused.out;
  EXPECT_NE(parseJson(refused.out)["error"]["hint"].asString().find("refresh"), std::string::npos);
  EXPECT_EQ(vqx({"--context", context, "settings"}).exitCode, 0);

  // malformed: a 200 that is not the JSON it says it is, as the generic call hands it over.
  const std::string notJson = "{\"answer\": \"cut short";
  // The service has no such path and would answer 404. That the faulty 200 arrives shows that the
  // rules are applied before the path is looked up.
  ASSERT_EQ(post(R"({"path": "/r3_zul/v2/any", "fault": "malformed", "count": 2})"), 201);
  const ProcessResult malformed = vqx({"--json", "call", "GET", "/r3_zul/v2/any"});
  EXPECT_EQ(vqxtest::plainString(parseJson(malformed.out)["result"]["body"].asString()), notJson)
      << malformed.out;
  const char* noHeaders[] = {nullptr};
  int32_t httpStatus = 0;
  char* body = nullptr;
  // The generic call does not parse the body, so broken JSON with status 200 is a success for it
  // and the bytes come back unchanged. The list of header lines may be empty, but it still needs
  // its null pointer.
  EXPECT_EQ(genericRestCall("GET", ("https://" + host + "/r3_zul/v2/any").c_str(), noHeaders,
                            nullptr, &httpStatus, &body),
            VQX_OK);
  EXPECT_EQ(httpStatus, 200);
  EXPECT_EQ(body != nullptr ? std::string(body) : std::string(), notJson);
  freeRestCallData(body);

  // slow: answered, but not before the delay.
  ASSERT_EQ(post(R"({"path": "/r3_zul/status", "fault": "slow", "delay_ms": 400})"), 201);
  // Taken before the request from a clock that does not jump, so the measured time can be longer
  // than the delay but not shorter.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(status(error), VQX_OK) << error.message;
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));

  // What is left is listed, and DELETE clears it.
  ASSERT_EQ(post(R"({"path": "/r3_zul/status", "fault": "5xx", "count": 3})"), 201);
  auto listed = control.Get("/faults", auth);
  ASSERT_TRUE(listed);
  const Json::Value rules = parseJson(listed->body);
  ASSERT_EQ(rules.size(), 1u) << listed->body;  // the others are used up
  EXPECT_EQ(rules[0]["fault"], "5xx");
  EXPECT_EQ(rules[0]["count"], 3);
  auto cleared = control.Delete("/faults", auth);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 204);
  EXPECT_EQ(status(error), VQX_OK) << error.message;
  setConfiguration(nullptr, nullptr, nullptr, nullptr, 0);
  deinitZULRestClient();

  // The stop has to come before the files are read: the data is saved at this moment, and the
  // ready file is removed.
  EXPECT_EQ(stop(), 0) << stopped_;
  EXPECT_FALSE(vqxcli::fileExists(vqxcli::joinPath(folder_, "ready.json")))
      << "ready file left behind";

  // The journal: one JSON object per request with the same members, the faults named, header
  // names but never a value: no password, no token, no refresh token blob.
  std::ifstream lines(journal);
  std::string line;
  std::map<std::string, int> faults;
  bool sawAuthorization = false;
  int count = 0;
  std::string stored;
  std::ifstream(context) >> stored;
  auto tokens = std::make_unique<AuthContext>();
  ASSERT_EQ(importAuthContext(stored.c_str(), tokens.get()), VQX_OK);
  while (std::getline(lines, line)) {
    ++count;
    const Json::Value entry = parseJson(line);
    // JsonCpp returns member names in alphabetical order, so this compares which members there are
    // and not how the emulator orders them.
    EXPECT_EQ(entry.getMemberNames(),
              (std::vector<Json::String>{"fault", "headers", "method", "path", "request_id",
                                         "status", "time"}))
        << line;
    EXPECT_TRUE(std::regex_match(entry["time"].asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << line;
    EXPECT_EQ(entry["path"].asString().find('?'), std::string::npos) << line;
    if (entry["fault"].isString()) ++faults[vqxtest::plainString(entry["fault"].asString())];
    for (const Json::Value& name : entry["headers"]) {
      sawAuthorization = sawAuthorization || name.asString() == "authorization";
    }
    for (const std::string& secret :
         {alicePassword, std::string(kPassword), std::string(tokens->accessToken), stored}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // A guard against an empty journal, with which the checks in the loop would have passed without
  // looking at a line.
  EXPECT_GT(count, 15);
  EXPECT_TRUE(sawAuthorization);
  // The numbers are the requests each rule met: two each for 5xx, cut and malformed with their
  // count of 2, one each for 401 and slow, which had none.
  EXPECT_EQ(faults, (std::map<std::string, int>{
                        {"5xx", 2}, {"cut", 2}, {"401", 1}, {"malformed", 2}, {"slow", 1}}));

  // Saved at stop: the file's documents and the one registered since, owner-only.
  expectOnlyOwnerMayRead(dataFile);
  std::ifstream savedFile(dataFile);
  std::stringstream savedText;
  savedText << savedFile.rdbuf();
  const Json::Value saved = parseJson(savedText.str());
  std::vector<std::string> headers;
  for (const Json::Value& document : saved["documents"]) {
    headers.push_back(vqxtest::plainString(document["doc_header"].asString()));
  }
  EXPECT_EQ(headers, (std::vector<std::string>{"D1", "D2"}));
  EXPECT_EQ(saved["users"].size(), 2u);
}

// A scenario file puts its rules in force before the first request, without the token.
TEST_F(EmulatorDouble, ScenarioFileFailsTheFirstRequests) {
  const std::string scenario = vqxcli::joinPath(folder_, "out.scenario");
  // Both rules name the same path and apply once each, in the order of the file: the first request
  // gets 500, the second 401, the third the real answer.
  std::ofstream(scenario) << R"([{"path": "/r3_zul/status", "fault": "5xx", "status": 500},
                                 {"path": "/r3_zul/status", "fault": "401"}])";
  const Json::Value ready =
      start({"--ready-file", vqxcli::joinPath(folder_, "ready.json"), "--faults", scenario});
  ASSERT_TRUE(ready.isObject());
  const std::map<std::string, std::string> env = {
      {"VQX_HOST", vqxtest::plainString(ready["host"].asString())},
      {"VQX_CA_FILE", vqxtest::plainString(ready["ca_file"].asString())}};
  const ProcessResult first = run({VQX_TOOL_PATH, "-w", "%{http_code}", "status"}, env);
  EXPECT_EQ(first.exitCode, 3);
  // The format has no line feed, so the status is the very end of the output.
  EXPECT_EQ(first.out.substr(first.out.size() - 3), "500") << first.out;

  ASSERT_EQ(initZULRestClient(), VQX_OK);
  setConfiguration(ready["ca_file"].asString().c_str(), nullptr, nullptr, nullptr, 0);
  RestErrorInfo error{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(ready["host"].asString().c_str(), &error), VQX_E_HTTP);
  EXPECT_EQ(error.status, 401);
  // A 401 made by a rule carries the code 4013, while the service's own refusal of a token gives
  // 4010, so a test can tell the two apart.
  EXPECT_EQ(error.apiError.code, 4013);
  error = RestErrorInfo{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(ready["host"].asString().c_str(), &error), VQX_OK);
  setConfiguration(nullptr, nullptr, nullptr, nullptr, 0);
  deinitZULRestClient();
  EXPECT_EQ(stop(), 0) << stopped_;
  std::remove(scenario.c_str());

  // A rule the emulator cannot apply stops it before it listens.
  std::ofstream(scenario) << R"([{"path": "/r3_zul/status", "fault": "slow", "delay_ms": -1}])";
  const ProcessResult refused = run({VQX_EMULATOR_PATH, "--faults", scenario}, {}, 20);
  // A scenario that cannot be used ends the program with 2, unlike a port in use or a data file it
  // refuses, which end it with 1. Rules are counted from 0 in the message.
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("rule 0: \"delay_ms\""), std::string::npos) << refused.err;
  std::remove(scenario.c_str());
}

// A data file the emulator cannot use stops it at start, naming what is wrong.
TEST(EmulatorProgram, RefusesADataFileItCannotUse) {
  const std::string folder = vqxcli::makePrivateTemporaryFolder("vqx-emulator-data-");
  ASSERT_FALSE(folder.empty()) << vqxcli::lastSystemError();
  const std::string file = vqxcli::joinPath(folder, "data.json");
  struct Case {
    const char* text;
    const char* named;
  };
  // The message must name the place: the second case fails at documents[0] because its owner "b"
  // is not among the users, the third at users[0] for its empty name.
  const Case cases[] = {
      {"[1, 2]", "one JSON object"},
      {R"({"users": [{"name": "a"}], "documents": [{"doc_header": "D", "owner": "b"}]})",
       "documents[0]"},
      {R"({"users": [{"name": ""}]})", "users[0]"},
      {R"({"accounts": []})", "unknown member \"accounts\""},
      {"{\"users\": [", "not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Opening the stream replaces the text of the case before, and the temporary is closed at the
    // end of the statement, before the program reads the file.
    std::ofstream(file) << c.text;
    const ProcessResult result = run({VQX_EMULATOR_PATH, "--data", file}, {}, 20);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
  }
  std::remove(file.c_str());
  vqxcli::removeEmptyFolder(folder);
}

}  // namespace

#else
// Stands in when the tools are not built: the skipped test shows in the results that the checks
// above did not run.
TEST(Tools, NotBuilt) {
  GTEST_SKIP() << "configured with VQX_BUILD_TOOLS=OFF";
}
#endif
