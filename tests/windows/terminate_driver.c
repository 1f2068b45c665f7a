/* Calls terminateCCApiServer through the DLL once and prints its status. */
#include <VantQixRestClient.h>
#include <stdio.h>

int main(void) {
  const int status = terminateCCApiServer();
  printf("terminateCCApiServer: %d\n", status);
  return status == VQX_OK ? 0 : 1;
}
