#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace tolvenar {

namespace fs = std::filesystem;

// The engine's data folder. It lies outside the engine directory, so routes, CSV files,
// the queue and the pairing code survive a reinstallation.
struct Workspace {
  fs::path ROOT;
  fs::path ROUTES;
  fs::path EXPORTS;
  fs::path GROUPS;

  // Paths for a root, nothing created.
  static Workspace at(const fs::path& root);

  // AMBRELOT_DATA_DIR when set and not empty, else Ambrelot/workspace inside LOCALAPPDATA,
  // else .local/share/Ambrelot/workspace in the home folder.
  static Workspace fromEnvironment();

  // Creates `routes` and `exports` with their parents; a failure stops the engine start.
  void open() const;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
fs::path workspaceRoot(const EnvLookup& env, const fs::path& home);

}  // namespace tolvenar
