/*
 * Derives the connector's fixed locations from one environment lookup and converts such strings
 * for file-system calls; nothing here touches the disk.
 */
#include "core/paths.hpp"

namespace tolvenar::connector {

std::string joinPath(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    // A separator goes in only where the text so far lacks one: "C:\" and "a" give "C:\a".
    if (!out.empty() && out.back() != '\\') out += '\\';
    out += part;
  }
  return out;
}

std::filesystem::path filePath(const std::string& utf8) {
  // A plain std::string would be read in the ANSI code page on Windows.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

Paths paths(const EnvLookup& env) {
  const std::string local = env("LOCALAPPDATA").value_or("");
  Paths p;
  p.root = joinPath({local, "Tolvenar", "Connecteur"});
  // Root and appDir must be set before the joins that read them.
  p.appDir = joinPath({p.root, "moteur-3.4.11"});
  p.installedExe = joinPath({p.root, "Connecteur Tolvenar.exe"});
  p.logDir = joinPath({p.root, "journaux"});
  p.pairFile = joinPath({p.root, "liaison.key"});
  p.iconFile = joinPath({p.appDir, "tolvenar.ico"});
  return p;
}

}  // namespace tolvenar::connector
