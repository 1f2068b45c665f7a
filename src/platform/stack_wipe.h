// Zeroing the stack a call has just used, below the frame that called it. A secret the call's
// code left in its frames stays there after the return, and so does what the system and other
// libraries wrote on their own: the lazy symbol binding of libstdc++'s and glibc's entry
// points saves every vector register on the stack, and a signal's frame holds them all.
#ifndef VQX_PLATFORM_STACK_WIPE_H
#define VQX_PLATFORM_STACK_WIPE_H

#include <cstddef>
#include <cstdint>

namespace vqx::platform {

// How far below its caller's frame wipeStackBelow reaches. An export's deepest calls (a TLS
// handshake through a proxy, libcurl's transfer loop, the trace) stay well inside it; what lies
// deeper was written by no export.
constexpr std::size_t kStackWipeDepth = 64 * 1024;

// The reach for work that only hands a block back to the heap (freeRestCallData): the C
// runtime's release and, the first time, the lazy binding that saves every vector register
// (an AVX-512 save area is under 3 KiB) stay well inside it. Zeroing 64 KiB there would cost a
// caller that frees three texts after each call three times the wipe of the call itself.
constexpr std::size_t kShallowStackWipeDepth = 8 * 1024;

// Zeroes up to `depth` bytes just below the caller's frame, less where stackFloor comes sooner
// (a small thread stack gets what it has; one whose end is unknown gets nothing). Call it where
// the frames to wipe have returned.
void wipeStackBelow(std::size_t depth = kStackWipeDepth) noexcept;

// The lowest address the wipe may touch on the calling thread's stack, or 0 when it is not
// known or the caller runs on another stack than the thread's own (a signal stack, a
// coroutine's). POSIX: 16 KiB above the guard pages at the end of the thread's stack (asked
// once per thread). Windows: the lowest committed page, which every page a call used lies
// above, so that the wipe never touches the guard page below it and never makes the stack grow.
std::uintptr_t stackFloor() noexcept;

}  // namespace vqx::platform

#endif
