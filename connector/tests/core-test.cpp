/*
 * Checks how an argument list becomes a mode plus an open flag, and how the folder layout follows
 * from one environment variable. Arguments and lookup are passed in, so neither test depends on
 * the real command line or environment.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/command-line.hpp"
#include "core/paths.hpp"

namespace tolvenar::connector {
namespace {

TEST(CommandLine, TrayModeOnlyForTheExactFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    bool open;
  };
  // Position decides, not presence: --open counts only right behind a leading --tray, so {--tray,
  // --autre, --open} gives open = false, and a later --uninstall or --tray does not change the
  // mode.
  const Case cases[] = {
      {{}, Mode::Install, false},
      {{"--tray"}, Mode::Tray, false},
      {{"--tray", "--open"}, Mode::Tray, true},
      {{"--tray", "--open", "--autre"}, Mode::Tray, true},
      {{"--tray", "--autre", "--open"}, Mode::Tray, false},
      {{"--tray", "--OPEN"}, Mode::Tray, false},
      {{"--Tray"}, Mode::Install, false},
      {{"--uninstall"}, Mode::Uninstall, false},
      {{"--uninstall", "--tray"}, Mode::Uninstall, false},
      {{"--tray", "--uninstall"}, Mode::Tray, false},
      {{"-tray", "--open"}, Mode::Install, false},
      {{"--open", "--tray"}, Mode::Install, false},
  };
  for (const auto& c : cases) {
    const auto line = parseCommandLine(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(line.mode, c.mode) << shown;
    EXPECT_EQ(line.open, c.open) << shown;
  }
}

TEST(Paths, UnderLocalAppDataOrRelativeWithoutIt) {
  const auto withLocal = paths([](const std::string& name) -> std::optional<std::string> {
    if (name == "LOCALAPPDATA") return std::string("C:\\Users\\Hélène\\AppData\\Local");
    return std::nullopt;
  });
  EXPECT_EQ(withLocal.root, "C:\\Users\\Hélène\\AppData\\Local\\Tolvenar\\Connecteur");
  EXPECT_EQ(withLocal.appDir, withLocal.root + "\\moteur-3.4.11");
  EXPECT_EQ(withLocal.installedExe, withLocal.root + "\\Connecteur Tolvenar.exe");
  EXPECT_EQ(withLocal.logDir, withLocal.root + "\\journaux");
  EXPECT_EQ(withLocal.pairFile, withLocal.root + "\\liaison.key");
  EXPECT_EQ(withLocal.iconFile, withLocal.appDir + "\\tolvenar.ico");
  // With the variable unset, the empty first part is dropped together with its separator;
  // otherwise the root would begin with a backslash and point at the drive's root.
  const auto without = paths([](const std::string&) { return std::optional<std::string>(); });
  EXPECT_EQ(without.root, "Tolvenar\\Connecteur");
  EXPECT_EQ(joinPath({"", "a", "", "b"}), "a\\b");
}

}  // namespace
}  // namespace tolvenar::connector
