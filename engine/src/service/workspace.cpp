/*
 * Works out where the engine keeps its data and reads and writes JSON files. Finding the paths
 * touches no folder; open() creates them. Writing throws on failure, while reading falls back to
 * the caller's value.
 */
#include "service/workspace.hpp"

#include <fstream>
#include <iterator>

#include "util/ids.hpp"
#include "util/log.hpp"

namespace tolvenar {
namespace {

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

Workspace Workspace::at(const fs::path& root) {
  return Workspace{root, root / "routes", root / "exports", root / "groups.json"};
}

fs::path workspaceRoot(const EnvLookup& env, const fs::path& home) {
  if (auto dir = env("AMBRELOT_DATA_DIR"); present(dir)) {
    // Taken as the root itself, with no subfolder added: D:\data gives D:\data\routes. A relative
    // value is resolved against the current directory.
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
  // Folders that already exist are no error, so this can run at each start.
  fs::create_directories(EXPORTS);
  fs::create_directories(ROUTES);
}

void atomicJson(const fs::path& file, const Json& value, const platform::ReplaceHooks& hooks) {
  // A bare file name has an empty parent, which create_directories would reject.
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  fs::path temporary = file;
  // Appended to the full name, so the temporary file sits in the same folder and the rename stays
  // on one volume.
  temporary += platform::pathFromUtf8("." + randomUuid().substr(0, 8) + ".tmp");
  platform::replaceFile(file, temporary, jsonText(value, 2), platform::FileAccess::Normal, hooks);
}

Json readJson(const fs::path& file, Json fallback) {
  try {
    std::ifstream in(file, std::ios::binary);
    // A file that can't be opened, such as one not yet written, gives the fallback without a
    // warning.
    if (!in) return fallback;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      logging::warning("fichiers", "Lecture interrompue de " + platform::pathToUtf8(file) + ", valeur par défaut.");
      return fallback;
    }
    // A byte-order mark is tolerated: files may have been touched by a Windows editor.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return Json::parse(text);
  } catch (const std::exception& e) {
    logging::warning("fichiers", "Fichier " + platform::pathToUtf8(file) + " illisible, valeur par défaut : " + e.what());
    return fallback;
  }
}

}  // namespace tolvenar
