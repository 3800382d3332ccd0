// The installer's Windows pieces, run under Wine by ./test.sh: the embedded package, the copy
// of the program over an installed one, the desktop shortcut.

#include "win32/installer-win32.hpp"

#include <gtest/gtest.h>

#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace tolvenar::connector::win32 {
namespace {

namespace fs = std::filesystem;

fs::path here() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

// Binary mode keeps Windows from turning line ends into one character, so two files compare byte
// for byte.
std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A Linux path given by the test run, as this Windows program names it (drive Z: is the root).
std::optional<fs::path> fromRun(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !*value) return std::nullopt;
  std::string text = value;
  // "/home/a/b.zip" becomes "Z:/home/a/b.zip" here, then "Z:\home\a\b.zip" below. A value without
  // a leading slash gets no drive, but its slashes are still turned.
  if (text.front() == '/') text = "Z:" + text;
  for (char& c : text) c = c == '/' ? '\\' : c;
  return filePath(text);
}

// Leftovers of an earlier run are removed first: copy_file refuses an existing target, and the
// tests check which files exist. The removal may fail quietly, whereas create_directories throws.
fs::path freshFolder(const wchar_t* name) {
  const fs::path folder = fs::temp_directory_path() / name;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
  return folder;
}

TEST(Installer32, BuiltProgramCarriesThePackage) {
  const auto exe = fromRun("TOLVENAR_CONNECTOR_EXE");
  const auto zip = fromRun("TOLVENAR_PAYLOAD_ZIP");
  if (!exe || !zip) GTEST_SKIP() << "TOLVENAR_CONNECTOR_EXE and TOLVENAR_PAYLOAD_ZIP name the built files";
  // Loaded as data, the program is mapped without running its code or resolving its imports, which
  // is enough to read its resources.
  HMODULE module = LoadLibraryExW(exe->c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << systemErrorText(GetLastError());
  const Result<Bytes> carried = payload(module);
  ASSERT_TRUE(std::holds_alternative<Bytes>(carried)) << std::get<Failure>(carried).text;
  const Bytes bytes = std::get<Bytes>(carried);
  // The comparison comes before FreeLibrary, because the memory of a resource goes away with its
  // module.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), bytesOf(*zip));
  FreeLibrary(module);
  // A program without the resource has no package.
  EXPECT_EQ(std::get<Failure>(payload(nullptr)).text, "Archive invalide");
}

TEST(Installer32, CopyOverARunningProgramIsRefusedAndLeavesNoCopy) {
  const fs::path folder = freshFolder(L"tolvenar-copie-hélène");
  const fs::path installed = folder / L"Connecteur Tolvenar.exe";
  fs::copy_file(here() / L"stand-in.exe", installed);
  const std::string source = narrow((here() / L"connector_win32_tests.exe").wstring());
  const std::string target = narrow(installed.wstring());

  // Running: Windows keeps the file of a running program.
  SetEnvironmentVariableW(L"STAND_IN_SECONDS", L"20");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into its command line, hence a string of our own rather than a
  // literal. The quotes hold the path together, as the file name contains a space.
  std::wstring command = L"\"" + installed.wstring() + L"\"";
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &process));
  // The child received its own copy of the environment when it was created, so clearing the
  // variable here does not shorten its 20 seconds.
  SetEnvironmentVariableW(L"STAND_IN_SECONDS", nullptr);
  const auto refused = copyExe(source, target);
  TerminateProcess(process.hProcess, 1);
  // TerminateProcess returns before the process is gone. The second copy below needs the file
  // released, so the test waits up to 10 seconds. The process is ended before any check on the
  // refusal, so a failed check does not leave it running.
  WaitForSingleObject(process.hProcess, 10000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ASSERT_TRUE(refused.has_value());
  // Finding the text at position 0 makes this a test of the prefix; what follows the colon is left
  // free.
  EXPECT_EQ(refused->text.rfind("Impossible de remplacer l'ancien connecteur (ferme-le puis réessaie) : ", 0), 0u)
      << refused->text;
  // A refusal must leave the old program whole, and no ".new" file beside it.
  EXPECT_EQ(bytesOf(installed), bytesOf(here() / L"stand-in.exe"));
  EXPECT_FALSE(fs::exists(folder / L"Connecteur Tolvenar.exe.new"));

  // Ended: the copy goes through; the installed copy run again copies nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(copyExe(source, target), std::nullopt);
  EXPECT_EQ(bytesOf(installed), bytesOf(here() / L"connector_win32_tests.exe"));
  // In the default C locale toupper changes ASCII letters alone, so "hélène" becomes "HéLèNE" and
  // the UTF-8 bytes of the accents stay intact. Windows ignores case in paths: source and target
  // are then the same file, and copyExe must see it.
  std::string upper = target;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(copyExe(upper, target), std::nullopt);
  EXPECT_FALSE(fs::exists(folder / L"Connecteur Tolvenar.exe.new"));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

TEST(Installer32, ShortcutSavedAndReadBack) {
  const fs::path folder = freshFolder(L"tolvenar-bureau-hélène");
  const std::string root = "C:\\Users\\Hélène\\AppData\\Local\\Tolvenar\\Connecteur";
  // The fields are, in order, the target, its arguments, the working folder and the icon. Paths
  // with accents and a space check that the UTF-8 texts survive the trip through the shell's wide
  // strings.
  const ShortcutSpec spec{root + "\\Connecteur Tolvenar.exe", "--tray --open", root,
                          root + "\\moteur-3.4.11\\tolvenar.ico"};
  ASSERT_EQ(shortcutIn(narrow(folder.wstring()), spec), std::nullopt);
  ASSERT_EQ(shortcutIn(narrow(folder.wstring()), spec), std::nullopt);  // replaced
  const fs::path file = folder / L"Connecteur Tolvenar.lnk";
  ASSERT_TRUE(fs::exists(file));

  // COM is started for the reading below. The shortcutIn calls above and the one after
  // CoUninitialize run without any COM set up by this test.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  IShellLinkW* link = nullptr;
  ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                         reinterpret_cast<void**>(&link))));
  IPersistFile* persist = nullptr;
  // One object seen through two interfaces: Load on IPersistFile fills what the IShellLinkW
  // getters then return.
  ASSERT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))));
  ASSERT_TRUE(SUCCEEDED(persist->Load(file.c_str(), STGM_READ)));
  // Each getter overwrites this buffer, so each value is compared before the next call.
  wchar_t text[MAX_PATH * 2];
  int iconIndex = -1;
  ASSERT_TRUE(SUCCEEDED(link->GetArguments(text, MAX_PATH * 2)));
  EXPECT_EQ(narrow(text), "--tray --open");
  ASSERT_TRUE(SUCCEEDED(link->GetWorkingDirectory(text, MAX_PATH * 2)));
  EXPECT_EQ(narrow(text), root);
  ASSERT_TRUE(SUCCEEDED(link->GetIconLocation(text, MAX_PATH * 2, &iconIndex)));
  EXPECT_EQ(narrow(text), spec.icon);
  EXPECT_EQ(iconIndex, 0);
  // SLGP_RAWPATH asks for the path as it was stored, without expanding environment variables in
  // it.
  ASSERT_TRUE(SUCCEEDED(link->GetPath(text, MAX_PATH * 2, nullptr, SLGP_RAWPATH)));
  EXPECT_EQ(narrow(text), spec.target);
  // Both interfaces hold a reference to the link, and both are released before COM is closed.
  persist->Release();
  link->Release();
  CoUninitialize();

  // A folder that cannot hold it: the user reads why.
  const auto failure = shortcutIn(narrow((folder / L"absent" / L"plus-loin").wstring()), spec);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text.rfind("Raccourci Bureau : ", 0), 0u) << failure->text;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

