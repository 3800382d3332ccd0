/*
 * Checks install() and uninstall() against a fake system that keeps files, folders and the lock in
 * memory. Each test prepares a FakeInstall, through its file sets, its scripted answers or the
 * name of a step to fail, runs the real function, then reads back the resulting paths, the
 * questions put and the recorded calls. The call list is what proves the order of steps. Pauses
 * are only added up, so limits of seconds or a minute are checked without waiting. The uninstall
 * tests first run install() on the same fake, so they start from what an installation really
 * leaves.
 */
#include "core/installer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/supervisor.hpp"

namespace tolvenar::connector {
namespace {

// Built from one fixed variable, with every other one unset, so that the paths do not depend on
// the machine running the tests.
const Paths WHERE = paths([](const std::string& name) -> std::optional<std::string> {
  if (name == "LOCALAPPDATA") return "C:\\Users\\Ana\\AppData\\Local";
  return std::nullopt;
});

// A file system in memory and the user's answers; every call is recorded, and any step can fail.
class FakeInstall : public InstallSystem {
 public:
  // `lockFree` is what a test sets, `held` what the code under test has done with it; a refused
  // attempt leaves `held` false.
  bool lock() override {
    calls.push_back("lock");
    held = lockFree;
    return lockFree;
  }
  void release() override {
    calls.push_back("release");
    held = false;
  }
  int box(const std::string& text, unsigned) override {
    questions.push_back(text);
    // Answers are used up in order, and once none is left every question gets yes. A test
    // therefore lists answers only as far as the last one that matters to it.
    const int answer = answers.empty() ? ANSWER_YES : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return answer;
  }
  void errorBox(const std::string& text) override { shown.push_back(text); }

  std::optional<std::string> createFolders(const std::string& path) override {
    if (fail == "root") return "Accès refusé.";
    folders.insert(path);
    return std::nullopt;
  }
  // A folder already there is told through `existed` and is no error, which lets the caller choose
  // another name.
  std::optional<FileError> createFolderNew(const std::string& path, bool& existed) override {
    existed = folders.contains(path);
    if (!existed) folders.insert(path);
    return std::nullopt;
  }
  bool fileExists(const std::string& path) override { return files.contains(path); }
  bool exists(const std::string& path) override { return files.contains(path) || folders.contains(path); }
  // Cuts each path below `folder` at its next backslash, so a deep file counts as its top folder:
  // "installation-7f3a\moteur.exe" gives "installation-7f3a". The set makes each name appear once,
  // however many paths share it, and the separator added to the prefix keeps a folder from
  // matching a longer name.
  std::vector<std::string> list(const std::string& folder) override {
    std::set<std::string> names;
    for (const auto* set : {&files, &folders}) {
      for (const std::string& path : *set) {
        if (path.rfind(folder + "\\", 0) != 0) continue;
        const std::string rest = path.substr(folder.size() + 1);
        names.insert(rest.substr(0, rest.find('\\')));
      }
    }
    return {names.begin(), names.end()};
  }
  std::optional<FileError> rename(const std::string& from, const std::string& to) override {
    calls.push_back("rename " + leaf(from) + " -> " + leaf(to));
    // Comes before the other checks, so the next `busyRenames` calls fail whatever their target;
    // the tests expect install() to try again after these.
    if (busyRenames > 0) {
      --busyRenames;
      return FileError{"Le processus ne peut pas accéder au fichier.", true};
    }
    // Only the move into the engine's final place fails, so every other rename still goes through.
    if (fail == "rename" && to == WHERE.appDir) return FileError{"Accès refusé.", false};
    // An existing target is refused and not replaced, so an old engine directory must be out of
    // the way before the new one can take its name.
    if (exists(to)) return FileError{"Impossible de créer un fichier déjà existant.", false};
    move(from, to);
    return std::nullopt;
  }
  // Everything under `path` goes but the entries in `staying`, which keep their folders.
  std::optional<Failure> remove(const std::string& path) override {
    calls.push_back("remove " + leaf(path));
    const auto under = [](const std::string& p, const std::string& folder) {
      return p == folder || p.rfind(folder + "\\", 0) == 0;
    };
    std::optional<Failure> first;
    // `staying` is ordered by path, so the failure reported is the first in that order, not in the
    // order a test added them.
    for (const auto& [entry, text] : staying) {
      if (under(entry, path) && !first) first = Failure{text};
    }
    // Tests the other way round from the removal: a path is kept when a staying entry is that path
    // or lies below it. With "exports\compta" staying, the folder "exports" is kept and
    // "moteur.exe" beside it goes.
    const auto keeps = [&](const std::string& p) {
      return std::any_of(staying.begin(), staying.end(), [&](const auto& stays) { return under(stays.first, p); });
    };
    std::erase_if(files, [&](const std::string& p) { return under(p, path) && !keeps(p); });
    std::erase_if(folders, [&](const std::string& p) { return under(p, path) && !keeps(p); });
    return first;
  }
  // Counts up from r1, which makes temporary names predictable enough to stand in an expected call
  // list.
  std::string randomSuffix() override { return "r" + std::to_string(++suffixes); }
  void sleep(std::chrono::milliseconds duration) override {
    slept += duration;
    // The pause that brings the count to 0 frees the lock: set to 3, the third pause does it. A
    // count starting at 0 or -1 never frees it.
    if (quitsAfterPauses > 0 && --quitsAfterPauses == 0) lockFree = true;
  }

