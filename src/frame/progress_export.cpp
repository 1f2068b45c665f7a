// setProgressCallback: the calling thread's progress callback for its later requests.
#include "VantQixRestClient.h"
#include "base/boundary.h"
#include "transport/progress_hook.h"

extern "C" VQX_API int VQX_CALL setProgressCallback(VqxProgressCallback callback, void* context) {
  return vqx::guardCall([&] {
    vqx::setThreadProgressHook(vqx::ProgressHook{callback, context});
    return VQX_OK;
  });
}
