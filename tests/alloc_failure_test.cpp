// Every export's main path with memory running out: the valid call of each row of the table of
// the exports, with the n-th allocation on the calling thread failing, for every n up to the
// number of allocations the call makes. Each run must return one of the row's statuses, leave
// what the row's check expects for it (or the documented null block), must not crash or let an
// exception out, and must leave no allocation behind.
//
// How allocations are failed:
// - Normal build: this binary replaces malloc, calloc, realloc, free and the aligned
//   allocators (glibc's replacement mechanism), so every allocation of the library, libcurl,
//   JsonCpp and the C++ runtime can be failed and is accounted for.
// - AddressSanitizer build: the sanitizer owns malloc and cannot share it. There the binary
//   replaces operator new/delete (JsonCpp, the C++ containers) and hands libcurl counting
//   allocators (curl_global_init_mem); the library's own malloc calls for caller blocks are
//   not failed, and LeakSanitizer checks for leaks on top of the count below.
// Requests go to the plain HTTP listener on 127.0.0.1: no TLS library allocations between the
// call and its answer.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "VantQixRestClient.h"
#include "export_table.h"
#include "library_env.h"
#include "platform/vqx_crypt.h"
#include "test_helpers.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro of its own, Clang through __has_feature. The test of
// __has_feature stands in an inner #if because a preprocessor without it could not parse the call,
// even behind a defined() check in the same condition.
#define VQX_ALLOC_HOOK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQX_ALLOC_HOOK_SANITIZED 1
#endif
#endif
#ifndef VQX_ALLOC_HOOK_SANITIZED
// Defined in both builds, as 0 or 1, because the code below tests its value with #if and not
// whether it exists.
#define VQX_ALLOC_HOOK_SANITIZED 0
#endif

