// Clearing the CPU's vector registers that the calling convention lets a function clobber, so
// that a secret a call moved through them is not still there when the call returns (a later
// lazy symbol binding or a signal would write them to the stack). Which registers exist is
// asked of the CPU and of the operating system (CPUID and XGETBV) once, at the first call.
#pragma once

namespace vqx::platform {

// x86-64 System V: xmm/ymm/zmm 0-31 and k0-k7, all of them. Windows x64: xmm0-5 whole, the
// upper halves of ymm/zmm 0-15, zmm16-31 and k0-k7; the low halves of xmm6-15 belong to the
// caller and are kept. 32-bit x86: xmm/ymm/zmm 0-7 and k0-k7. Elsewhere nothing.
void clearVectorRegisters() noexcept;

// What the last call found the machine to have, for the tests: 0 nothing known, 1 SSE,
// 2 AVX, 3 AVX-512.
int vectorRegisterLevel() noexcept;

}  // namespace vqx::platform
