// What the tools' suites share (tools_support.h).
#include "tools_support.h"

#if defined(_WIN32)
#include <aclapi.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>

#if defined(_WIN32)
#include "system_win.h"
#endif

namespace vqxtest {

// Gives the suites a program runner, a file permission check and a strict check of how JSON output
// is laid out. The checks report through GoogleTest without throwing or ending the test, so a
// caller goes on after a failure with whatever value was returned. parseJson() reads the content
// of a document, while checkLayout() walks its text line by line and returns the member names for
// further checks, for example with snakeCase().
ProcessResult run(std::vector<std::string> args, const std::map<std::string, std::string>& env,
                  int limitSeconds, const std::string& input) {
  return runProgram(args, env, limitSeconds, input);
}

#if !defined(_WIN32)
// Builds a null-terminated argument vector that points into `texts`. The pointers are valid only
// while `texts` lives and neither it nor its strings change. An empty string yields a pointer to
// its terminator, not null.
std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return pointers;
}
#endif

bool underWine() {
#if defined(_WIN32)
  // Wine's ntdll exports wine_get_version and that of Windows does not. The module is loaded in
  // every process, so no reference has to be taken or released.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

::testing::AssertionResult onlyOwnerMayRead(const std::string& path) {
#if defined(_WIN32)
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(vqxcli::toUtf16(path).c_str(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return ::testing::AssertionFailure() << "no security information for " << path;
  }
  // `acl` points into the descriptor's memory, so only the descriptor is freed, and not before the
  // last use of the entry.
  std::unique_ptr<void, decltype(&LocalFree)> release(descriptor, &LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  if ((control & SE_DACL_PROTECTED) == 0) {
    return ::testing::AssertionFailure()
           << path << " inherits access entries (control " << control << ", "
           << (acl == nullptr ? -1 : acl->AceCount) << " entries)";
  }
  // A null list grants access to everyone, unlike an empty one, which grants none. Both fail here,
  // and the message shows -1 for the null list.
  if (acl == nullptr || acl->AceCount != 1) {
    return ::testing::AssertionFailure()
           << path << " has " << (acl == nullptr ? -1 : acl->AceCount) << " access entries";
  }
  ACCESS_ALLOWED_ACE* ace = nullptr;
  // The type is tested before SidStart is used, because other kinds of entry may place the account
  // elsewhere.
  if (!GetAce(acl, 0, reinterpret_cast<void**>(&ace)) ||
      ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
    return ::testing::AssertionFailure() << path << ": the entry does not allow";
  }
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char user[256];
  DWORD size = 0;
  const bool got = GetTokenInformation(token, TokenUser, user, sizeof user, &size);
  CloseHandle(token);
  // SidStart is just the first word of an identifier stored inside the entry, so its address is
  // what EqualSid takes.
  if (!got || !EqualSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &ace->SidStart)) {
    return ::testing::AssertionFailure() << path << ": the entry names another account";
  }
  return ::testing::AssertionSuccess();
#else
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return ::testing::AssertionFailure() << "no " << path;
  // The mask drops the file type and the special bits. The mode must be exactly 0600: 0640 fails,
  // and so does the stricter 0400.
  if ((info.st_mode & 0777) != 0600) {
    return ::testing::AssertionFailure()
           << path << " has mode " << std::oct << (info.st_mode & 0777);
  }
  return ::testing::AssertionSuccess();
#endif
}

void expectOnlyOwnerMayRead(const std::string& path) {
  if (underWine()) {
    std::cout << "[   NOTE   ] the ACL of " << path << " is not checked under Wine\n";
  } else {
    EXPECT_TRUE(onlyOwnerMayRead(path));
  }
}

// On malformed text the test is marked failed and the caller still gets a value, possibly null or
// partial.
Json::Value parseJson(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  Json::String problems;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &problems)) << problems << "\n" << text;
  return root;
}

