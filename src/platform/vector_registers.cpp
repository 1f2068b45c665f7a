// The vector registers' clearing: one routine per register set the machine may have, chosen
// once from CPUID and XGETBV. CPUID alone says what the CPU has, not what the operating system
// saves and restores: a set the system did not enable faults when touched.
#include "platform/vector_registers.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

#include <atomic>
#include <cstdint>
#endif

namespace vqx::platform {

#if defined(__x86_64__) || defined(__i386__)
namespace {

enum Level : int { kUnknown = -1, kNone = 0, kSse = 1, kAvx = 2, kAvx512 = 3 };

// XCR0's state components: 1 SSE, 2 AVX's upper halves, 5 the opmask registers, 6 the upper
// halves of zmm0-15, 7 zmm16-31 (64-bit mode only).
constexpr uint64_t kXcr0Sse = 1u << 1;
constexpr uint64_t kXcr0Avx = kXcr0Sse | (1u << 2);
#if defined(__x86_64__)
constexpr uint64_t kXcr0Avx512 = kXcr0Avx | (1u << 5) | (1u << 6) | (1u << 7);
#else
constexpr uint64_t kXcr0Avx512 = kXcr0Avx | (1u << 5) | (1u << 6);
#endif

uint64_t readXcr0() noexcept {
  uint32_t low = 0;
  uint32_t high = 0;
  // xgetbv by its bytes: an assembler that does not know the mnemonic still takes it.
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<uint64_t>(high) << 32) | low;
}

int detect() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return kNone;
  const bool sse2 = (d & bit_SSE2) != 0;
  const bool osxsave = (c & bit_OSXSAVE) != 0;
  const bool avx = (c & bit_AVX) != 0;
  // Without XSAVE enabled by the system, SSE is the most it can have switched on.
  if (!osxsave) return sse2 ? kSse : kNone;
  const uint64_t xcr0 = readXcr0();
  if (!sse2 || (xcr0 & kXcr0Sse) == 0) return kNone;
  if (!avx || (xcr0 & kXcr0Avx) != kXcr0Avx) return kSse;
  unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
  const bool avx512 = __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) != 0 && (b7 & bit_AVX512F) != 0;
  if (avx512 && (xcr0 & kXcr0Avx512) == kXcr0Avx512) return kAvx512;
  return kAvx;
}

std::atomic<int> level{kUnknown};

// The clobber lists tell the compiler that these registers hold nothing of its own after the
// statement. On Windows x64 xmm6-15 are not named: their low halves are left as they are, and
// only their upper halves, which no caller may count on, are cleared (vzeroupper).
#if defined(__x86_64__) && !defined(_WIN32)
#define VQX_LOW_VECTORS                                                                    \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", \
      "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"
#elif defined(__x86_64__)
#define VQX_LOW_VECTORS "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5"
#else
#define VQX_LOW_VECTORS "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"
#endif

__attribute__((noinline)) void clearSse() noexcept {
  __asm__ volatile(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
      "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
#if !defined(__x86_64__) || !defined(_WIN32)
      "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
#endif
#if defined(__x86_64__) && !defined(_WIN32)
      "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\t"
      "pxor %%xmm11, %%xmm11\n\tpxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\t"
      "pxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15\n\t"
#endif
      ::
          : VQX_LOW_VECTORS);
}

// ymm (and, with AVX-512, zmm) 0-15 whole where the convention allows it; on Windows x64 the
// upper halves of all sixteen and xmm0-5 whole.
#if defined(__x86_64__) && defined(_WIN32)
#define VQX_CLEAR_AVX_LOW                                            \
  "vzeroupper\n\t"                                                   \
  "vpxor %%xmm0, %%xmm0, %%xmm0\n\tvpxor %%xmm1, %%xmm1, %%xmm1\n\t" \
  "vpxor %%xmm2, %%xmm2, %%xmm2\n\tvpxor %%xmm3, %%xmm3, %%xmm3\n\t" \
  "vpxor %%xmm4, %%xmm4, %%xmm4\n\tvpxor %%xmm5, %%xmm5, %%xmm5\n\t"
#else
#define VQX_CLEAR_AVX_LOW "vzeroall\n\t"
#endif

__attribute__((noinline, target("avx"))) void clearAvx() noexcept {
  __asm__ volatile(VQX_CLEAR_AVX_LOW ::: VQX_LOW_VECTORS);
}

__attribute__((noinline, target("avx512f"))) void clearAvx512() noexcept {
  __asm__ volatile(VQX_CLEAR_AVX_LOW
#if defined(__x86_64__)
                   "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                   "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                   "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                   "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                   "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                   "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                   "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                   "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\t"
#endif
                   // A VEX-coded mask instruction clears the register's bits above the 16 it
                   // writes, so kxorw clears all 64 without AVX512BW.
                   "kxorw %%k0, %%k0, %%k0\n\tkxorw %%k1, %%k1, %%k1\n\t"
                   "kxorw %%k2, %%k2, %%k2\n\tkxorw %%k3, %%k3, %%k3\n\t"
                   "kxorw %%k4, %%k4, %%k4\n\tkxorw %%k5, %%k5, %%k5\n\t"
                   "kxorw %%k6, %%k6, %%k6\n\tkxorw %%k7, %%k7, %%k7\n\t" ::
                       : VQX_LOW_VECTORS
#if defined(__x86_64__)
                         ,
                         "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23",
                         "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31"
#endif
                         ,
                         "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7");
}

#undef VQX_CLEAR_AVX_LOW
#undef VQX_LOW_VECTORS

int currentLevel() noexcept {
  int known = level.load(std::memory_order_relaxed);
  if (known == kUnknown) {
    known = detect();  // the same answer in every thread: a race only asks twice
    level.store(known, std::memory_order_relaxed);
  }
  return known;
}

}  // namespace

void clearVectorRegisters() noexcept {
  switch (currentLevel()) {
    case kAvx512:
      clearAvx512();
      break;
    case kAvx:
      clearAvx();
      break;
    case kSse:
      clearSse();
      break;
    default:
      break;
  }
}

int vectorRegisterLevel() noexcept {
  return currentLevel();
}

#else

void clearVectorRegisters() noexcept {}

int vectorRegisterLevel() noexcept {
  return 0;
}

#endif

}  // namespace vqx::platform
