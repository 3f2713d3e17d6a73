// The program's entry. The desktop shell does not exist yet; until it does,
// the program says what this build can do and exits.
#include <cstdio>

int main() {
  std::puts("Tovak Remote (headless build)");
  std::puts("This build holds the session libraries and their tests; the desktop shell is not built yet.");
  return 0;
}
