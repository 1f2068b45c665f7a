/* A C99 caller built against the installed package: asks the test service for its status,
 * which the service does not have scripted, so the answer must come back as an HTTP 404. */
#include <VantQixRestClient.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  RestErrorInfo error;
  char session[64];
  int rc;
  if (argc != 2) return 2;
  memset(&error, 0, sizeof error);
  if (initZULRestClient() != VQX_OK) return 3;
  getCurrentSessionId(session);
  rc = getQIXCloudRestAPIStatus(argv[1], &error);
  deinitZULRestClient();
  printf("c consumer: session id %s (%u characters), status %d, HTTP %d\n", session,
         (unsigned)strlen(session), rc, (int)error.status);
  return (strlen(session) == 32 && rc == VQX_E_HTTP && error.status == 404) ? 0 : 1;
}
