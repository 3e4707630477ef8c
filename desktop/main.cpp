#include <cstdio>

int main() {
  std::fprintf(stderr, "Pelko : l'application de bureau n'est pas encore disponible.\n");
  return 0;
}
