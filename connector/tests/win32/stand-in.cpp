// Stands in for moteur.exe in the Windows tests: prints what its environment carries,
// then ends with status 3, or stays STAND_IN_SECONDS seconds first when that is set.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main() {
  const char* token = std::getenv("TOLVENAR_TRAY_TOKEN");
  const char* port = std::getenv("PORT");
  std::printf("token=%s port=%s\n", token ? token : "-", port ? port : "-");
  std::fprintf(stderr, "sur la sortie d'erreur\n");
  std::fflush(nullptr);
  if (const char* seconds = std::getenv("STAND_IN_SECONDS")) Sleep(static_cast<DWORD>(std::atoi(seconds)) * 1000);
  return 3;
}
