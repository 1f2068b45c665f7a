/* The folders the OpenSSL of the Windows binaries has compiled in, as it reports them: fixed,
 * administrator-only Windows paths, never a folder of the build machine.
 *   openssl_dirs   (linked with the sysroot's libcrypto, as the DLL and the tools are) */
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  static const struct {
    int which;
    const char* name;
    const char* want;
  } dirs[] = {
      {OPENSSL_DIR, "OPENSSL_DIR", "OPENSSLDIR: \"C:/Program Files/Common Files/SSL\""},
      {OPENSSL_ENGINES_DIR, "OPENSSL_ENGINES_DIR",
       "ENGINESDIR: \"C:/Program Files/Common Files/SSL/engines-3\""},
      {OPENSSL_MODULES_DIR, "OPENSSL_MODULES_DIR",
       "MODULESDIR: \"C:/Program Files/Common Files/SSL/ossl-modules\""},
  };
  int failures = 0;
  size_t i;
  for (i = 0; i < sizeof dirs / sizeof dirs[0]; ++i) {
    const char* got = OpenSSL_version(dirs[i].which);
    printf("%s: %s\n", dirs[i].name, got);
    if (strcmp(got, dirs[i].want) != 0) {
      printf("  expected %s\n", dirs[i].want);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
