// Stands in for moteur.exe in the Windows tests: prints what its environment carries,
// then ends with status 3.
#include <cstdio>
#include <cstdlib>

int main() {
  const char* token = std::getenv("TOLVENAR_TRAY_TOKEN");
  const char* port = std::getenv("PORT");
  std::printf("token=%s port=%s\n", token ? token : "-", port ? port : "-");
  std::fprintf(stderr, "sur la sortie d'erreur\n");
  return 3;
}
