/*
 * Works out where the data folder lies and derives its paths; only open() touches the disk. The
 * environment lookup is a parameter, so workspaceRoot can run against any set of variables.
 */
#include "config/workspace.hpp"


namespace tolvenar {
namespace {

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

Workspace Workspace::at(const fs::path& root) {
  return Workspace{root, root / "routes", root / "exports", root / "groups.json"};
}

fs::path workspaceRoot(const EnvLookup& env, const fs::path& home) {
  if (auto dir = env("AMBRELOT_DATA_DIR"); present(dir)) {
    // A relative override is resolved against the current directory at this moment, so later
    // directory changes do not move it.
    return fs::absolute(platform::pathFromUtf8(*dir));
  }
  if (auto local = env("LOCALAPPDATA")) {
    return fs::absolute(platform::pathFromUtf8(*local) / "Ambrelot" / "workspace");
  }
  return fs::absolute(home / ".local" / "share" / "Ambrelot" / "workspace");
}

Workspace Workspace::fromEnvironment() {
  return at(workspaceRoot(platform::getEnv, platform::homeDir()));
}

void Workspace::open() const {
  fs::create_directories(EXPORTS);
  fs::create_directories(ROUTES);
}

}  // namespace tolvenar
