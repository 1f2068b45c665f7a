// The committed writable regions of this process, as VirtualQuery lists them.
#include <windows.h>

#include "memory_regions.h"

namespace vqxtest {

namespace {

// Under Wine, the allocation that begins where the thread's stack ends holds what Windows keeps
// in the kernel: the thread's system-call frame, where Wine saves the caller's vector registers
// at every system call. Nothing the process can reach on Windows; left out of the scan there.
const void* wineKernelStackOfThisThread() {
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr) return nullptr;
  return reinterpret_cast<const NT_TIB*>(::NtCurrentTeb())->StackBase;
}

}  // namespace

std::vector<MemoryRegion> writableRegions(std::uintptr_t largest) {
  constexpr DWORD kWritable =
      PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  const void* const wineKernelStack = wineKernelStackOfThisThread();
  std::vector<MemoryRegion> out;
  MEMORY_BASIC_INFORMATION region;
  for (const char* next = nullptr;
       ::VirtualQuery(next, &region, sizeof region) == sizeof region && region.RegionSize > 0;
       next = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
    if (region.State != MEM_COMMIT || (region.Protect & kWritable) == 0 ||
        (region.Protect & PAGE_GUARD) != 0 || region.RegionSize > largest ||
        (wineKernelStack != nullptr && region.AllocationBase == wineKernelStack)) {
      continue;
    }
    MemoryRegion m;
    m.start = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
    m.end = m.start + region.RegionSize;
    m.name = region.Type == MEM_IMAGE ? "[image]" : region.Type == MEM_MAPPED ? "[mapped]" : "";
    out.push_back(m);
  }
  return out;
}

}  // namespace vqxtest
