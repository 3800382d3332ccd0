#include "util/json-file.hpp"

#include <fstream>
#include <iterator>

#include "util/ids.hpp"
#include "util/log.hpp"

namespace tolvenar {

namespace fs = std::filesystem;

void atomicJson(const fs::path& file, const Json& value, const platform::ReplaceHooks& hooks) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  fs::path temporary = file;
  temporary += platform::pathFromUtf8("." + randomUuid().substr(0, 8) + ".tmp");
  try {
    platform::replaceFile(file, temporary, jsonText(value, 2), platform::FileAccess::Normal, hooks);
  } catch (const fs::filesystem_error&) {
    // On a full disk, what was written of it would only take the space still free.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

Json readJson(const fs::path& file, Json fallback) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fallback;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      logging::warning(logging::Area::Files, "Lecture interrompue de " + platform::pathToUtf8(file) + ", valeur par défaut.");
      return fallback;
    }
    // A byte-order mark is tolerated: files may have been touched by a Windows editor.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return Json::parse(text);
  } catch (const std::exception& e) {
    logging::warning(logging::Area::Files, "Fichier " + platform::pathToUtf8(file) + " illisible, valeur par défaut : " + e.what());
    return fallback;
  }
}

}  // namespace tolvenar