bool snakeCase(const std::string& name) {
  // The first part must begin with a letter, later ones may begin with a digit: "run_2" passes,
  // while "run__id", "_run" and "runId" do not.
  static const std::regex pattern("[a-z][a-z0-9]*(_[a-z0-9]+)*");
  return std::regex_match(name, pattern);
}

// Maps the path of each object to its member names in order, with "" for the root. If "items"
// holds a list whose first element has the member "id", the result has "items[0]" with "id". Names
// stay as written, escapes undecoded. After the first fault the names found so far are returned.
std::map<std::string, std::vector<std::string>> checkLayout(const std::string& text) {
  std::map<std::string, std::vector<std::string>> names;
  static const std::regex member(R"re("((?:[^"\\]|\\.)*)": (.*))re");
  // Numbers are integers without leading zeros, so 1.5 and 007 are refused.
  static const std::regex scalar(R"re("(?:[^"\\]|\\.)*"|-?(?:0|[1-9][0-9]*)|true|false|null)re");
  // One container not yet closed. `entries` also gives the index of the next list element, and
  // `lastHadComma` tells whether another entry may follow.
  struct Open {
    bool object;
    std::string path;
    size_t entries;
    bool lastHadComma;
  };
  std::vector<Open> open;
  bool done = false;
  // The size test comes first, since size() - 2 would wrap around for shorter text.
  if (text.size() < 2 || text.back() != '\n' || text[text.size() - 2] == '\n') {
    ADD_FAILURE() << "the document must end in exactly one line feed:\n" << text;
    return names;
  }
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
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
    const bool comma = !body.empty() && body.back() == ',';
    if (comma) body.pop_back();
    const bool closing = body == "}" || body == "]";
    // Two spaces per open container, one level less for a closing bracket: with three open, an
    // entry needs 6 and a bracket 4. A blank line has no first non-space position, so it fails
    // here too.
    if (spaces != 2 * (open.size() - (closing ? 1 : 0))) return fault("wrong indent"), names;
    Open& top = open.back();
    if (closing) {
      if ((body == "}") != top.object) return fault("closes what is not open"), names;
      if (top.entries == 0) return fault("an empty container must be {} or []"), names;
      if (top.lastHadComma) return fault("comma after the last entry"), names;
      open.pop_back();
      if (open.empty()) {
        if (comma) return fault("comma after the document"), names;
        done = true;
      } else {
        // A nested container's comma stands on its closing line, so the parent learns of it only
        // now.
        open.back().lastHadComma = comma;
      }
      continue;
    }
    if (top.entries > 0 && !top.lastHadComma) return fault("no comma before this entry"), names;
    std::string value = body;
    std::string path = top.path + "[" + std::to_string(top.entries) + "]";
    if (top.object) {
      std::smatch parts;
      if (!std::regex_match(body, parts, member)) return fault("not \"name\": value"), names;
      std::vector<std::string>& seen = names[top.path];
      if (std::find(seen.begin(), seen.end(), parts[1].str()) != seen.end()) {
        return fault("member given twice"), names;
      }
      seen.push_back(parts[1].str());
      value = parts[2].str();
      path = top.path.empty() ? parts[1].str() : top.path + "." + parts[1].str();
    }
    // Counted before the push below, which may move the stack's storage and leave `top` dangling.
    ++top.entries;
    if (value == "{" || value == "[") {
      if (comma) return fault("comma after an opening bracket"), names;
      open.push_back({value == "{", path, 0, false});
      if (value == "{") names[path];
    } else if (value == "{}" || value == "[]") {
      // Creates the entry without members, so that an empty object still shows up in the result.
      if (value == "{}") names[path];
      top.lastHadComma = comma;
    } else if (std::regex_match(value, scalar)) {
      top.lastHadComma = comma;
    } else {
      return fault("not a value on one line"), names;
    }
  }
  if (!done) ADD_FAILURE() << "the document does not close:\n" << text;
  return names;
}

}  // namespace vqxtest
