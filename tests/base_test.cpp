// The base layer's secret string and fixed secret buffer: a text that grows and goes, or a buffer
// that goes, leaves no readable copy in the process, checked by reading the process's own writable
// memory (through /proc on Linux, VirtualQuery and ReadProcessMemory on Windows); the JSON parse
// and member lookup; the C boundary guard, and the vector registers it clears on the way out.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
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
#include "platform/stack_wipe.h"
#include "platform/vector_registers.h"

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
  // The caller's last copy may still sit in the vector registers, and the scan's first system
  // call would write them where it reads: 32-bit Wine saves them in the thread's syscall frame,
  // which is memory of this process. Registers are not memory left behind; clearing them keeps
  // the scan from making the copy it then counts.
  vqx::platform::clearVectorRegisters();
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

// A text that shrank keeps its old bytes past the new end inside its block: the wipe must reach
// as far as the text ever reached, not stop at its length when it goes.
TEST_F(SecretStringScan, AShrunkTextsOldTailIsWipedWhenItGoes) {
  if (!kCanScan) GTEST_SKIP() << "no memory scan on this platform";
  const struct {
    const char* name;
    void (*shrink)(vqx::SecretString&);
  } cases[] = {
      {"resized shorter", [](vqx::SecretString& text) { text.resize(8); }},
      {"cleared", [](vqx::SecretString& text) { text.clear(); }},
      {"assigned a shorter text", [](vqx::SecretString& text) { text.assign("short"); }},
      {"cut by erase", [](vqx::SecretString& text) { text.erase(16); }},
  };
  for (const auto& c : cases) {
    const std::string marker = freshMarker(40);
    {
      // On the heap (past the inline buffer), the marker well behind the part that stays.
      vqx::SecretString text(64, '.');
      text.append(marker.data(), marker.size());
      c.shrink(text);
      ASSERT_GE(copiesInMemory(marker, marker.data()), 1u)
          << c.name << ": the old tail is no longer in the block, so the check sees nothing";
    }
    EXPECT_EQ(copiesInMemory(marker, marker.data()), 0u) << c.name;
  }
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

// What the work leaves on the stack below the guard's frame (its own locals, or what a lazy
// symbol binding or a signal wrote there mid-call) is zeroed before the guard returns, however
// deep within the wipe's reach. The piece is written and read back through volatile pointers
// by functions the address sanitizer leaves alone, so that it lies on the thread's own stack.
namespace stack {

constexpr std::size_t kPiece = 48;
std::uintptr_t g_left = 0;

unsigned char pieceByte(std::size_t i) {
  return static_cast<unsigned char>(0x41 + i);
}

// Writes the piece `deeper` bytes below this frame and remembers where.
__attribute__((noinline, no_sanitize("address"))) void leavePiece(std::size_t deeper) {
  volatile unsigned char* room = static_cast<unsigned char*>(__builtin_alloca(deeper + kPiece));
  for (std::size_t i = 0; i < kPiece; ++i) room[i] = pieceByte(i);
  g_left = reinterpret_cast<std::uintptr_t>(room);
}

// The longest run of the piece's bytes still where they were written. A run, not a count: the
// frames the guard itself calls after its wipe write return addresses and saved registers into
// that memory, and a byte of such an address equals the piece's byte there by chance now and
// then (about one run in thirty saw one or two such bytes).
__attribute__((always_inline, no_sanitize("address"))) inline std::size_t stillThere() {
  const volatile unsigned char* piece = reinterpret_cast<const volatile unsigned char*>(g_left);
  std::size_t longest = 0;
  std::size_t run = 0;
  for (std::size_t i = 0; i < kPiece; ++i) {
    run = piece[i] == pieceByte(i) ? run + 1 : 0;
    if (run > longest) longest = run;
  }
  return longest;
}

// Four bytes in a row matching by chance is a one in four thousand million event.
constexpr std::size_t kChanceRun = 3;

}  // namespace stack

TEST(GuardCall, ZeroesTheStackTheWorkUsed) {
  using namespace stack;
  // Without a guard the piece stays: the check below can see it.
  leavePiece(0);
  EXPECT_EQ(stillThere(), kPiece) << "the piece was not found even unguarded";

  const struct {
    const char* name;
    std::size_t deeper;
    int variant;  // 0 a status, 1 a value, 2 nothing, 3 nothing with the shallow reach
  } cases[] = {{"a status, just below", 0, 0},
               {"a status, 32 KiB below", 32 * 1024, 0},
               {"a value", 8 * 1024, 1},
               {"nothing", 8 * 1024, 2},
               {"a release, 4 KiB below", 4 * 1024, 3}};
  for (const auto& c : cases) {
    g_left = 0;
    const std::size_t deeper = c.deeper;
    if (c.variant == 0) {
      vqx::guardCall([deeper] {
        leavePiece(deeper);
        return VQX_OK;
      });
    } else if (c.variant == 1) {
      vqx::guardCall(
          [deeper] {
            leavePiece(deeper);
            return 1;
          },
          0);
    } else if (c.variant == 2) {
      vqx::guardVoidCall([deeper] { leavePiece(deeper); });
    } else {
      vqx::guardVoidCall([deeper] { leavePiece(deeper); }, vqx::platform::kShallowStackWipeDepth);
    }
    const std::size_t left = g_left != 0 ? stillThere() : kPiece;
    EXPECT_LE(left, kChanceRun) << c.name;
  }
  EXPECT_GE(vqx::platform::kStackWipeDepth, std::size_t(32 * 1024) + 4096)
      << "the deep case lies past the wipe's reach";
  EXPECT_GE(vqx::platform::kShallowStackWipeDepth, std::size_t(4 * 1024) + 4096)
      << "the release case lies past the shallow reach";
}

#if defined(__linux__)
// A call on a stack of the host's own (a coroutine's block here, a signal stack alike) is not on
// the thread's stack, whose end the wipe knows: it must not wipe 64 KiB below a block that may be
// much smaller. One mapping holds the thread's stack and, above it, the memory below the
// coroutine's stack and that stack itself, so that the coroutine lies above the thread's floor
// wherever the system puts the mapping. The memory below the coroutine's stack stays as it was.
namespace coroutine {

constexpr std::size_t kThreadStack = 256 * 1024;
constexpr std::size_t kBelow = 128 * 1024;  // past the wipe's reach
constexpr std::size_t kStack = 16 * 1024;
ucontext_t g_caller, g_callee;
int g_status = -1;

void run() {
  g_status = vqx::guardCall([] { return VQX_OK; });
}

void* onThread(void*) {
  if (swapcontext(&g_caller, &g_callee) != 0) g_status = -2;
  return nullptr;
}

}  // namespace coroutine

TEST(GuardCall, LeavesAStackOfTheHostsOwnAlone) {
  using namespace coroutine;
  const std::size_t total = kThreadStack + kBelow + kStack;
  void* block = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  unsigned char* base = static_cast<unsigned char*>(block);
  unsigned char* below = base + kThreadStack;
  std::memset(below, 0x5c, kBelow);
  ASSERT_EQ(getcontext(&g_callee), 0);
  g_callee.uc_stack.ss_sp = below + kBelow;
  g_callee.uc_stack.ss_size = kStack;
  g_callee.uc_link = &g_caller;
  makecontext(&g_callee, run, 0);

  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstack(&attributes, base, kThreadStack), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, onThread, nullptr), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(g_status, VQX_OK);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < kBelow; ++i) changed += below[i] != 0x5c ? 1 : 0;
  EXPECT_EQ(changed, 0u) << "the wipe reached below the coroutine's stack";
  munmap(block, total);
}
#endif

