/* vqx_console_interrupt PID: presses Ctrl-C in the console of process PID, as its user would.
 * The tools' suite stops vqx-emulator.exe this way (tests/support/program_runner_win.cpp): a
 * process can send console events only to the console it is attached to, and attaching would
 * take the suite away from its own. Started with no console, it attaches to that one, ignores
 * the event itself, and exits 0 once it is sent. */
#include <stdlib.h>
#include <windows.h>

int main(int argc, char** argv) {
  char* end = NULL;
  unsigned long pid = 0;
  if (argc != 2) return 2;
  pid = strtoul(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || pid == 0) return 2;
  if (!AttachConsole((DWORD)pid)) return 3;
  SetConsoleCtrlHandler(NULL, TRUE);
  /* Group 0: every process of that console; the emulator starts no others. */
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 4;
  return 0;
}
