#pragma once

// Install mode: the program copies itself into the user's profile, unpacks the engine it
// carries when no complete engine is there, and starts the installed copy. Written against a
// small system interface, like the supervisor, so that every way out is tested with a fake.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "core/tray-client.hpp"

namespace tolvenar::connector {

inline const std::string VERSION_SHOWN = "3.4.13";

// Every file of the engine package, as the engine directory holds it: one missing, and the
// directory is no engine.
const std::vector<std::string>& packageFiles();

// A file-system failure; a transient one (sharing violation, access denied while a virus scan
// holds the file) is worth trying again.
struct FileError {
  std::string text;
  bool transient = false;
};

struct ShortcutSpec {
  std::string target;     // the installed executable
  std::string arguments;  // "--tray --open"
  std::string folder;     // the connector root
  std::string icon;       // the engine directory's tolvenar.ico
};

class InstallSystem {
 public:
  virtual ~InstallSystem() = default;
  // The single-instance lock of the connector.
  virtual bool lock() = 0;
  virtual void release() = 0;
  virtual int box(const std::string& text, unsigned flags) = 0;
  virtual void errorBox(const std::string& text) = 0;

  virtual std::optional<std::string> createFolders(const std::string& path) = 0;
  // One new folder; false when something of that name exists already.
  virtual std::optional<FileError> createFolderNew(const std::string& path, bool& existed) = 0;
  virtual bool fileExists(const std::string& path) = 0;
  virtual bool exists(const std::string& path) = 0;
  // The names in a folder; none readable gives none.
  virtual std::vector<std::string> list(const std::string& folder) = 0;
  virtual std::optional<FileError> rename(const std::string& from, const std::string& to) = 0;
  // Removes a file or a whole folder. A link inside goes itself, never what it points to; the
  // first entry that stays is named, with its cause, in the user's words.
  virtual std::optional<Failure> remove(const std::string& path) = 0;
  virtual std::string randomSuffix() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;

  // The package this program carries, unpacked into a folder the caller created.
  virtual std::optional<Failure> unpack(const std::string& destination) = 0;
  virtual Result<std::string> exePath() = 0;
  virtual std::optional<Failure> copyExe(const std::string& from, const std::string& to) = 0;
  virtual std::optional<Failure> shortcut(const ShortcutSpec& spec) = 0;
  virtual std::optional<Failure> autoSet(bool enable, const std::string& installedExe) = 0;
  virtual std::optional<Failure> launch(const std::string& file, const std::string& parameters) = 0;

  // The entry of Windows' list of installed programs, with the icon, version and size.
  virtual std::optional<Failure> registerUninstall(const Paths& where) = 0;
  virtual void unregisterUninstall() = 0;
  virtual void removeShortcut() = 0;
  // Asks the running connector to quit; false when none answers.
  virtual bool quitRunning() = 0;
  // An engine runs from the engine directory (one started by hand from its folder).
  virtual bool engineRunning(const std::string& appDir) = 0;
  // Once this program has ended: removes its file `exe`, then `folder` if nothing else is left in it.
  virtual std::optional<Failure> removeAfterExit(const std::string& exe, const std::string& folder) = 0;
};

struct InstallOptions {
  // Renames are tried again this long while a scan or the shell holds a file.
  std::chrono::milliseconds renameFor{2000};
  std::chrono::milliseconds renamePause{100};
  // How long the removal waits for a running connector to quit (it may show a box first).
  std::chrono::milliseconds quitFor{60000};
  std::chrono::milliseconds quitPause{250};
  // An engine that the quitting connector ended may take this long to be gone.
  std::chrono::milliseconds engineFor{5000};
};

// The whole installation; an error to show, or none (done, or declined by the user).
std::optional<Failure> install(InstallSystem& system, const Paths& where, const InstallOptions& options = {});

// `--uninstall`: removes the program, its engine, the shortcut, the autostart entry and the entry of
// the installed programs; the engine's workspace (routes, CSV files, queue) stays.
std::optional<Failure> uninstall(InstallSystem& system, const Paths& where, const InstallOptions& options = {});

// The engine directory holds every file of the package.
bool engineComplete(InstallSystem& system, const std::string& appDir);

}  // namespace tolvenar::connector