  std::optional<Failure> unpack(const std::string& destination) override {
    calls.push_back("unpack");
    if (fail == "unpack") {
      files.insert(destination + "\\moteur.exe");  // written before the fault
      return Failure{"Archive invalide"};
    }
    // Only files are recorded, with no entry for the folders between; exists() on such a folder is
    // false unless something else created it.
    for (const std::string& file : packageFiles()) files.insert(destination + "\\" + file);
    return std::nullopt;
  }
  Result<std::string> exePath() override {
    if (fail == "exe") return Failure{"Chemin du programme introuvable."};
    return runningFrom;
  }
  std::optional<Failure> copyExe(const std::string&, const std::string& to) override {
    calls.push_back("copyExe");
    if (fail == "copy") return Failure{"Impossible de remplacer l'ancien connecteur (ferme-le puis réessaie) : occupé"};
    files.insert(to);
    return std::nullopt;
  }
  std::optional<Failure> shortcut(const ShortcutSpec& spec) override {
    calls.push_back("shortcut");
    // Recorded before the failure is decided, so a test can read what was asked for even when the
    // step fails.
    link = spec;
    if (fail == "shortcut") return Failure{"Raccourci Bureau : Bureau introuvable"};
    return std::nullopt;
  }
  std::optional<Failure> autoSet(bool enable, const std::string&) override {
    calls.push_back(enable ? "autoSet on" : "autoSet off");
    if (fail == "autostart") return Failure{"Démarrage automatique : Accès refusé."};
    return std::nullopt;
  }
  std::optional<Failure> launch(const std::string& file, const std::string& parameters) override {
    // The suffix shows up when the lock is still held at that moment, so an expected entry without
    // it proves that the release came first.
    calls.push_back("launch " + leaf(file) + " " + parameters + (held ? " (locked)" : ""));
    if (fail == "launch") return Failure{"Ouverture impossible : introuvable (2)"};
    return std::nullopt;
  }

  std::optional<Failure> registerUninstall(const Paths&) override {
    calls.push_back("registerUninstall");
    registered = fail != "register";
    if (fail == "register") return Failure{"Désinstallation Windows : Accès refusé."};
    return std::nullopt;
  }
  void unregisterUninstall() override {
    calls.push_back("unregisterUninstall");
    registered = false;
  }
  void removeShortcut() override { calls.push_back("removeShortcut"); }
  bool quitRunning() override {
    calls.push_back("quitRunning");
    // True when there is a connector to ask: the lock is taken and `quitsAfterPauses` is not -1.
    // With 0 the request is accepted but the connector never quits.
    return !lockFree && quitsAfterPauses >= 0;
  }
  bool engineRunning(const std::string& appDir) override {
    calls.push_back("engineRunning " + leaf(appDir));
    return engineOpen;
  }
  // Only records the request: the program and its folder stay in the fake, so a test checks this
  // step through the call list.
  std::optional<Failure> removeAfterExit(const std::string& exe, const std::string& folder) override {
    calls.push_back("removeAfterExit " + leaf(exe) + " " + leaf(folder));
    return std::nullopt;
  }

