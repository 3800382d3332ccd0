#include "core/installer.hpp"

#include <functional>
#include <iterator>

#include "core/supervisor.hpp"
#include "package-files.hpp"

namespace tolvenar::connector {
namespace {

const std::string ALREADY_OPEN = "Le connecteur est déjà ouvert. Quitte-le depuis son icône avant de l'installer.";
const std::string INSTALL_QUESTION =
    "Installer le connecteur Tolvenar " + VERSION_SHOWN +
    " ?\n\nInstallation dans ton profil Windows, sans droits administrateur. Tes anciennes routes, exports et "
    "sessions Hiboutik seront conservés.";
const std::string AUTOSTART_QUESTION =
    "Démarrer automatiquement le connecteur à chaque ouverture de session Windows ?\n\nTu pourras modifier ce "
    "choix dans le menu de son icône.";
const std::string UNINSTALL_QUESTION =
    "Désinstaller le connecteur Tolvenar ?\n\nLe programme, son moteur, le raccourci du Bureau et le démarrage "
    "automatique seront retirés. Tes routes, exports et sessions Hiboutik restent dans ton profil Windows.";
const std::string STILL_OPEN =
    "Le connecteur est resté ouvert : arrête le traitement en cours dans Tolvenar, quitte le connecteur depuis "
    "son icône, puis relance la désinstallation.";
const std::string UNINSTALLED =
    "Connecteur Tolvenar désinstallé. Tes routes, exports CSV et la file de publication restent dans ton profil "
    "Windows (dossier Ambrelot).";
const std::string TEMPORARY_PREFIX = "installation-";
const std::string SET_ASIDE_INFIX = ".incomplet-";

// Runs `undo` on every way out of the scope, unless dismissed.
class OnExit {
 public:
  explicit OnExit(std::function<void()> undo) : undo_(std::move(undo)) {}
  ~OnExit() {
    if (undo_) undo_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  void dismiss() { undo_ = nullptr; }

 private:
  std::function<void()> undo_;
};

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string leafOf(const std::string& path) {
  const auto cut = path.find_last_of('\\');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// What a killed installation left: its temporary folders, a half-copied executable and an
// engine directory set aside. Only ever run while the lock is held.
void removeLeftovers(InstallSystem& system, const Paths& where) {
  const std::string aside = leafOf(where.appDir) + SET_ASIDE_INFIX;
  for (const std::string& name : system.list(where.root)) {
    // What stays is tried again at the next installation; this one goes on.
    if (startsWith(name, TEMPORARY_PREFIX) || startsWith(name, aside)) (void)system.remove(joinPath({where.root, name}));
  }
  if (system.exists(where.installedExe + ".new")) (void)system.remove(where.installedExe + ".new");
}

std::optional<FileError> renameRetried(InstallSystem& system, const std::string& from, const std::string& to,
                                       const InstallOptions& options) {
  auto waited = std::chrono::milliseconds(0);
  for (;;) {
    auto failure = system.rename(from, to);
    if (!failure || !failure->transient || waited >= options.renameFor) return failure;
    system.sleep(options.renamePause);
    waited += options.renamePause;
  }
}

// A folder of the root that did not exist, created for this installation.
Result<std::string> newTemporaryFolder(InstallSystem& system, const std::string& root) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string folder = joinPath({root, TEMPORARY_PREFIX + system.randomSuffix()});
    bool existed = false;
    if (auto failure = system.createFolderNew(folder, existed)) return Failure{failure->text};
    if (!existed) return folder;
  }
  return Failure{"Dossier temporaire d'installation impossible à créer."};
}

// Unpacks the package and puts it in place of a missing or incomplete engine directory.
std::optional<Failure> installEngine(InstallSystem& system, const Paths& where, const InstallOptions& options) {
  // 1. and 2. A temporary folder, removed on every way out.
  Result<std::string> created = newTemporaryFolder(system, where.root);
  if (auto* failure = std::get_if<Failure>(&created)) return *failure;
  const std::string temporary = std::get<std::string>(created);
  OnExit removeTemporary([&] { (void)system.remove(temporary); });

  // 3. The package, whole, or nothing.
  if (auto failure = system.unpack(temporary)) return failure;

  // An incomplete engine directory would make the rename fail and no later installation could
  // mend it: it is set aside first, and removed once the fresh one is in place.
  std::string aside;
  if (system.exists(where.appDir)) {
    aside = where.appDir + SET_ASIDE_INFIX + system.randomSuffix();
    if (auto failure = renameRetried(system, where.appDir, aside, options)) return Failure{failure->text};
  }

  // 4. The fresh engine in place.
  if (auto failure = renameRetried(system, temporary, where.appDir, options)) {
    if (!aside.empty()) renameRetried(system, aside, where.appDir, options);
    return Failure{failure->text};
  }
  removeTemporary.dismiss();
  if (!aside.empty()) (void)system.remove(aside);  // a leftover for the next installation
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& packageFiles() {
  static const std::vector<std::string> FILES(std::begin(PACKAGE_FILES), std::end(PACKAGE_FILES));
  return FILES;
}

bool engineComplete(InstallSystem& system, const std::string& appDir) {
  for (const std::string& file : packageFiles()) {
    if (!system.fileExists(joinPath({appDir, file}))) return false;
  }
  return true;
}

std::optional<Failure> install(InstallSystem& system, const Paths& where, const InstallOptions& options) {
  // 1. One connector at a time: never over a running one, before any question.
  if (!system.lock()) return Failure{ALREADY_OPEN};
  bool locked = true;
  OnExit unlock([&] {
    if (locked) system.release();
  });

  // 3. The user agrees, or nothing happens.
  if (system.box(INSTALL_QUESTION, BOX_QUESTION) != ANSWER_YES) return std::nullopt;

  // 4. The connector root.
  if (auto failure = system.createFolders(where.root)) return Failure{*failure};
  removeLeftovers(system, where);

  // 5. The engine, unless a complete one is there: then not one of its files is written.
  if (!engineComplete(system, where.appDir)) {
    if (auto failure = installEngine(system, where, options)) return failure;
  }

  // 6. and 7. This program as the installed one.
  Result<std::string> exe = system.exePath();
  if (auto* failure = std::get_if<Failure>(&exe)) return *failure;
  if (auto failure = system.copyExe(std::get<std::string>(exe), where.installedExe)) return failure;

  // 8. The desktop shortcut; a failure is shown and the installation goes on.
  const ShortcutSpec link{where.installedExe, "--tray --open", where.root, where.iconFile};
  if (auto failure = system.shortcut(link)) system.errorBox(failure->text);
  // Windows' list of programs offers the removal; without it the installation still works.
  if (auto failure = system.registerUninstall(where)) system.errorBox(failure->text);

  // 9. Autostart as answered: any answer but yes removes an earlier entry.
  const bool autostart = system.box(AUTOSTART_QUESTION, BOX_QUESTION) == ANSWER_YES;
  if (auto failure = system.autoSet(autostart, where.installedExe)) system.errorBox(failure->text);

  // 10. and 11. The installed copy takes the lock and opens the portal once its engine answers.
  locked = false;
  system.release();
  return system.launch(where.installedExe, "--tray --open");
}

std::optional<Failure> uninstall(InstallSystem& system, const Paths& where, const InstallOptions& options) {
  if (system.box(UNINSTALL_QUESTION, BOX_QUESTION) != ANSWER_YES) return std::nullopt;

  // The running connector holds its engine and its files: it quits first, as from its menu
  // (it refuses while a collection or a synchronisation runs, and says so).
  bool locked = system.lock();
  if (!locked && system.quitRunning()) {
    for (auto waited = std::chrono::milliseconds(0); !locked && waited < options.quitFor; waited += options.quitPause) {
      system.sleep(options.quitPause);
      locked = system.lock();
    }
  }
  if (!locked) return Failure{STILL_OPEN};
  OnExit unlock([&] { system.release(); });

  // What points at the program goes first, so that nothing is left pointing at nothing.
  if (auto failure = system.autoSet(false, where.installedExe)) return failure;
  system.removeShortcut();

  // The engine: one started by hand from its folder keeps its files until its window is closed.
  bool engineOpen = system.engineRunning(where.appDir);
  for (auto waited = std::chrono::milliseconds(0); engineOpen && waited < options.engineFor;
       waited += options.quitPause) {
    system.sleep(options.quitPause);
    engineOpen = system.engineRunning(where.appDir);
  }
  if (engineOpen) {
    return Failure{"Le moteur est encore ouvert dans " + where.appDir + " : ferme sa fenêtre puis relance la désinstallation."};
  }
  // Until all but the running program is gone, the list of programs keeps offering the removal.
  if (auto failure = system.remove(where.appDir)) return failure;

  // The connector's folder (logs, pairing code); the copy that runs goes once it ends.
  Result<std::string> exe = system.exePath();
  const bool runsFromRoot = std::holds_alternative<std::string>(exe) &&
                            lowerAscii(std::get<std::string>(exe)).rfind(lowerAscii(where.root + "\\"), 0) == 0;
  if (runsFromRoot) {
    const std::string running = std::get<std::string>(exe);
    std::optional<Failure> first;
    for (const std::string& name : system.list(where.root)) {
      const std::string path = joinPath({where.root, name});
      if (lowerAscii(path) == lowerAscii(running)) continue;
      if (auto failure = system.remove(path); failure && !first) first = failure;
    }
    if (first) return first;
    system.unregisterUninstall();
    if (auto failure = system.removeAfterExit(running, where.root)) return failure;
  } else {
    if (auto failure = system.remove(where.root)) return failure;
    system.unregisterUninstall();
  }
  system.box(UNINSTALLED, BOX_INFORMATION);
  return std::nullopt;
}

}  // namespace tolvenar::connector