TEST(Installer32, ListedAmongInstalledProgramsWithItsRemoval) {
  const fs::path root = freshFolder(L"tolvenar-liste-hélène");
  { std::ofstream(root / L"Connecteur Tolvenar.exe", std::ios::binary) << std::string(4096, 'x'); }
  // The root and the installed program are filled in; the other paths stay empty.
  const Paths where{narrow(root.wstring()), "", narrow((root / L"Connecteur Tolvenar.exe").wstring()), "", "", ""};
  ASSERT_EQ(registerUninstall(where), std::nullopt);
  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TolvenarConnecteur";
  // Gives "-" when the value is missing, is not a string or does not fit, so a failed read shows
  // up in the comparison. The size is set anew on each call because RegGetValueW overwrites it.
  const auto text = [&](const wchar_t* name) {
    wchar_t value[1024];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) return std::string("-");
    return narrow(value);
  };
  EXPECT_EQ(text(L"DisplayName"), "Connecteur Tolvenar");
  EXPECT_EQ(text(L"DisplayVersion"), "3.4.13");
  // The path needs its quotes: without them, the space in the file name would split the command.
  EXPECT_EQ(text(L"UninstallString"), "\"" + where.installedExe + "\" --uninstall");
  EXPECT_EQ(text(L"DisplayIcon"), where.installedExe + ",0");
  DWORD size = 0, bytes = sizeof size;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, key, L"EstimatedSize", RRF_RT_REG_DWORD, nullptr, &size, &bytes), ERROR_SUCCESS);
  // The 4096 bytes written above are 4 units of 1024 bytes, the unit Windows expects in
  // EstimatedSize.
  EXPECT_EQ(size, 4u);
  // The key is in the real list of the current user, so the test takes its entry out again.
  RegDeleteTreeW(HKEY_CURRENT_USER, key);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace tolvenar::connector::win32