  // The engine directory's files.
  std::set<std::string> engineFiles() const {
    std::set<std::string> out;
    for (const std::string& path : files) {
      if (path.rfind(WHERE.appDir + "\\", 0) == 0) out.insert(path.substr(WHERE.appDir.size() + 1));
    }
    return out;
  }
  // Looks only at the entries directly under the root, for the two name patterns a finished or
  // abandoned installation must not leave behind.
  bool anyTemporary() {
    for (const std::string& name : list(WHERE.root)) {
      if (name.rfind("installation-", 0) == 0 || name.find(".incomplet-") != std::string::npos) return true;
    }
    return false;
  }
  // Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text comes
  // back.
  static std::string leaf(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }
  void move(const std::string& from, const std::string& to) {
    auto moveIn = [&](std::set<std::string>& set) {
      // Moved paths are collected apart and inserted after the loop, so that the walk cannot meet
      // one it has just renamed. The part after `from` is carried over as it is: moving
      // "installation-r1" to "moteur-3.4.11" turns "installation-r1\moteur.exe" into
      // "moteur-3.4.11\moteur.exe".
      std::set<std::string> moved;
      for (auto it = set.begin(); it != set.end();) {
        if (*it == from || it->rfind(from + "\\", 0) == 0) {
          moved.insert(to + it->substr(from.size()));
          it = set.erase(it);
        } else {
          ++it;
        }
      }
      set.insert(moved.begin(), moved.end());
    };
    moveIn(files);
    moveIn(folders);
  }

