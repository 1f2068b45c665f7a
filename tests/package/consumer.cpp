// A C++ caller built against the installed package with find_package.
#include <VantQixRestClient.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  RestErrorInfo error{};
  if (initZULRestClient() != VQX_OK) return 3;
  const int rc = getQIXCloudRestAPIStatus(argv[1], &error);
  deinitZULRestClient();
  std::printf("c++ consumer: status %d, HTTP %d\n", rc, static_cast<int>(error.status));
  return rc == VQX_E_HTTP && error.status == 404 ? 0 : 1;
}