// ---------------------------------------------------------------------------------------
// The hook: a per-thread countdown and a process-wide count of live blocks.
// ---------------------------------------------------------------------------------------
namespace allochook {

// Shared by all threads, since a block can be taken on one thread and released on another. Only
// the difference between two readings means something: blocks of the test service and of gtest are
// in the number too. The constant initialiser makes it usable by allocations that come before
// main.
std::atomic<long> liveBlocks{0};
// Per thread, so that the test service's threads and libcurl's resolver thread never get a failure
// meant for the call under test. The plain constant initialisers of these four variables matter:
// reading them inside malloc must not itself allocate.
thread_local bool armed = false;
thread_local long seen = 0;    // allocations on this thread since arming
thread_local long failAt = 0;  // 1-based number of the allocation that fails; 0: none
// Set once the countdown has reached failAt. The test loop ends on it: a run that leaves it false
// made fewer allocations than the number asked for.
thread_local bool refused = false;

// Fails exactly one allocation per arming. With failAt 3 the first two calls return false, the
// third returns true, and the fourth counts on to 4 and returns false again, so the error path
// after the failure has memory to work with. With failAt 0 nothing matches, as seen is at least 1
// when compared, and the run only counts.
inline bool refuseThisOne() noexcept {
  if (!armed) return false;
  ++seen;
  if (seen != failAt) return false;
  refused = true;
  return true;
}

// A null block is a failed allocation and leaves nothing to release, so it is not counted. Relaxed
// order is enough, because no other data is handed between threads through this number.
inline void counted(const void* block) noexcept {
  if (block != nullptr) liveBlocks.fetch_add(1, std::memory_order_relaxed);
}
// Freeing null is legal and common in cleanup code; counting it would push the balance below the
// true number of blocks.
inline void released(const void* block) noexcept {
  if (block != nullptr) liveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace allochook

#if !VQX_ALLOC_HOOK_SANITIZED

extern "C" {
// glibc's own entry points under other names. The replacements below must go through these, since
// a call to plain malloc from inside malloc would come back to itself without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);

// A refusal happens before glibc is asked, so a failed step takes no memory and leaves the live
// count as it was.
void* malloc(std::size_t size) {
  if (allochook::refuseThisOne()) return nullptr;
  void* block = __libc_malloc(size);
  allochook::counted(block);
  return block;
}

// Count and size go on separately, which leaves the overflow check of their product to glibc. A
// product that overflows comes back as null and is not counted.
void* calloc(std::size_t count, std::size_t size) {
  if (allochook::refuseThisOne()) return nullptr;
  void* block = __libc_calloc(count, size);
  allochook::counted(block);
  return block;
}

// Keeps the live count right in each of its cases. A null block goes to malloc, which counts the
// step and the block itself. Size 0 is a release and no step of the countdown. Otherwise one block
// takes the place of another, or the old one stays when glibc fails, so the number of live blocks
// does not change.
void* realloc(void* block, std::size_t size) {
  if (block == nullptr) return malloc(size);
  if (size == 0) {
    allochook::released(block);
    __libc_free(block);
    return nullptr;
  }
  if (allochook::refuseThisOne()) return nullptr;  // the old block stays valid
  return __libc_realloc(block, size);
}

void free(void* block) {
  allochook::released(block);
  __libc_free(block);
}

// The one place where aligned blocks are counted: aligned_alloc and posix_memalign come through
// here, so each of their calls is a single step of the countdown.
void* memalign(std::size_t alignment, std::size_t size) {
  if (allochook::refuseThisOne()) return nullptr;
  void* block = __libc_memalign(alignment, size);
  allochook::counted(block);
  return block;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return memalign(alignment, size);
}

// Unlike the others it reports failure by its return value and leaves *out unwritten then. A
// refused step and a real shortage both arrive here as null and give ENOMEM.
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}
}  // extern "C"

#else  // sanitized: operator new and libcurl's allocators

namespace allochook {

// The throwing form for operator new: a refusal and a real shortage both become std::bad_alloc. A
// size of 0 is raised to 1, because malloc(0) may return null, which would read as a failure,
// while operator new has to return a real pointer.
void* newBlock(std::size_t size) {
  if (refuseThisOne()) throw std::bad_alloc();
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  counted(block);
  return block;
}

// The form for std::nothrow: null instead of an exception. A null from malloc can go straight to
// counted, which ignores it.
void* newBlockNoThrow(std::size_t size) noexcept {
  if (refuseThisOne()) return nullptr;
  void* block = std::malloc(size != 0 ? size : 1);
  counted(block);
  return block;
}

// Releases for operator delete and for curlFree alike. Both sides take their memory from
// std::malloc, so std::free fits each of them.
void deleteBlock(void* block) noexcept {
  released(block);
  std::free(block);
}

// Shares the countdown with operator new, so one series of n walks through the allocations of
// libcurl and of the C++ code in the order in which the call makes them.
void* curlMalloc(std::size_t size) {
  if (refuseThisOne()) return nullptr;
  void* block = std::malloc(size);
  counted(block);
  return block;
}
void curlFree(void* block) {
  deleteBlock(block);
}
// A resize keeps the live count, as one block replaces another. A null block is a new allocation
// and is left to curlMalloc, whose own check is then the only step counted.
void* curlRealloc(void* block, std::size_t size) {
  if (block == nullptr) return curlMalloc(size);
  if (refuseThisOne()) return nullptr;
  if (size == 0) {
    // A resize to zero is treated as a release, so the block leaves the count here and whatever
    // realloc returns is not counted in.
    released(block);
    return std::realloc(block, 0);
  }
  return std::realloc(block, size);
}
// Goes through curlMalloc, so the copy is one step of the countdown and one live block. The size
// includes the terminator, which memcpy then copies along: \"abc\" takes 4 bytes.
char* curlStrdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(curlMalloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}
void* curlCalloc(std::size_t count, std::size_t size) {
  if (refuseThisOne()) return nullptr;
  void* block = std::calloc(count, size);
  counted(block);
  return block;
}

// libcurl takes its allocators only in its first global initialisation, so this runs before
// main, ahead of the test service's client and the library.
const bool curlHooked = curl_global_init_mem(CURL_GLOBAL_ALL, curlMalloc, curlFree, curlRealloc,
                                             curlStrdup, curlCalloc) == CURLE_OK;

}  // namespace allochook

// The forms of new and delete are replaced together, so that a block counted in by one of them is
// counted out by whichever delete the compiler picks.
void* operator new(std::size_t size) {
  return allochook::newBlock(size);
}
void* operator new[](std::size_t size) {
  return allochook::newBlock(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allochook::newBlockNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allochook::newBlockNoThrow(size);
}
void operator delete(void* block) noexcept {
  allochook::deleteBlock(block);
}
void operator delete[](void* block) noexcept {
  allochook::deleteBlock(block);
}
// The compiler may choose this sized form when it knows the type's size. The size is not needed,
// as free finds the block's extent itself.
void operator delete(void* block, std::size_t) noexcept {
  allochook::deleteBlock(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  allochook::deleteBlock(block);
}
// Called by the language when a constructor throws after a nothrow new; the block was counted by
// then and has to be counted out.
void operator delete(void* block, const std::nothrow_t&) noexcept {
  allochook::deleteBlock(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  allochook::deleteBlock(block);
}

#endif

namespace {

// One run of a call with the n-th allocation failing (0: none fails).
class Injection {
 public:
  // With 0 the run is armed but nothing fails, which is how the warm-up and counting runs of the
  // test are made.
  explicit Injection(long failAt) : failAt_(failAt) {}

  // Runs `work` armed. `work` must release whatever the call handed out before it returns,
  // keeping what it needs to check in storage of its own that needs no heap.
  int run(const std::function<int()>& work) {
    // The baseline for the leak count. The caller has already built `work` by now, so storage that
    // std::function may have taken for its captures is in the baseline and is no step of the
    // countdown.
    const long before = allochook::liveBlocks.load();
    allochook::seen = 0;
    allochook::failAt = failAt_;
    allochook::refused = false;
    // Armed last, when the three values of an earlier run on this thread have been replaced.
    allochook::armed = true;
    const int status = work();
    // Disarmed at once after the call, so that the strings, checks and gtest messages that follow
    // cannot meet the failure or add to the count.
    allochook::armed = false;
    // Copied into the object, because the thread's variables are reset by the next run while the
    // test still asks this one for its figures.
    allocations_ = allochook::seen;
    refused_ = allochook::refused;
    // libcurl resolves even a numeric address on a thread of its own, and a transfer that
    // failed early leaves that thread to release its blocks by itself: give it a moment.
    for (int wait = 0; wait < 200 && allochook::liveBlocks.load() != before; ++wait) {
      // At most 200 waits of at least a millisecond each. A run that is already back at its
      // baseline waits not at all; one with a lasting leak pays for the whole wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Positive when blocks are left over, negative when more were released than taken. The test
    // compares with 0, so either one is reported.
    leaked_ = allochook::liveBlocks.load() - before;
    return status;
  }

  // Steps on the calling thread, the refused one included. A run with a failure can show another
  // number than the counting run, since its error path may stop early or allocate on its own.
  long allocations() const { return allocations_; }
  bool refused() const { return refused_; }
  long leaked() const { return leaked_; }

 private:
  long failAt_;
  long allocations_ = 0;
  bool refused_ = false;
  long leaked_ = 0;
};

// The port is looked up at each call, so this may only run once the test service is up. The cases
// call it before they arm, which keeps its string out of the countdown.
std::string httpHost() {
  return "http://127.0.0.1:" + std::to_string(vqxtest::TestService::get().port("http"));
}

bool allowed(int status, const std::vector<int>& statuses) {
  for (int candidate : statuses) {
    if (candidate == status) return true;
  }
  return false;
}

// The name the calls carry: the answers name it where the export hands it back.
const char kCallName[] = "alloc-call";

void script(const vqxtest::ExportRow& row, vqxtest::TestService& service) {
  if (row.sends) service.script(row.path, row.answer(kCallName));
}

// Runs a row's valid call through `injection`: its inputs before arming, the call and the
// release of what it handed out armed (what the check needs is kept in the records' own
// fields), then the row's check of the status and of what the call left; "" when consistent.
std::string runAndCheck(const vqxtest::ExportRow& row, Injection& injection) {
  const std::string host = httpHost();
  const vqxtest::Call call(host.c_str(), kCallName);
  vqxtest::ExportRecords records;
  records.answer = vqxtest::ExportRecords::untouchedAnswer();
  if (row.inputs != nullptr) row.inputs(call, records);
  const int status = injection.run([&] {
    const int result = row.call(call, records);
    records.releaseBlocks();
    return result;
  });
  if (!allowed(status, row.statusesUnderFailedAllocation)) {
    return "status " + std::to_string(status);
  }
  return row.leftAfter != nullptr ? row.leftAfter(status, records, kCallName) : std::string();
}

// The parameter is an index and not the case itself, which gives gtest a small value that it can
// copy and print.
class AllocationFailureTest : public vqxtest::LibraryFixture,
                              public ::testing::WithParamInterface<std::size_t> {};

// A bound far above what any of these calls allocates, so that the loop ends even if a call
// never stopped allocating.
constexpr long kMaxAllocationsPerCall = 50000;

TEST_P(AllocationFailureTest, EveryFailedAllocationEndsInADocumentedStatusWithoutLeaks) {
#if VQX_ALLOC_HOOK_SANITIZED
  ASSERT_TRUE(allochook::curlHooked) << "libcurl was initialised before the hooks";
#endif
  const vqxtest::ExportRow& row = vqxtest::exportTable()[GetParam()];
  script(row, service());

  // The first run warms up what is made once per process; the second counts.
  Injection warmUp(0);
  ASSERT_EQ(runAndCheck(row, warmUp), "") << row.name << " without failures";
  Injection counting(0);
  ASSERT_EQ(runAndCheck(row, counting), "") << row.name << " without failures";
  EXPECT_EQ(counting.leaked(), 0) << row.name << " without failures";

  long runs = 0;
  for (long n = 1; n <= kMaxAllocationsPerCall; ++n) {
    Injection injection(n);
    std::string problem = runAndCheck(row, injection);
    if (!injection.refused()) break;  // the call made fewer than n allocations
    if (injection.leaked() != 0) {
      // The first exception or error path of a process makes caches that live on (the
      // unwinder's frame tables, for one); a leak of the call itself comes back every time.
      injection = Injection(n);
      problem = runAndCheck(row, injection);
    }
    ++runs;
    EXPECT_EQ(problem, "") << row.name << ", allocation " << n << " of " << injection.allocations()
                           << " failed";
    EXPECT_EQ(injection.leaked(), 0) << row.name << ", allocation " << n << " failed";
    if (!problem.empty() || injection.leaked() != 0) break;  // one report per call is enough
    if (n % 200 == 0) {                                      // keep the service's records small
      service().reset();
      script(row, service());
    }
  }
  EXPECT_LT(runs, kMaxAllocationsPerCall) << row.name << " never stopped allocating";
  std::printf(
      "[ figures  ] %s: %ld allocations on the calling thread, each of them failed in a run of its "
      "own\n",
      row.name, counting.allocations());
  RecordProperty("allocations", static_cast<int>(counting.allocations()));
}

INSTANTIATE_TEST_SUITE_P(Exports, AllocationFailureTest,
                         ::testing::Range<std::size_t>(0, vqxtest::exportTable().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(vqxtest::exportTable()[info.param].name);
                         });

}  // namespace
