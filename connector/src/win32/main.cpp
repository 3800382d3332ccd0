/*
 * Turns the process arguments into a mode and runs the tray, the removal or the installation
 * accordingly, then shows whatever failure comes back.
 */
#include "win32/installer-win32.hpp"
#include "win32/win32.hpp"

#include <shellapi.h>

#include <string>
#include <vector>

#include "core/command-line.hpp"

using namespace tolvenar::connector;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  // Index 0 is the program's own path, so reading starts at 1; a null argv leaves args empty.
  for (int i = 1; argv && i < count; ++i) args.push_back(win32::narrow(argv[i]));
  if (argv) LocalFree(argv);

  const CommandLine line = parseCommandLine(args);
  std::optional<Failure> failure;
  if (line.mode == Mode::Tray) {
    failure = win32::tray(line.open);
  } else if (line.mode == Mode::Uninstall) {
    failure = win32::runUninstaller();
  } else {
    failure = win32::runInstaller();
  }
  if (failure) win32::errorMsg(failure->text);
  return 0;
}
