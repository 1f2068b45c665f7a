// The base layer's secret string and fixed secret buffer: a text that grows and goes, or a buffer
// that goes, leaves no readable copy in the process, checked by reading the process's own writable
// memory (through /proc on Linux, VirtualQuery and ReadProcessMemory on Windows); the JSON parse
// and member lookup; the C boundary guard.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/boundary.h"
#include "base/json.h"
#include "base/json_members.h"
#include "base/json_writer.h"
#include "base/secret_string.h"
#include "memory_regions.h"

namespace {

#if defined(__linux__) || defined(_WIN32)

// Reads up to `length` bytes at `address` of this process; 0 when none can be read.
#if defined(__linux__)
std::size_t readOwnMemory(int mem, std::uintptr_t address, char* out, std::size_t length) {
  const ssize_t got = ::pread(mem, out, length, static_cast<off_t>(address));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}
#else
std::size_t readOwnMemory(int, std::uintptr_t address, char* out, std::size_t length) {
  SIZE_T got = 0;
  return ::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<const void*>(address), out,
                             length, &got)
             ? static_cast<std::size_t>(got)
             : 0;
}
#endif

// Places where `needle` occurs in the process's writable memory, apart from the one at `own`.
// Huge regions (sanitizer shadow memory) and unreadable pages are skipped. Memory is read piece
// by piece into a mapping of its own, which the scan leaves out: read into a heap buffer, the
// heap would show the scan's own copies.
std::size_t copiesInMemory(const std::string& needle, const void* own) {
  constexpr std::uintptr_t kLargestRegion = std::uintptr_t(1) << 30;
  constexpr std::size_t kPiece = std::size_t(1) << 20;
  const std::size_t bufferSize = kPiece + needle.size();
#if defined(__linux__)
  void* mapped =
      ::mmap(nullptr, bufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return 0;
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
#else
  void* mapped = ::VirtualAlloc(nullptr, bufferSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (mapped == nullptr) return 0;
  const int mem = 0;
#endif
  char* const buffer = static_cast<char*>(mapped);
  const auto bufferBegin = reinterpret_cast<std::uintptr_t>(buffer);
  std::size_t found = 0;
  for (const vqxtest::MemoryRegion& region : vqxtest::writableRegions(kLargestRegion)) {
    if (mem < 0) break;
    if (bufferBegin >= region.start && bufferBegin < region.end) continue;
    // Pieces overlap by the needle's length less one, so that no occurrence is split.
    for (std::uintptr_t at = region.start; at < region.end; at += kPiece) {
      const std::size_t want = std::min<std::size_t>(region.end - at, kPiece + needle.size() - 1);
      const std::size_t got = readOwnMemory(mem, at, buffer, want);
      const std::string_view piece(buffer, got);
      for (std::size_t hit = piece.find(needle); hit != std::string_view::npos;
           hit = piece.find(needle, hit + 1)) {
        if (hit < kPiece && reinterpret_cast<const void*>(at + hit) != own) ++found;
      }
    }
  }
#if defined(__linux__)
  if (mem >= 0) ::close(mem);
  ::munmap(mapped, bufferSize);
#else
  ::VirtualFree(mapped, 0, MEM_RELEASE);
#endif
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

// The scan's own first calls bind entry points of lazily bound libraries, and the loader then
// saves the vector registers on the stack: made while a marker is in them, they would leave
// the copies the scan counts. One scan before any marker exists makes them all.
class SecretStringScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string warmUp = freshMarker(40);
    const std::string heapCopy = warmUp;  // a hit, so that the whole scan runs once
    copiesInMemory(warmUp, warmUp.data());
  }
};

TEST_F(SecretStringScan, GrowthAndEndLeaveNoCopyBehind) {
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

TEST_F(SecretStringScan, AShortTextInsideTheObjectIsWipedToo) {
  if (!kCanScan) GTEST_SKIP() << "no memory scan on this platform";
  // Short enough for the string's own inline buffer, which no release of memory sees.
  const std::string marker = freshMarker(12);
  {
    std::vector<vqx::SecretString> texts(4, vqx::SecretString(marker.data(), marker.size()));
    ASSERT_GE(copiesInMemory(marker, marker.data()), 4u) << "the scan sees live texts";
  }
  EXPECT_EQ(copiesInMemory(marker, marker.data()), 0u);
}

TEST_F(SecretStringScan, AFixedBufferIsWipedWhenItGoes) {
  if (!kCanScan) GTEST_SKIP() << "no memory scan on this platform";
  const std::string marker = freshMarker(40);
  using Buffer = vqx::SecretBuffer<64>;
  // Storage that outlives the buffer, so that the scan sees whatever its end left there.
  alignas(Buffer) static unsigned char storage[sizeof(Buffer)];
  Buffer* buffer = new (storage) Buffer;
  std::memcpy(buffer->data, marker.data(), marker.size());
  ASSERT_GE(copiesInMemory(marker, marker.data()), 1u) << "the scan sees a live buffer";
  buffer->~Buffer();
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
      // Comments read as blanks; what follows them decides whether a document was cut.
      {"whole behind comments", "/* a */ // b\r\n\t{\"a\":\"x\" /* c */} // d",
       vqx::JsonParse::kWhole, "x"},
      {"cut behind a block comment", R"(/**/{"a":"x")", vqx::JsonParse::kBroken, "x"},
      {"cut behind a line comment", "// x\n{\"a\":\"x\",", vqx::JsonParse::kBroken, "x"},
      {"cut behind a line comment ended by CR", "// x\r[1,", vqx::JsonParse::kBroken, ""},
      {"cut behind a mark, blanks and comments", "\xEF\xBB\xBF \n/**/ /* */{\"a\":\"x\"",
       vqx::JsonParse::kBroken, "x"},
      {"a comment that opens no document", "/* { */ <html>", vqx::JsonParse::kCutShort, ""},
      {"a comment never closed", "/* {\"a\":\"x\"}", vqx::JsonParse::kCutShort, ""},
      {"a line comment alone", "// {\"a\":\"x\"}", vqx::JsonParse::kCutShort, ""},
      {"a lone slash", "/{\"a\":\"x\"}", vqx::JsonParse::kCutShort, ""},
      {"a slash and a star that close nothing", "/*/ {\"a\":\"x\"}", vqx::JsonParse::kCutShort, ""},
      // A member name twice in one object, at any depth, also when spelt differently.
      {"a member twice", R"({"a":"x","a":"y"})", vqx::JsonParse::kDuplicate, "x"},
      {"a member twice, once escaped", R"({"a":"x","\u0061":"y"})", vqx::JsonParse::kDuplicate,
       "x"},
      {"a member twice deep inside", R"({"a":"x","b":[1,{"c":{"d":1,"d":1}}]})",
       vqx::JsonParse::kDuplicate, "x"},
      {"a member twice, then cut", R"({"a":"x","a":)", vqx::JsonParse::kDuplicate, "x"},
      {"one name in different objects", R"({"a":"x","b":{"a":1},"c":[{"a":2},{"a":3}]})",
       vqx::JsonParse::kWhole, "x"},
      {"names that differ in case", R"({"a":"x","A":"y"})", vqx::JsonParse::kWhole, "x"},
      // The old reader's features stay: no trailing comma, no single quotes.
      {"a trailing comma", R"({"a":"x",})", vqx::JsonParse::kBroken, "x"},
      {"single quotes", R"({"a":'x'})", vqx::JsonParse::kBroken, ""},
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

// The vocabulary of the readers: one row per JSON value, what each rule finds in it and the
// value it reads ("" where the rule reads none).
TEST(JsonMembers, EachRuleReadsWhatItNames) {
  using M = vqx::JsonMember;
  struct Read {
    M found;
    std::string value;
  };
  const Read absent{M::kAbsent, ""}, null{M::kNull, ""}, wrong{M::kWrongShape, ""};
  struct Case {
    const char* json;  // the member's value; nullptr: no member
    Read string, scalarText, int32, int64, flag, object, array;
  } cases[] = {
      {nullptr, absent, absent, absent, absent, absent, absent, absent},
      {"null", null, null, null, null, null, null, null},
      {R"("t")", {M::kValue, "t"}, {M::kValue, "t"}, wrong, wrong, wrong, wrong, wrong},
      {R"("")", {M::kValue, ""}, {M::kValue, ""}, wrong, wrong, wrong, wrong, wrong},
      // A NUL would end the C text early: no rule takes such a string.
      {R"("a\u0000b")", wrong, wrong, wrong, wrong, wrong, wrong, wrong},
      {"12",
       wrong,
       {M::kValue, "12"},
       {M::kValue, "12"},
       {M::kValue, "12"},
       {M::kValue, "true"},
       wrong,
       wrong},
      {"0",
       wrong,
       {M::kValue, "0"},
       {M::kValue, "0"},
       {M::kValue, "0"},
       {M::kValue, "false"},
       wrong,
       wrong},
      {"-2.5",
       wrong,
       {M::kValue, "-2.5"},
       {M::kValue, "-2"},
       {M::kValue, "-2"},
       {M::kValue, "true"},
       wrong,
       wrong},
      {"true",
       wrong,
       {M::kValue, "true"},
       {M::kValue, "1"},
       {M::kValue, "1"},
       {M::kValue, "true"},
       wrong,
       wrong},
      {"false",
       wrong,
       {M::kValue, "false"},
       {M::kValue, "0"},
       {M::kValue, "0"},
       {M::kValue, "false"},
       wrong,
       wrong},
      {"-2147483648",
       wrong,
       {M::kValue, "-2147483648"},
       {M::kValue, "-2147483648"},
       {M::kValue, "-2147483648"},
       {M::kValue, "true"},
       wrong,
       wrong},
      {"2147483648",
       wrong,
       {M::kValue, "2147483648"},
       wrong,
       {M::kValue, "2147483648"},
       {M::kValue, "true"},
       wrong,
       wrong},
      {"2147483648.5",
       wrong,
       {M::kValue, "2147483648.5"},
       wrong,
       {M::kValue, "2147483648"},
       {M::kValue, "true"},
       wrong,
       wrong},
      {"9223372036854775808",
       wrong,
       {M::kValue, "9223372036854775808"},
       wrong,
       wrong,
       {M::kValue, "true"},
       wrong,
       wrong},
      {"{}", wrong, wrong, wrong, wrong, wrong, {M::kValue, ""}, wrong},
      {"[]", wrong, wrong, wrong, wrong, wrong, wrong, {M::kValue, ""}},
  };
  for (const Case& c : cases) {
    const std::string label = c.json != nullptr ? c.json : "(absent)";
    Json::Value root;
    ASSERT_EQ(
        vqx::parseJson(c.json != nullptr ? std::string(R"({"v":)") + c.json + "}" : "{}", root),
        vqx::JsonParse::kWhole)
        << label;
    const Json::Value* member = vqx::findMember(root, "v");
    auto expect = [&](const char* rule, M found, const std::string& value, const Read& want) {
      EXPECT_EQ(found, want.found) << label << ": " << rule;
      if (found == M::kValue) {
        EXPECT_EQ(value, want.value) << label << ": " << rule;
      }
    };
    const char* text = "unset";
    M found = vqx::readString(member, text);
    expect("string", found, text, c.string);
    std::string scalar = "stale";
    found = vqx::readScalarAsText(member, scalar);
    expect("scalar as text", found, scalar, c.scalarText);
    if (found != M::kValue) {
      EXPECT_EQ(scalar, "") << label << ": the text is cleared";
    }
    vqx::SecretString secretScalar = "stale";
    EXPECT_EQ(vqx::readScalarAsText(member, secretScalar), found) << label;
    EXPECT_EQ(std::string(secretScalar.data(), secretScalar.size()), scalar) << label;
    int32_t small = 77;
    found = vqx::readInt32(member, small);
    expect("int32", found, std::to_string(small), c.int32);
    if (found != M::kValue) {
      EXPECT_EQ(small, 77) << label << ": written without a value";
    }
    int64_t large = 77;
    found = vqx::readInt64(member, large);
    expect("int64", found, std::to_string(large), c.int64);
    if (found != M::kValue) {
      EXPECT_EQ(large, 77) << label << ": written without a value";
    }
    bool flag = false;
    found = vqx::readFlag(member, flag);
    expect("flag", found, flag ? "true" : "false", c.flag);
    const Json::Value* object = nullptr;
    found = vqx::readObject(member, object);
    expect("object", found, "", c.object);
    EXPECT_EQ(object, found == M::kValue ? member : nullptr) << label;
    const Json::Value* array = nullptr;
    found = vqx::readArray(member, array);
    expect("array", found, "", c.array);
    EXPECT_EQ(array, found == M::kValue ? member : nullptr) << label;
  }
}

// The one request-body writer: the caller's bytes, with only JSON's own escapes.
TEST(JsonWriter, WritesTheCallersBytes) {
  struct Case {
    std::string text, written;
  } cases[] = {
      {"plain", R"("plain")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {std::string("\b\f\n\r\t\x01\x1f\x00z", 9), R"("\b\f\n\r\t\u0001\u001f\u0000z")"},
      {"\x7f j\xC3\xB6rg p\xE9ss \xF0\x9F\x94\x91 \xFF",
       "\"\x7f j\xC3\xB6rg p\xE9ss \xF0\x9F\x94\x91 \xFF\""},
  };
  for (const Case& c : cases) {
    vqx::SecretString out = "x";
    vqx::appendJsonString(out, c.text.data(), c.text.size());
    EXPECT_EQ(std::string(out.data(), out.size()), "x" + c.written) << c.text;
  }
  vqx::SecretString body;
  vqx::JsonObjectWriter root(body);
  root.text("a", "1");
  root.name("b");
  vqx::JsonObjectWriter inner(body);
  inner.close();
  root.name("c");
  const char* list[] = {"x", nullptr, "y"};
  vqx::appendTextList(body, list, 3);
  root.name("d");
  vqx::appendTextList(body, list, -1);
  root.boolean("e", false);
  root.close();
  vqx::endJsonBody(body);
  EXPECT_EQ(std::string(body.data(), body.size()),
            "{\"a\":\"1\",\"b\":{},\"c\":[\"x\",\"y\"],\"d\":null,\"e\":false}\n");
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

namespace {

// No exception reaches the C caller: what escapes an export's work becomes a status, or the
// value an export whose result is not a status picked, or nothing.
TEST(GuardCall, TurnsWhatEscapesIntoAStatus) {
  struct Case {
    const char* name;
    std::function<int()> work;
    int expected;
  };
  const Case cases[] = {
      {"the work's own result", [] { return 7; }, 7},
      {"no memory", []() -> int { throw std::bad_alloc(); }, VQX_E_NO_MEMORY},
      {"a JSON value of an unexpected type", [] { return Json::Value("text").asInt(); },
       VQX_E_BAD_ANSWER},
      {"no easy handle", []() -> int { throw std::runtime_error("no handle"); }, VQX_E_TRANSFER},
      {"anything else", []() -> int { throw 5; }, VQX_E_TRANSFER},
  };
  for (const Case& c : cases) EXPECT_EQ(vqx::guardCall(c.work), c.expected) << c.name;
}

TEST(GuardCall, AValueResultGetsTheExportsOwnValueForAnException) {
  EXPECT_EQ(vqx::guardCall([] { return 9; }, 3), 9);
  EXPECT_EQ(vqx::guardCall([]() -> int { throw std::bad_alloc(); }, 3), 3);
  EXPECT_EQ(vqx::guardCall([]() -> int { throw 5; }, -1), -1);
}

TEST(GuardVoidCall, DropsWhatEscapes) {
  bool ran = false;
  vqx::guardVoidCall([&] {
    ran = true;
    throw std::runtime_error("dropped");
  });
  EXPECT_TRUE(ran);
}

}  // namespace