  bool lockFree = true;
  bool held = false;
  std::vector<int> answers;
  // The name of the one step that fails, compared in the methods above; empty lets them all
  // succeed.
  std::string fail;
  int busyRenames = 0;
  int suffixes = 0;
  std::chrono::milliseconds slept{0};
  std::set<std::string> files;
  std::set<std::string> folders;
  std::vector<std::string> calls;
  std::vector<std::string> questions;
  std::vector<std::string> shown;
  std::optional<ShortcutSpec> link;
  bool registered = false;
  bool engineOpen = false;
  std::map<std::string, std::string> staying;  // entries no removal gets rid of, with their failure
  int quitsAfterPauses = -1;  // the running connector quits after that many pauses; never when -1
  std::string runningFrom = "C:\\Users\\Ana\\Downloads\\Connecteur Tolvenar.exe";
};

// begin() and end() come from two separate calls, which holds only as long as packageFiles()
// returns a reference to one and the same container.
std::set<std::string> wholePackage() { return {packageFiles().begin(), packageFiles().end()}; }

TEST(Installer, FreshInstallationInOrder) {
  FakeInstall system;
  EXPECT_EQ(install(system, WHERE), std::nullopt);
  EXPECT_EQ(system.engineFiles(), wholePackage());
  EXPECT_FALSE(system.anyTemporary());
  EXPECT_TRUE(system.fileExists(WHERE.installedExe));
  ASSERT_EQ(system.questions.size(), 2u);
  // rfind with position 0 can match only at the start, so this checks the beginning of the text
  // and leaves its remainder free.
  EXPECT_EQ(system.questions[0].rfind("Installer le connecteur Tolvenar 3.4.13 ?\n\nInstallation dans ton profil", 0), 0u);
  EXPECT_EQ(system.questions[1].rfind("Démarrer automatiquement le connecteur", 0), 0u);
  ASSERT_TRUE(system.link);
  EXPECT_EQ(system.link->target, WHERE.installedExe);
  EXPECT_EQ(system.link->arguments, "--tray --open");
  EXPECT_EQ(system.link->folder, WHERE.root);
  EXPECT_EQ(system.link->icon, WHERE.appDir + "\\tolvenar.ico");
  // The engine is unpacked under a temporary name and renamed when complete, so its final name
  // never stands for half an engine. The release comes before the launch because the started tray
  // takes the lock itself.
  const std::vector<std::string> expected{"lock",
                                          "unpack",
                                          "rename installation-r1 -> moteur-3.4.11",
                                          "copyExe",
                                          "shortcut",
                                          "registerUninstall",
                                          "autoSet on",
                                          "release",
                                          "launch Connecteur Tolvenar.exe --tray --open"};
  EXPECT_EQ(system.calls, expected);
  EXPECT_TRUE(system.shown.empty());
}

TEST(Installer, EachFailureLeavesWhatItShould) {
  // Up to the copy of the program a failure ends the installation and is returned. Shortcut,
  // autostart and registration failures are shown and the launch still follows. From "exe" on the
  // engine is already in place and stays there.
  const struct {
    std::string fail;
    std::optional<std::string> error;  // returned
    std::optional<std::string> shown;  // shown, the installation going on
    bool engine, exe, launched;
  } cases[] = {
      {"root", "Accès refusé.", {}, false, false, false},
      {"unpack", "Archive invalide", {}, false, false, false},
      {"rename", "Accès refusé.", {}, false, false, false},
      {"exe", "Chemin du programme introuvable.", {}, true, false, false},
      {"copy", "Impossible de remplacer l'ancien connecteur (ferme-le puis réessaie) : occupé", {}, true, false, false},
      {"shortcut", {}, "Raccourci Bureau : Bureau introuvable", true, true, true},
      {"autostart", {}, "Démarrage automatique : Accès refusé.", true, true, true},
      {"register", {}, "Désinstallation Windows : Accès refusé.", true, true, true},
      {"launch", "Ouverture impossible : introuvable (2)", {}, true, true, true},
  };
  for (const auto& c : cases) {
    FakeInstall system;
    system.fail = c.fail;
    const auto result = install(system, WHERE);
    EXPECT_EQ(result ? std::optional<std::string>(result->text) : std::nullopt, c.error) << c.fail;
    EXPECT_EQ(system.shown.empty() ? std::nullopt : std::optional<std::string>(system.shown[0]), c.shown) << c.fail;
    // Together with the next check this allows a whole engine or none at all, never a part of one.
    EXPECT_EQ(system.engineFiles() == wholePackage(), c.engine) << c.fail;
    EXPECT_EQ(system.engineFiles().empty(), !c.engine) << c.fail;
    EXPECT_EQ(system.fileExists(WHERE.installedExe), c.exe) << c.fail;
    EXPECT_FALSE(system.anyTemporary()) << c.fail;
    EXPECT_FALSE(system.held) << c.fail << ": the lock is released on every way out";
    // Tells that the launch was attempted, not that it worked, which is why the "launch" case
    // expects true along with an error.
    const bool launched = !system.calls.empty() && system.calls.back().rfind("launch", 0) == 0;
    EXPECT_EQ(launched, c.launched) << c.fail;
  }
}

TEST(Installer, LockHeldOrQuestionDeclinedChangesNothing) {
  FakeInstall running;
  running.lockFree = false;
  ASSERT_TRUE(install(running, WHERE));
  EXPECT_EQ(install(running, WHERE)->text,
            "Le connecteur est déjà ouvert. Quitte-le depuis son icône avant de l'installer.");
  // No question was put, so the lock is tried before the user is asked anything.
  EXPECT_TRUE(running.questions.empty());
  EXPECT_TRUE(running.folders.empty());

  FakeInstall declined;
  declined.answers = {7};
  // Declining is no failure: nullopt comes back, as after a success, and the lock taken before the
  // question is given back.
  EXPECT_EQ(install(declined, WHERE), std::nullopt);
  EXPECT_TRUE(declined.folders.empty());
  EXPECT_TRUE(declined.files.empty());
  EXPECT_FALSE(declined.held);
}

TEST(Installer, AgainOverACompleteEngineTouchesNoneOfItsFiles) {
  FakeInstall system;
  for (const std::string& file : packageFiles()) system.files.insert(WHERE.appDir + "\\" + file);
  system.files.insert(WHERE.appDir + "\\exports\\mon-export.csv");
  system.files.insert(WHERE.installedExe);
  // The first answer accepts the installation, the second declines the automatic start.
  system.answers = {ANSWER_YES, 7};  // autostart: no removes an earlier entry
  EXPECT_EQ(install(system, WHERE), std::nullopt);
  EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "unpack"), 0);
  EXPECT_TRUE(system.fileExists(WHERE.appDir + "\\exports\\mon-export.csv"));
  EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "autoSet off"), 1);
  EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "shortcut"), 1);
}

