#include <cstdio>

// Until the application shell is built, the program only says so.
int run(int, char**) {
  std::fputs("Pellmora Mail : l'interface n'est pas encore disponible dans cette version.\n", stderr);
  return 1;
}
