/* A stand-in for the credential-cache server: copied under the names terminate_test.sh tries.
 * It writes its marker file once it runs, then sleeps for at most 60 s and ends with 3, so an
 * exit status of 0 within that time means someone terminated it (TerminateProcess(…, 0)). */
#include <stdio.h>
#include <windows.h>

int main(int argc, char** argv) {
  FILE* marker;
  int i;
  if (argc != 2) return 2;
  marker = fopen(argv[1], "w");
  if (marker == NULL) return 2;
  fputs("running\n", marker);
  fclose(marker);
  for (i = 0; i < 600; ++i) Sleep(100);
  return 3;
}
