#pragma once

#include <string>
#include <vector>

namespace tolvenar::connector {

enum class Mode { Install, Tray, Uninstall };

struct CommandLine {
  Mode mode = Mode::Install;
  bool open = false;  // tray mode only: open the portal once the engine is ready
};

// "--tray" as the first argument (exactly) gives tray mode, with the open flag when the
// second argument is exactly "--open"; "--uninstall" gives the removal; anything else gives
// install mode.
CommandLine parseCommandLine(const std::vector<std::string>& args);

}  // namespace tolvenar::connector
