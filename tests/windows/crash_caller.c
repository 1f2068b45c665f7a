/* Hands setProxySettings a pointer into the first, never mapped page, so the DLL faults while
 * it reads the record: winedbg's backtrace of that fault has to name the library's function
 * and source file from the PDB (tests/windows/crash_test.sh). */
#include <VantQixRestClient.h>
#include <stdint.h>
#include <stdio.h>

int main(void) {
  const ProxySettings* unmapped = (const ProxySettings*)(uintptr_t)0x10;
  fflush(stdout);
  return setProxySettings(unmapped) == VQX_OK ? 0 : 1; /* not reached: the read faults */
}