#if defined(__x86_64__)
// The work fills the vector registers with a pattern, as a copy of a secret would; right after
// the guard returns they are read back. What the calling convention lets the guard clobber
// must be clear: on System V every vector and mask register, on Windows x64 xmm0-5 and the
// upper halves of ymm0-15 (xmm6-15 are the caller's, given back as they were).
namespace registers {

constexpr unsigned char kPattern = 0xa5;
alignas(64) unsigned char g_pattern[64];
alignas(64) unsigned char g_seen[32 * 64 + 8 * 8];

#ifdef _WIN32
#define VQX_TEST_XMM "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5"
#else
#define VQX_TEST_XMM                                                                       \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", \
      "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"
#endif

// ymm0-15 whole hold the pattern. On Windows xmm6-15's low halves are the caller's: they are
// saved and put back by legacy SSE moves, which leave the upper halves as they are (a compiler's
// own save of them, VEX-coded in AVX code, would clear the upper halves itself).
alignas(16) unsigned char g_callerLow[10 * 16];

__attribute__((noinline, target("avx"))) void fillYmm() {
  __asm__ volatile(
#ifdef _WIN32
      "movdqu %%xmm6, 0(%1)\n\tmovdqu %%xmm7, 16(%1)\n\tmovdqu %%xmm8, 32(%1)\n\t"
      "movdqu %%xmm9, 48(%1)\n\tmovdqu %%xmm10, 64(%1)\n\tmovdqu %%xmm11, 80(%1)\n\t"
      "movdqu %%xmm12, 96(%1)\n\tmovdqu %%xmm13, 112(%1)\n\tmovdqu %%xmm14, 128(%1)\n\t"
      "movdqu %%xmm15, 144(%1)\n\t"
#endif
      "vmovdqu (%0), %%ymm0\n\tvmovdqu (%0), %%ymm1\n\tvmovdqu (%0), %%ymm2\n\t"
      "vmovdqu (%0), %%ymm3\n\tvmovdqu (%0), %%ymm4\n\tvmovdqu (%0), %%ymm5\n\t"
      "vmovdqu (%0), %%ymm6\n\tvmovdqu (%0), %%ymm7\n\tvmovdqu (%0), %%ymm8\n\t"
      "vmovdqu (%0), %%ymm9\n\tvmovdqu (%0), %%ymm10\n\tvmovdqu (%0), %%ymm11\n\t"
      "vmovdqu (%0), %%ymm12\n\tvmovdqu (%0), %%ymm13\n\tvmovdqu (%0), %%ymm14\n\t"
      "vmovdqu (%0), %%ymm15\n\t"
#ifdef _WIN32
      "movdqu 0(%1), %%xmm6\n\tmovdqu 16(%1), %%xmm7\n\tmovdqu 32(%1), %%xmm8\n\t"
      "movdqu 48(%1), %%xmm9\n\tmovdqu 64(%1), %%xmm10\n\tmovdqu 80(%1), %%xmm11\n\t"
      "movdqu 96(%1), %%xmm12\n\tmovdqu 112(%1), %%xmm13\n\tmovdqu 128(%1), %%xmm14\n\t"
      "movdqu 144(%1), %%xmm15\n\t"
#endif
      ::"r"(g_pattern),
      "r"(g_callerLow)
      : "memory", VQX_TEST_XMM);
}

__attribute__((noinline, target("avx"))) void readYmm() {
  __asm__ volatile(
      "vmovdqu %%ymm0, 0(%0)\n\tvmovdqu %%ymm1, 64(%0)\n\tvmovdqu %%ymm2, 128(%0)\n\t"
      "vmovdqu %%ymm3, 192(%0)\n\tvmovdqu %%ymm4, 256(%0)\n\tvmovdqu %%ymm5, 320(%0)\n\t"
      "vmovdqu %%ymm6, 384(%0)\n\tvmovdqu %%ymm7, 448(%0)\n\tvmovdqu %%ymm8, 512(%0)\n\t"
      "vmovdqu %%ymm9, 576(%0)\n\tvmovdqu %%ymm10, 640(%0)\n\tvmovdqu %%ymm11, 704(%0)\n\t"
      "vmovdqu %%ymm12, 768(%0)\n\tvmovdqu %%ymm13, 832(%0)\n\tvmovdqu %%ymm14, 896(%0)\n\t"
      "vmovdqu %%ymm15, 960(%0)\n\t" ::"r"(g_seen)
      : "memory");
}

#ifndef _WIN32
__attribute__((noinline, target("avx512f"))) void fillZmmAndMasks() {
  __asm__ volatile(
      "vmovdqu64 (%0), %%zmm16\n\tvmovdqu64 (%0), %%zmm17\n\tvmovdqu64 (%0), %%zmm18\n\t"
      "vmovdqu64 (%0), %%zmm19\n\tvmovdqu64 (%0), %%zmm20\n\tvmovdqu64 (%0), %%zmm21\n\t"
      "vmovdqu64 (%0), %%zmm22\n\tvmovdqu64 (%0), %%zmm23\n\tvmovdqu64 (%0), %%zmm24\n\t"
      "vmovdqu64 (%0), %%zmm25\n\tvmovdqu64 (%0), %%zmm26\n\tvmovdqu64 (%0), %%zmm27\n\t"
      "vmovdqu64 (%0), %%zmm28\n\tvmovdqu64 (%0), %%zmm29\n\tvmovdqu64 (%0), %%zmm30\n\t"
      "vmovdqu64 (%0), %%zmm31\n\t"
      "kmovw (%0), %%k0\n\tkmovw (%0), %%k1\n\tkmovw (%0), %%k2\n\tkmovw (%0), %%k3\n\t"
      "kmovw (%0), %%k4\n\tkmovw (%0), %%k5\n\tkmovw (%0), %%k6\n\tkmovw (%0), %%k7\n\t"
      "vmovdqu64 (%0), %%zmm0\n\tvmovdqu64 (%0), %%zmm15\n\t" ::"r"(g_pattern)
      : "xmm0", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23",
        "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31", "k0", "k1", "k2",
        "k3", "k4", "k5", "k6", "k7");
}

// zmm0-31 whole, 64 bytes each, then k0-k7, 8 bytes each.
__attribute__((noinline, target("avx512f"))) void readZmmAndMasks() {
  __asm__ volatile(
      "vmovdqu64 %%zmm0, 0(%0)\n\tvmovdqu64 %%zmm15, 960(%0)\n\t"
      "vmovdqu64 %%zmm16, 1024(%0)\n\tvmovdqu64 %%zmm17, 1088(%0)\n\t"
      "vmovdqu64 %%zmm18, 1152(%0)\n\tvmovdqu64 %%zmm19, 1216(%0)\n\t"
      "vmovdqu64 %%zmm20, 1280(%0)\n\tvmovdqu64 %%zmm21, 1344(%0)\n\t"
      "vmovdqu64 %%zmm22, 1408(%0)\n\tvmovdqu64 %%zmm23, 1472(%0)\n\t"
      "vmovdqu64 %%zmm24, 1536(%0)\n\tvmovdqu64 %%zmm25, 1600(%0)\n\t"
      "vmovdqu64 %%zmm26, 1664(%0)\n\tvmovdqu64 %%zmm27, 1728(%0)\n\t"
      "vmovdqu64 %%zmm28, 1792(%0)\n\tvmovdqu64 %%zmm29, 1856(%0)\n\t"
      "vmovdqu64 %%zmm30, 1920(%0)\n\tvmovdqu64 %%zmm31, 1984(%0)\n\t"
      "kmovq %%k0, 2048(%0)\n\tkmovq %%k1, 2056(%0)\n\tkmovq %%k2, 2064(%0)\n\t"
      "kmovq %%k3, 2072(%0)\n\tkmovq %%k4, 2080(%0)\n\tkmovq %%k5, 2088(%0)\n\t"
      "kmovq %%k6, 2096(%0)\n\tkmovq %%k7, 2104(%0)\n\t" ::"r"(g_seen)
      : "memory");
}
#endif

#undef VQX_TEST_XMM

// The bytes [from, to) of each of `count` registers `stride` bytes apart that still hold the
// pattern.
int patterned(std::size_t first, std::size_t count, std::size_t stride, std::size_t from,
              std::size_t to) {
  int found = 0;
  for (std::size_t r = first; r < first + count; ++r) {
    for (std::size_t b = from; b < to; ++b) found += g_seen[r * stride + b] == kPattern ? 1 : 0;
  }
  return found;
}

}  // namespace registers

