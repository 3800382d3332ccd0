#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tolvenar::connector {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The connector's fixed places, recomputed from the environment at each use. Without
// LOCALAPPDATA the root is the relative path Tolvenar\Connecteur.
struct Paths {
  std::string root;          // %LOCALAPPDATA%\Tolvenar\Connecteur
  std::string appDir;        // root\moteur-3.4.11
  std::string installedExe;  // root\Connecteur Tolvenar.exe
  std::string logDir;        // root\journaux
  std::string pairFile;      // root\liaison.key
  std::string iconFile;      // appDir\tolvenar.ico
};

Paths paths(const EnvLookup& env);

// A UTF-8 text as a file-system path: UTF-16 on Windows, the same bytes elsewhere.
std::filesystem::path filePath(const std::string& utf8);

// Joins with "\" and drops empty elements, as the Windows path join does.
std::string joinPath(std::initializer_list<std::string> parts);

}  // namespace tolvenar::connector
