// Removals under Wine: links inside the folders the installer removes, files held open, a
// program running from the engine directory.

#include "win32/removal.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/paths.hpp"
#include "win32/win32.hpp"

namespace tolvenar::connector::win32 {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with known content also
// proves that the file is still there.
std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of the statement. The bytes are then on file and no
// handle of the test's own stands in the way of the removal that follows.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Clears what an earlier, aborted run may have left under the same name. It relies on removeTree,
// the function under test, and ignores its result.
fs::path freshFolder(const wchar_t* name) {
  const fs::path folder = fs::temp_directory_path() / name;
  removeTree(narrow(folder.wstring()));
  fs::create_directories(folder);
  return folder;
}

fs::path here() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

// The removal functions take and report paths as narrow strings, so expected paths go through the
// same conversion before they are compared.
std::string text(const fs::path& path) { return narrow(path.wstring()); }

// The accent in the folder name also takes the path conversions through a non-ASCII character.
TEST(Removal, FolderWithReadOnlyEntriesGoesWhole) {
  const fs::path folder = freshFolder(L"tolvenar-retrait-hélène");
  const fs::path engine = folder / L"moteur-3.4.11";
  write(engine / L"public" / L"index.html", "<html>");
  write(engine / L"exports" / L".keep", "");
  write(engine / L"lecture seule.txt", "x");
  // Windows refuses to delete a file while it is read-only, so the removal has to deal with the
  // attribute first.
  SetFileAttributesW((engine / L"lecture seule.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW((engine / L"public").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
  // An empty optional means success; a value describes the failure. A path that no longer exists
  // counts as success too, which makes a repeated removal harmless.
  EXPECT_EQ(removeTree(text(engine)), std::nullopt);
  EXPECT_FALSE(fs::exists(engine));
  EXPECT_EQ(removeTree(text(engine)), std::nullopt);  // already gone
  removeTree(text(folder));
}

// Made on the Linux side by the test run (connector/CMakeLists.txt): an engine directory and
// an installation's leftover, each holding Unix symbolic links to the user's own folder and file.
TEST(Removal, UnixLinksAreNeverFollowed) {
  const char* made = std::getenv("TOLVENAR_UNIX_LINKS");
  if (!made || !*made) GTEST_SKIP() << "TOLVENAR_UNIX_LINKS names the folder of Unix links";
  // Wine maps drive Z: to the Unix root by default, so /tmp/liens becomes Z:\tmp\liens once the
  // slashes are turned.
  std::string base = std::string("Z:") + made;
  for (char& c : base) c = c == '/' ? '\\' : c;
  const fs::path root = filePath(base);
  const fs::path user = root / L"utilisateur";
  // Checks the files the links lead to, directly and one folder deeper. It runs inside the loop so
  // that damage is blamed on the folder that was just removed.
  const auto untouched = [&] {
    EXPECT_EQ(bytesOf(user / L"Compta" / L"bilan-2025.csv"), "magasin;valeur\n");
    EXPECT_EQ(bytesOf(user / L"Compta" / L"2024" / L"bilan-2024.csv"), "magasin;valeur\n");
    EXPECT_EQ(bytesOf(user / L"note.txt"), "note\n");
  };

  for (const wchar_t* name : {L"moteur-3.4.11", L"installation-0a1b2c"}) {
    SCOPED_TRACE(narrow(name));
    const fs::path folder = root / name;
    const std::string compta = text(folder / L"exports" / L"compta");
    // Wine moves or deletes the target of such a link whatever the call: it stays, named.
    ASSERT_TRUE(followedLink(compta));
    // followedLink gives the target of a link that the system would follow, and nothing for an
    // ordinary file such as moteur.exe.
    EXPECT_EQ(*followedLink(compta), text(user / L"Compta"));
    EXPECT_EQ(followedLink(text(folder / L"moteur.exe")), std::nullopt);

    const auto failure = removeTree(text(folder));
    ASSERT_TRUE(failure);
    // Two links block the removal but one failure is returned, and the test does not fix which
    // comes first. The expected target is therefore chosen from the reported path. Any third path
    // fails the next check.
    const std::string linked = failure->path == compta ? text(user / L"Compta") : text(user / L"note.txt");
    EXPECT_TRUE(failure->path == compta || failure->path == text(folder / L"note-liee.txt")) << failure->path;
    EXPECT_EQ(failure->text, "Impossible de supprimer « " + failure->path + " » : c’est un lien vers « " + linked +
                                 " », que le système ne sait pas retirer sans effacer ce vers quoi il pointe ; "
                                 "supprime ce lien toi-même puis recommence.");
    untouched();
    // All else went; the links and the folders that hold them stay.
    EXPECT_FALSE(fs::exists(folder / L"moteur.exe"));
    // This file sits beside the compta link, so its absence shows that the removal goes on after
    // an entry it had to leave.
    EXPECT_FALSE(fs::exists(folder / L"exports" / L".keep"));
    EXPECT_FALSE(fs::exists(folder / L"public"));
    // The path runs through the link, so this proves at once that the link remains and that its
    // target is still filled.
    EXPECT_TRUE(fs::exists(folder / L"exports" / L"compta" / L"bilan-2025.csv"));
  }
}

TEST(Removal, JunctionGoesItselfAndItsTargetStays) {
  const fs::path folder = freshFolder(L"tolvenar-jonction");
  const fs::path target = folder / L"Compta";
  write(target / L"bilan-2025.csv", "magasin;valeur\n");
  const fs::path engine = folder / L"moteur-3.4.11";
  write(engine / L"moteur.exe", "MZ");
  fs::create_directories(engine / L"exports");
  const fs::path junction = engine / L"exports" / L"compta";
  // mklink is built into cmd.exe and is no program of its own. The command is a mutable string
  // because CreateProcessW may write into the buffer it receives.
  std::wstring command = L"cmd.exe /d /c mklink /J \"" + junction.wstring() + L"\" \"" + target.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                     &process)) {
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  // The outcome of the command is judged by what is on disk, not by its exit code.
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first comparison a missing junction
  // would pass for a reparse point.
  const DWORD attributes = GetFileAttributesW(junction.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    removeTree(text(folder));
    GTEST_SKIP() << "mklink /J ne crée pas de jonction ici (Wine 8 n’en fait pas)";
  }
  EXPECT_EQ(followedLink(text(junction)), std::nullopt);  // the system removes it as itself
  EXPECT_EQ(removeTree(text(engine)), std::nullopt);
  EXPECT_FALSE(fs::exists(engine));
  // Deleting through the junction would have emptied this folder, which lies outside the removed
  // engine directory.
  EXPECT_EQ(bytesOf(target / L"bilan-2025.csv"), "magasin;valeur\n");
  removeTree(text(folder));
}

TEST(Removal, FileInUseIsNamedAndTheRestGoes) {
  const fs::path folder = freshFolder(L"tolvenar-occupé");
  const fs::path log = folder / L"journaux" / L"moteur.log";
  write(log, "ligne\n");
  write(folder / L"liaison.key", "code");
  // The share mode leaves out FILE_SHARE_DELETE, so deleting the log fails with a sharing
  // violation for as long as this handle is open.
  HANDLE held = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto failure = removeTree(text(folder));
  // Closed before the assertions: a failed ASSERT leaves the test at once and would otherwise keep
  // the file locked.
  CloseHandle(held);
  ASSERT_TRUE(failure);
  // The folders above the log cannot go either, but the failure must name the file that is the
  // cause.
  EXPECT_EQ(failure->path, text(log));
  EXPECT_EQ(failure->code, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(failure->text, "Impossible de supprimer « " + text(log) + " » : le fichier est utilisé par un autre programme.");
  // Only checked for being present, as the wording of a system message depends on the system and
  // its language.
  EXPECT_FALSE(failure->system.empty());
  EXPECT_FALSE(fs::exists(folder / L"liaison.key"));
  EXPECT_TRUE(fs::exists(log));
  // Once the handle is closed, the same call finishes what the first one left.
  EXPECT_EQ(removeTree(text(folder)), std::nullopt);
  EXPECT_FALSE(fs::exists(folder));
}

TEST(Removal, ProgramRunningFromTheEngineDirectoryIsFound) {
  const fs::path engine = freshFolder(L"tolvenar-moteur-ouvert") / L"moteur-3.4.11";
  fs::create_directories(engine);
  fs::copy_file(here() / L"stand-in.exe", engine / L"moteur.exe");
  EXPECT_FALSE(programRunsFrom(text(engine)));
  // The child receives a copy of this process's environment when it is created. The variable must
  // therefore be set before the launch and can be cleared right after it, so that later children
  // do not inherit it.
  SetEnvironmentVariableW(L"STAND_IN_SECONDS", L"20");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::wstring command = L"\"" + (engine / L"moteur.exe").wstring() + L"\"";
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &startup, &process);
  SetEnvironmentVariableW(L"STAND_IN_SECONDS", nullptr);
  ASSERT_TRUE(started);
  EXPECT_TRUE(programRunsFrom(text(engine)));
  // "moteur-3.4" is a textual prefix of "moteur-3.4.11", so a comparison that does not stop at a
  // path separator would wrongly match here.
  EXPECT_FALSE(programRunsFrom(text(engine.parent_path() / L"moteur-3.4")));  // a neighbour's name
  TerminateProcess(process.hProcess, 1);
  // TerminateProcess only starts the ending; without this wait the process might still be found by
  // the last check.
  WaitForSingleObject(process.hProcess, 10000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_FALSE(programRunsFrom(text(engine)));
  Sleep(300);
  removeTree(text(engine.parent_path()));
}

}  // namespace
}  // namespace tolvenar::connector::win32
