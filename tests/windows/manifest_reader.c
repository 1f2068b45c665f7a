/* The application manifest of the tools, as Windows (here Wine) loads it.
 *   manifest_reader PROGRAM...
 * This program carries the tools' manifest (cmake/tool.manifest) itself, so first it checks
 * the manifest's effect that Wine 8 honours: the ANSI code page is UTF-8 (GetACP). Wine has no
 * elevation prompt and no long-path switch (RtlAreLongPathsEnabled), so for those only the
 * text is checked. Then each PROGRAM must hold the same manifest as its resource 1. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

static const char* manifest_of(HMODULE module, DWORD* size) {
  HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
  HGLOBAL loaded = found ? LoadResource(module, found) : NULL;
  *size = found ? SizeofResource(module, found) : 0;
  return loaded ? (const char*)LockResource(loaded) : NULL;
}

static int contains(const char* text, DWORD size, const char* wanted) {
  size_t length = strlen(wanted);
  DWORD i;
  for (i = 0; length <= size && i <= size - length; ++i)
    if (memcmp(text + i, wanted, length) == 0) return 1;
  return 0;
}

int main(int argc, char** argv) {
  static const char* const settings[] = {
      "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
      "WindowsSettings\">UTF-8</activeCodePage>",
      "WindowsSettings\">true</longPathAware>",
  };
  DWORD own_size = 0;
  const char* own = manifest_of(GetModuleHandleA(NULL), &own_size);
  int failures = 0, i;
  size_t s;
  if (argc < 2) {
    printf("usage: manifest_reader PROGRAM...\n");
    return 2;
  }
  printf("this program's ANSI code page: %u\n", GetACP());
  if (own == NULL || GetACP() != CP_UTF8) {
    printf("  expected its manifest to make it %u\n", CP_UTF8);
    ++failures;
  }
  for (s = 0; own != NULL && s < sizeof settings / sizeof settings[0]; ++s)
    if (!contains(own, own_size, settings[s])) {
      printf("the manifest lacks %s\n", settings[s]);
      ++failures;
    }
  for (i = 1; i < argc; ++i) {
    HMODULE program = LoadLibraryExA(argv[i], NULL, LOAD_LIBRARY_AS_DATAFILE);
    DWORD size = 0;
    const char* manifest = program ? manifest_of(program, &size) : NULL;
    if (manifest == NULL) {
      printf("%s: no manifest (error %lu)\n", argv[i], GetLastError());
      ++failures;
    } else if (own == NULL || size != own_size || memcmp(manifest, own, size) != 0) {
      printf("%s: a manifest of %lu bytes other than the tools' one\n", argv[i], size);
      ++failures;
    } else {
      printf("%s: the tools' manifest (%lu bytes)\n", argv[i], size);
    }
    if (program) FreeLibrary(program);
  }
  return failures == 0 ? 0 : 1;
}