TEST(Installer, IncompleteEngineAndLeftoversRepaired) {
  FakeInstall system;
  system.files.insert(WHERE.appDir + "\\moteur.exe");  // public\ and the rest missing
  // Left by an earlier run under another suffix, so it has to be found by its prefix and not by
  // the name this run would use.
  system.folders.insert(WHERE.root + "\\installation-7f3a");
  system.files.insert(WHERE.root + "\\installation-7f3a\\moteur.exe");
  system.files.insert(WHERE.installedExe + ".new");
  system.busyRenames = 3;  // a virus scan holds the files for a moment
  EXPECT_EQ(install(system, WHERE), std::nullopt);
  EXPECT_EQ(system.engineFiles(), wholePackage());
  EXPECT_FALSE(system.anyTemporary());
  EXPECT_FALSE(system.exists(WHERE.installedExe + ".new"));
  // Three refusals cost three pauses of 100 ms.
  EXPECT_EQ(system.slept, std::chrono::milliseconds(300));

  // A file held for good: the system's text after about two seconds, the old directory back.
  FakeInstall held;
  held.files.insert(WHERE.appDir + "\\moteur.exe");
  // Far more refusals than some twenty pauses of 100 ms can use up, so no rename succeeds in this
  // run.
  held.busyRenames = 1000;
  EXPECT_EQ(install(held, WHERE)->text, "Le processus ne peut pas accéder au fichier.");
  EXPECT_GE(held.slept, std::chrono::milliseconds(2000));
  EXPECT_LE(held.slept, std::chrono::milliseconds(2100));
  EXPECT_FALSE(held.anyTemporary());
}

TEST(Uninstaller, RemovesTheProgramAndKeepsTheWorkspace) {
  FakeInstall system;
  ASSERT_EQ(install(system, WHERE), std::nullopt);
  system.files.insert(WHERE.root + "\\journaux\\moteur.log");
  system.calls.clear();
  system.questions.clear();
  // The installed program's path with one folder in capitals: it must still be recognised as the
  // installed one, so the comparison has to ignore case.
  system.runningFrom = "C:\\USERS\\Ana\\AppData\\Local\\Tolvenar\\Connecteur\\Connecteur Tolvenar.exe";
  EXPECT_EQ(uninstall(system, WHERE), std::nullopt);
  EXPECT_TRUE(system.engineFiles().empty());
  EXPECT_FALSE(system.registered);
  // The entry in the list of programs goes only after the folders are removed, so an earlier stop
  // leaves the removal on offer. The running program cannot delete itself, hence the last folder
  // is handed to removeAfterExit.
  const std::vector<std::string> expected{"lock",
                                          "autoSet off",
                                          "removeShortcut",
                                          "engineRunning moteur-3.4.11",
                                          "remove moteur-3.4.11",
                                          "remove journaux",
                                          "unregisterUninstall",
                                          "removeAfterExit Connecteur Tolvenar.exe Connecteur",
                                          "release"};
  EXPECT_EQ(system.calls, expected);
  ASSERT_EQ(system.questions.size(), 2u);
  EXPECT_EQ(system.questions[0].rfind("Désinstaller le connecteur Tolvenar ?", 0), 0u);
  EXPECT_NE(system.questions[1].find("restent dans ton profil"), std::string::npos);

  // Run from elsewhere: the connector's folder goes at once.
  FakeInstall other;
  ASSERT_EQ(install(other, WHERE), std::nullopt);
  EXPECT_EQ(uninstall(other, WHERE), std::nullopt);
  EXPECT_FALSE(other.exists(WHERE.root));
}

