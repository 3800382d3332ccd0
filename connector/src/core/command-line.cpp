/*
 * Turns the program's arguments into a start mode by position and exact text, falling back to
 * installation when nothing matches.
 */
#include "core/command-line.hpp"

namespace tolvenar::connector {

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  if (!args.empty() && args[0] == "--uninstall") {
    line.mode = Mode::Uninstall;
    return line;
  }
  if (args.empty() || args[0] != "--tray") return line;
  line.mode = Mode::Tray;
  line.open = args.size() > 1 && args[1] == "--open";
  return line;
}

}  // namespace tolvenar::connector
