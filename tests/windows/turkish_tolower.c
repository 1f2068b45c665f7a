/* Shows what the C runtime's tolower does with 'I' under a Turkish locale, without the library:
 *   wine64 turkish_tolower.exe
 * Wine 8.0's msvcrt prints 0x69 and 0x49: plain ASCII casing, so there the Turkish locale holds
 * no trap for a compare through the C library, and transport_test skips that one case. */
#include <ctype.h>
#include <locale.h>
#include <stdio.h>

int main(void) {
  const char* name = setlocale(LC_ALL, "Turkish_Turkey.1254");
  int (*volatile lower)(int) = &tolower;
  int (*volatile upper)(int) = &toupper;
  printf("locale %s: tolower('I') = 0x%02X, toupper('i') = 0x%02X\n", name ? name : "(none)",
         (unsigned)lower('I'), (unsigned)upper('i'));
  return 0;
}
