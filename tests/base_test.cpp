// The base layer's secret string: a text that grows and goes leaves no readable copy in the
// process, checked by reading the process's own writable memory (through /proc on Linux,
// VirtualQuery and ReadProcessMemory on Windows).
#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/secret_string.h"

namespace {

#if defined(__linux__)

// Places where `needle` occurs in the process's private writable mappings, apart from the one
// at `own`. Huge mappings (sanitizer shadow memory) and unreadable pages are skipped. Memory
// is read piece by piece into a mapping of its own, which the scan leaves out: read into a
// heap buffer, the heap would show the scan's own copies.
std::size_t copiesInMemory(const std::string& needle, const void* own) {
  constexpr std::size_t kLargestMapping = std::size_t(1) << 30;
  constexpr std::size_t kPiece = std::size_t(1) << 20;
  const std::size_t bufferSize = kPiece + needle.size();
  void* mapped =
      ::mmap(nullptr, bufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return 0;
  char* const buffer = static_cast<char*>(mapped);
  const auto bufferBegin = reinterpret_cast<unsigned long>(buffer);
  std::ifstream maps("/proc/self/maps");
  const int mem = ::open("/proc/self/mem", O_RDONLY);
  std::size_t found = 0;
  std::string line;
  while (mem >= 0 && std::getline(maps, line)) {
    unsigned long begin = 0;
    unsigned long end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || end - begin > kLargestMapping) continue;
    if (bufferBegin >= begin && bufferBegin < end) continue;
    // Pieces overlap by the needle's length less one, so that no occurrence is split.
    for (unsigned long at = begin; at < end; at += kPiece) {
      const std::size_t want = std::min<std::size_t>(end - at, kPiece + needle.size() - 1);
      const ssize_t got = ::pread(mem, buffer, want, static_cast<off_t>(at));
      if (got <= 0) continue;
      const std::string_view piece(buffer, static_cast<std::size_t>(got));
      for (std::size_t hit = piece.find(needle); hit != std::string_view::npos;
           hit = piece.find(needle, hit + 1)) {
        if (hit < kPiece && reinterpret_cast<const void*>(at + hit) != own) ++found;
      }
    }
  }
  if (mem >= 0) ::close(mem);
  ::munmap(mapped, bufferSize);
  return found;
}

#elif defined(_WIN32)

// The same over the committed writable regions that VirtualQuery lists; guard pages are left
// alone, and ReadProcessMemory makes an unreadable page a failed read instead of a fault.
std::size_t copiesInMemory(const std::string& needle, const void* own) {
  constexpr std::size_t kLargestRegion = std::size_t(1) << 30;
  constexpr std::size_t kPiece = std::size_t(1) << 20;
  constexpr DWORD kWritable =
      PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  const std::size_t bufferSize = kPiece + needle.size();
  char* const buffer = static_cast<char*>(
      ::VirtualAlloc(nullptr, bufferSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (buffer == nullptr) return 0;
  std::size_t found = 0;
  MEMORY_BASIC_INFORMATION region;
  for (const char* next = nullptr;
       ::VirtualQuery(next, &region, sizeof region) == sizeof region && region.RegionSize > 0;
       next = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
    if (region.State != MEM_COMMIT || (region.Protect & kWritable) == 0 ||
        (region.Protect & PAGE_GUARD) != 0 || region.RegionSize > kLargestRegion ||
        region.AllocationBase == buffer) {
      continue;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
    const std::uintptr_t end = begin + region.RegionSize;
    for (std::uintptr_t at = begin; at < end; at += kPiece) {
      const std::size_t want = std::min<std::size_t>(end - at, kPiece + needle.size() - 1);
      SIZE_T got = 0;
      if (!::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<const void*>(at), buffer,
                               want, &got) ||
          got == 0) {
        continue;
      }
      const std::string_view piece(buffer, static_cast<std::size_t>(got));
      for (std::size_t hit = piece.find(needle); hit != std::string_view::npos;
           hit = piece.find(needle, hit + 1)) {
        if (hit < kPiece && reinterpret_cast<const void*>(at + hit) != own) ++found;
      }
    }
  }
  ::VirtualFree(buffer, 0, MEM_RELEASE);
  return found;
}

#else

std::size_t copiesInMemory(const std::string&, const void*) {
  return 0;
}

#endif

// A text that exists nowhere else: random letters, made at run time.
std::string freshMarker(std::size_t length) {
  std::random_device device;
  std::string marker;
  for (std::size_t i = 0; i < length; ++i) marker += static_cast<char>('a' + device() % 26);
  return marker;
}

constexpr bool kCanScan =
#if defined(__linux__) || defined(_WIN32)
    true;
#else
    false;
#endif

TEST(SecretString, GrowthAndEndLeaveNoCopyBehind) {
  if (!kCanScan) GTEST_SKIP() << "no memory scan on this platform";
  const std::string marker = freshMarker(40);
  {
    vqx::SecretString text;
    // Many reallocations: every block the text outgrows is released on the way.
    for (int i = 0; i < 2000; ++i) text.append(marker);
    vqx::SecretString copy = text;
    vqx::SecretString moved = std::move(copy);
    ASSERT_GE(copiesInMemory(marker, marker.data()), 4000u) << "the scan sees live texts";
  }
  EXPECT_EQ(copiesInMemory(marker, marker.data()), 0u);
}

TEST(SecretString, AShortTextInsideTheObjectIsWipedToo) {
  if (!kCanScan) GTEST_SKIP() << "no memory scan on this platform";
  // Short enough for the string's own inline buffer, which no release of memory sees.
  const std::string marker = freshMarker(12);
  {
    std::vector<vqx::SecretString> texts(4, vqx::SecretString(marker.data(), marker.size()));
    ASSERT_GE(copiesInMemory(marker, marker.data()), 4u) << "the scan sees live texts";
  }
  EXPECT_EQ(copiesInMemory(marker, marker.data()), 0u);
}

// The one parse: how far it got, and what it kept, without throwing.
TEST(ParseJson, TellsHowFarItGotAndKeepsWhatWasRead) {
  const std::string deep(1500, '[');
  struct Case {
    const char* label;
    std::string text;
    vqx::JsonParse outcome;
    const char* kept;  // member "a" as text, "" when absent
  } cases[] = {
      {"whole object", R"({"a":"x"})", vqx::JsonParse::kWhole, "x"},
      {"nothing", "", vqx::JsonParse::kCutShort, ""},
      {"not JSON", "<html>", vqx::JsonParse::kCutShort, ""},
      {"cut after a member", R"({"a":"x","b":[1,)", vqx::JsonParse::kBroken, "x"},
      {"cut array after blanks", " \r\n\t[1,", vqx::JsonParse::kBroken, ""},
      // Numbers the parser refuses stop it inside the document.
      {"number past the double range", R"({"a":"x","b":1e400,"c":2})", vqx::JsonParse::kBroken,
       "x"},
      {"negative number past the range", R"({"a":"x","b":-1e400})", vqx::JsonParse::kBroken, "x"},
      {"huge exponent", R"({"a":"x","b":1e999999999})", vqx::JsonParse::kBroken, "x"},
      {"bad member separator", R"({"a":"x";"b":1})", vqx::JsonParse::kBroken, "x"},
      // Bytes after a whole document are not looked at.
      {"trailing bytes after the document", R"({"a":"x"} trailing)", vqx::JsonParse::kWhole, "x"},
      {"a text, cut", R"("abc)", vqx::JsonParse::kCutShort, ""},
      {"too deep after a member", R"({"a":"x","b":)" + deep, vqx::JsonParse::kTooDeep, "x"},
      {"too deep from the start", deep, vqx::JsonParse::kTooDeep, ""},
      // A leading UTF-8 byte order mark is skipped; anything else before the JSON is not.
      {"after a byte order mark",
       "\xEF\xBB\xBF"
       R"({"a":"x"})",
       vqx::JsonParse::kWhole, "x"},
      {"a byte order mark alone", "\xEF\xBB\xBF", vqx::JsonParse::kCutShort, ""},
      {"two byte order marks",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       R"({"a":"x"})",
       vqx::JsonParse::kCutShort, ""},
      {"part of a byte order mark",
       "\xEF\xBB"
       R"({"a":"x"})",
       vqx::JsonParse::kCutShort, ""},
      {"a byte order mark after a blank",
       " \xEF\xBB\xBF"
       R"({"a":"x"})",
       vqx::JsonParse::kCutShort, ""},
  };
  for (const Case& c : cases) {
    Json::Value root("replaced");
    EXPECT_EQ(vqx::parseJson(c.text, root), c.outcome) << c.label;
    const Json::Value* a = vqx::findMember(root, "a");
    EXPECT_EQ(a != nullptr && a->isString() ? a->asString() : "", c.kept) << c.label;
  }
}

TEST(FindMember, OnlyObjectsHaveMembers) {
  Json::Value object(Json::objectValue);
  object["a"] = 1;
  EXPECT_NE(vqx::findMember(object, "a"), nullptr);
  EXPECT_EQ(vqx::findMember(object, "b"), nullptr);
  // JsonCpp's own find throws for all of these but null.
  for (const Json::Value& value :
       {Json::Value(), Json::Value(3), Json::Value("a"), Json::Value(Json::arrayValue)}) {
    EXPECT_EQ(vqx::findMember(value, "a"), nullptr) << value.toStyledString();
  }
}

}  // namespace