TEST(Uninstaller, StopsAtWhatStaysAndKeepsItsEntryInTheListOfPrograms) {
  const std::string link = WHERE.appDir + "\\exports\\compta";
  const std::string log = WHERE.root + "\\journaux\\moteur.log";
  // `stays` is the entry that cannot be removed, empty when the open engine is the obstacle.
  // `said` serves twice, as the failure the fake gives for that entry and as the text uninstall()
  // must return.
  struct Case {
    const char* name;
    bool engineOpen;
    std::string stays;
    std::string said;
  };
  const std::vector<Case> cases{
      {"engine started by hand", true, "",
       "Le moteur est encore ouvert dans " + WHERE.appDir + " : ferme sa fenêtre puis relance la désinstallation."},
      {"link left in the engine", false, link,
       "Impossible de supprimer « " + link + " » : c’est un lien vers « C:\\Users\\Ana\\AppData\\Roaming\\Compta » …"},
      {"log held open", false, log, "Impossible de supprimer « " + log + " » : le fichier est utilisé par un autre programme."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInstall system;
    ASSERT_EQ(install(system, WHERE), std::nullopt);
    system.files.insert(log);
    system.files.insert(WHERE.root + "\\liaison.key");
    // Added in every case, and it lies in the engine's folder: this is the one file more than the
    // package counted below when nothing was removed.
    system.files.insert(link);
    system.engineOpen = c.engineOpen;
    if (!c.stays.empty()) system.staying[c.stays] = c.said;
    system.runningFrom = WHERE.installedExe;
    const auto failure = uninstall(system, WHERE);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, c.said);
    // The program, and the removal offered again once the cause is gone.
    EXPECT_TRUE(system.registered);
    EXPECT_TRUE(system.fileExists(WHERE.installedExe));
    EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "unregisterUninstall"), 0);
    if (c.engineOpen) {
      EXPECT_GE(system.slept, std::chrono::milliseconds(5000));  // not one just ending with the connector
      EXPECT_EQ(system.engineFiles().size(), wholePackage().size() + 1);
    } else if (c.stays == link) {
      // The removal went on past the link, so it alone is left of the engine.
      EXPECT_EQ(system.engineFiles(), (std::set<std::string>{"exports\\compta"}));
    } else {
      EXPECT_FALSE(system.exists(WHERE.root + "\\liaison.key"));  // the rest went
    }

    // Once the user has dealt with it, the removal runs to its end.
    system.engineOpen = false;
    system.staying.clear();
    // Starts from a half-removed installation, so folders already emptied by the first run must
    // not count as failures.
    EXPECT_EQ(uninstall(system, WHERE), std::nullopt);
    EXPECT_FALSE(system.registered);
    EXPECT_TRUE(system.engineFiles().empty());
  }
}

TEST(Uninstaller, RunningConnectorQuitsFirstOrStaysAndNothingIsRemoved) {
  FakeInstall quits;
  ASSERT_EQ(install(quits, WHERE), std::nullopt);
  quits.calls.clear();
  // Set after install(), which needs the lock itself.
  quits.lockFree = false;  // the installed tray runs
  quits.quitsAfterPauses = 3;
  EXPECT_EQ(uninstall(quits, WHERE), std::nullopt);
  EXPECT_TRUE(quits.engineFiles().empty());
  // Only the first three calls are compared: one refused lock, one request to quit, then the lock
  // again. How many tries follow depends on the pauses.
  EXPECT_EQ(std::vector<std::string>(quits.calls.begin(), quits.calls.begin() + 3),
            (std::vector<std::string>{"lock", "quitRunning", "lock"}));

  // It stays (busy, or its box unanswered): after a minute, nothing removed and the user told why.
  FakeInstall stays;
  ASSERT_EQ(install(stays, WHERE), std::nullopt);
  stays.lockFree = false;
  // The request to quit is accepted, yet no pause ever frees the lock, so only the time limit ends
  // the wait.
  stays.quitsAfterPauses = 0;
  EXPECT_EQ(uninstall(stays, WHERE)->text,
            "Le connecteur est resté ouvert : arrête le traitement en cours dans Tolvenar, quitte le connecteur depuis "
            "son icône, puis relance la désinstallation.");
  EXPECT_GE(stays.slept, std::chrono::milliseconds(60000));
  EXPECT_EQ(stays.engineFiles(), wholePackage());
  EXPECT_TRUE(stays.registered);

  FakeInstall declined;
  ASSERT_EQ(install(declined, WHERE), std::nullopt);
  declined.calls.clear();
  declined.answers = {7};
  EXPECT_EQ(uninstall(declined, WHERE), std::nullopt);
  EXPECT_EQ(declined.engineFiles(), wholePackage());
  // Not even the lock was tried: uninstall() asks first, whereas install() takes the lock before
  // its question.
  EXPECT_TRUE(declined.calls.empty());
}

}  // namespace
}  // namespace tolvenar::connector
