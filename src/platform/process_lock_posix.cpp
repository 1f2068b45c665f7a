// The proxy lock on POSIX: a statically initialised pthread mutex.
#include <pthread.h>

#include "platform/process_lock.h"

namespace vqx::platform {
namespace {
pthread_mutex_t proxyMutex = PTHREAD_MUTEX_INITIALIZER;
}

void lockProxyLock() noexcept {
  pthread_mutex_lock(&proxyMutex);
}
void unlockProxyLock() noexcept {
  pthread_mutex_unlock(&proxyMutex);
}

}  // namespace vqx::platform
