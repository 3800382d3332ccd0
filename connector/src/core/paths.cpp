#include "core/paths.hpp"

namespace tolvenar::connector {

std::string joinPath(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty() && out.back() != '\\') out += '\\';
    out += part;
  }
  return out;
}

Paths paths(const EnvLookup& env) {
  const std::string local = env("LOCALAPPDATA").value_or("");
  Paths p;
  p.root = joinPath({local, "Tolvenar", "Connecteur"});
  p.appDir = joinPath({p.root, "moteur-3.4.11"});
  p.installedExe = joinPath({p.root, "Connecteur Tolvenar.exe"});
  p.logDir = joinPath({p.root, "journaux"});
  p.pairFile = joinPath({p.root, "liaison.key"});
  p.iconFile = joinPath({p.appDir, "tolvenar.ico"});
  return p;
}

}  // namespace tolvenar::connector