TEST(GuardCall, ClearsTheVectorRegistersTheCallerDoesNotKeep) {
  using namespace registers;
  const int level = vqx::platform::vectorRegisterLevel();
  if (level < 2) GTEST_SKIP() << "no AVX on this machine: the test loads ymm registers";
  std::memset(g_pattern, kPattern, sizeof g_pattern);

  std::memset(g_seen, 0, sizeof g_seen);
  const int status = vqx::guardCall([] {
    fillYmm();
    return VQX_OK;
  });
  readYmm();
  EXPECT_EQ(status, VQX_OK);
#ifdef _WIN32
  EXPECT_EQ(patterned(0, 6, 64, 0, 32), 0) << "xmm0-5 and their upper halves";
  EXPECT_EQ(patterned(6, 10, 64, 16, 32), 0) << "the upper halves of ymm6-15";
  for (std::size_t r = 6; r < 16; ++r) {
    EXPECT_EQ(std::memcmp(g_seen + r * 64, g_callerLow + (r - 6) * 16, 16), 0)
        << "the caller's xmm" << r << " was not given back";
  }
#else
  EXPECT_EQ(patterned(0, 16, 64, 0, 32), 0) << "ymm0-15";
  if (level < 3) return;
  std::memset(g_seen, 0, sizeof g_seen);
  const int wideStatus = vqx::guardCall([] {
    fillZmmAndMasks();
    return VQX_OK;
  });
  readZmmAndMasks();
  EXPECT_EQ(wideStatus, VQX_OK);
  EXPECT_EQ(patterned(0, 1, 64, 0, 64) + patterned(15, 1, 64, 0, 64), 0) << "zmm0 and zmm15";
  EXPECT_EQ(patterned(16, 16, 64, 0, 64), 0) << "zmm16-31";
  EXPECT_EQ(patterned(0, 8, 8, 2048, 2056), 0) << "k0-k7";
#endif
}
#endif

}  // namespace
