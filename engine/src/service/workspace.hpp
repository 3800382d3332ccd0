#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "util/json.hpp"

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

// Replaces the file with the value's JSON (two-space indent, UTF-8 without BOM, no final
// line break) through `<name>.<8 hex>.tmp` flushed to disk and renamed. Failures are thrown
// and leave the previous content whole.
void atomicJson(const fs::path& file, const Json& value, const platform::ReplaceHooks& hooks = {});

// The file's JSON, or `fallback` on any failure (missing, unreadable, invalid).
Json readJson(const fs::path& file, Json fallback);

}  // namespace tolvenar
