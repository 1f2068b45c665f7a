/* Reads a DLL's or a program's version resource the way installers and Explorer do
 * (GetFileVersionInfo, VerQueryValue) and compares it with the version the build was configured
 * with.
 *   version_reader DLL_PATH VERSION   (VERSION as in project(VERSION), e.g. 1.0.0)
 *   version_reader PROGRAM_PATH VERSION ORIGINAL_FILENAME   (a program: vqx.exe, ...)
 * Exit 0 when FileVersion and ProductVersion (fixed and text), ProductName, OriginalFilename
 * and the absence of CompanyName are as expected. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Checks a DLL's version resource against the version given on the command line. main loads the
   whole resource into one heap block, compares the binary version record first and then passes the
   same block to expect_text for each string, which looks it up through text_value. Mismatches are
   counted in failures instead of ending the run, so one run reports them all. A resource that
   cannot be read at all ends the run at once. */
static int failures = 0;

/* The text value `name` of the resource's first translation, or NULL. */
static const char* text_value(void* block, const char* name) {
  /* Laid over the resource's own bytes: a language and codepage pair of two 16-bit words, of which
     only the first pair is read. */
  struct {
    WORD language, codepage;
  } * translation;
  UINT size = 0;
  char path[128];
  char* value = NULL;
  if (!VerQueryValueA(block, "\\VarFileInfo\\Translation", (void**)&translation, &size) ||
      size < sizeof *translation)
    return NULL;
  /* The string table is named by both words in hex: language 0x0409 and codepage 0x04B0 give
     \StringFileInfo\040904b0\ProductName. */
  snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation->language,
           translation->codepage, name);
  /* The returned text lies inside block, so it must not be used after block is freed. */
  if (!VerQueryValueA(block, path, (void**)&value, &size) || size == 0) return NULL;
  return value;
}

/* A null want means that the value must be absent. */
static void expect_text(void* block, const char* name, const char* want) {
  const char* got = text_value(block, name);
  printf("%s: %s\n", name, got ? got : "(none)");
  if (want == NULL ? got != NULL : got == NULL || strcmp(got, want) != 0) {
    printf("  expected %s\n", want ? want : "(none)");
    ++failures;
  }
}

int main(int argc, char** argv) {
  DWORD handle = 0, size;
  void* block;
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT fixed_size = 0;
  unsigned major = 0, minor = 0, patch = 0;
  char want_fixed[64];
  const char* original = argc == 4 ? argv[3] : "VantQixRestClient.dll";
  DWORD file_type = argc == 4 ? VFT_APP : VFT_DLL;
  if ((argc != 3 && argc != 4) || sscanf(argv[2], "%u.%u.%u", &major, &minor, &patch) != 3) {
    printf("usage: version_reader FILE_PATH MAJOR.MINOR.PATCH [ORIGINAL_FILENAME]\n");
    return 2;
  }
  size = GetFileVersionInfoSizeA(argv[1], &handle);
  if (size == 0) {
    printf("GetFileVersionInfoSize(%s) failed: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  block = malloc(size);
  if (block == NULL || !GetFileVersionInfoA(argv[1], 0, size, block)) {
    printf("GetFileVersionInfo failed: error %lu\n", GetLastError());
    return 1;
  }
  if (!VerQueryValueA(block, "\\", (void**)&fixed, &fixed_size) || fixed_size < sizeof *fixed ||
      fixed->dwSignature != 0xFEEF04BD) {
    printf("no fixed version record\n");
    return 1;
  }
  snprintf(want_fixed, sizeof want_fixed, "%u.%u.%u.0", major, minor, patch);
  {
    char file[64], product[64];
    snprintf(file, sizeof file, "%lu.%lu.%lu.%lu", fixed->dwFileVersionMS >> 16,
             fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16,
             fixed->dwFileVersionLS & 0xFFFF);
    snprintf(product, sizeof product, "%lu.%lu.%lu.%lu", fixed->dwProductVersionMS >> 16,
             fixed->dwProductVersionMS & 0xFFFF, fixed->dwProductVersionLS >> 16,
             fixed->dwProductVersionLS & 0xFFFF);
    printf("fixed FileVersion %s, ProductVersion %s, file type %lu\n", file, product,
           fixed->dwFileType);
    if (strcmp(file, want_fixed) != 0 || strcmp(product, want_fixed) != 0 ||
        fixed->dwFileType != file_type) {
      printf("  expected %s for both, file type %lu\n", want_fixed, file_type);
      ++failures;
    }
  }
  expect_text(block, "FileVersion", argv[2]);
  expect_text(block, "ProductVersion", argv[2]);
  expect_text(block, "ProductName", "VantQixRestClient");
  expect_text(block, "OriginalFilename", original);
  expect_text(block, "CompanyName", NULL);
  free(block);
  return failures == 0 ? 0 : 1;
}
