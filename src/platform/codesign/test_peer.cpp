// A program for the code-signing tests to sign and run: says "ready" once running, then lives
// until its standard input closes, so a test decides when it ends. Given a PROGRAM, the byte
// "x" on standard input makes it exec that program (the same process, other code).
#include <unistd.h>

int main(int argc, char** argv) {
  const char ready[] = "ready\n";
  if (write(STDOUT_FILENO, ready, sizeof ready - 1) != sizeof ready - 1) return 1;
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
    if (byte == 'x' && argc > 1) {
      char* arguments[] = {argv[1], nullptr};
      execv(argv[1], arguments);
      return 127;
    }
  }
  return 0;
}
