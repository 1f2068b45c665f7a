// The proxy lock on Windows: a statically initialised SRW lock.
#include <windows.h>

#include "platform/process_lock.h"

namespace vqx::platform {
namespace {
// An SRW lock needs no create or delete call, unlike a critical section.
SRWLOCK proxyLock = SRWLOCK_INIT;
}  // namespace

void lockProxyLock() noexcept {
  AcquireSRWLockExclusive(&proxyLock);
}
void unlockProxyLock() noexcept {
  ReleaseSRWLockExclusive(&proxyLock);
}

}  // namespace vqx::platform
