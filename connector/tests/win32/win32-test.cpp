// The connector's Windows layer, run under Wine by ./test.sh.

#include "win32/win32.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tolvenar::connector::win32 {
namespace {

namespace fs = std::filesystem;

fs::path here() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

TEST(Win32, SecondLockInTheSessionIsRefused) {
  const Lock first = mutex();
  ASSERT_TRUE(first.obtained);
  const Lock second = mutex();
  EXPECT_FALSE(second.obtained);
  release(first);
  const Lock again = mutex();
  EXPECT_TRUE(again.obtained);
  release(again);
}

TEST(Win32, OpeningAMissingFileNamesTheTargetAndTheShellCode) {
  const std::string target = "C:\\introuvable\\rien-ici.txt";
  const auto failure = launchFile(target);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, "Ouverture impossible : " + target + " (2)");
}

TEST(Win32, AutostartIsWrittenAndRemoved) {
  const std::string exe = "C:\\Users\\Hélène\\AppData\\Local\\Tolvenar\\Connecteur\\Connecteur Tolvenar.exe";
  ASSERT_FALSE(autoSet(true, exe));
  wchar_t value[512];
  DWORD size = sizeof value;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"TolvenarConnecteur",
                         RRF_RT_REG_SZ, nullptr, value, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(narrow(value), "\"" + exe + "\" --tray");
  EXPECT_FALSE(autoSet(false, exe));
  size = sizeof value;
  EXPECT_NE(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"TolvenarConnecteur",
                         RRF_RT_REG_SZ, nullptr, value, &size),
            ERROR_SUCCESS);
  EXPECT_FALSE(autoSet(false, exe));  // removing twice is no error
}

TEST(Win32, EngineStartsHiddenWithItsEnvironmentAndItsLog) {
  HWND none = nullptr;
  WinSystem system(&none);
  const fs::path folder = fs::temp_directory_path() / L"tolvenar-hélène";
  fs::create_directories(folder);
  const std::string log = narrow((folder / L"moteur.log").wstring());
  EngineLaunch launch{narrow((here() / L"stand-in.exe").wstring()), narrow(folder.wstring()),
                      {{"TOLVENAR_TRAY_TOKEN", std::string(64, 'a')}, {"PORT", "3784"}}, log};
  auto spawned = system.spawn(launch);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<EngineProcess>>(spawned)) << std::get<Failure>(spawned).text;
  EXPECT_EQ(std::get<std::shared_ptr<EngineProcess>>(spawned)->wait(), "exit status 3");
  std::ifstream in(folder / L"moteur.log", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("token=" + std::string(64, 'a') + " port=3784"), std::string::npos) << text;
  EXPECT_NE(text.find("sur la sortie d'erreur"), std::string::npos) << text;

  launch.program = narrow((here() / L"absent.exe").wstring());
  EXPECT_TRUE(std::holds_alternative<Failure>(system.spawn(launch)));
  in.close();
  std::error_code ignored;  // Wine may release the child's copy of the log a moment later
  fs::remove_all(folder, ignored);
}

TEST(Win32, RandomTokensDiffer) {
  HWND none = nullptr;
  WinSystem system(&none);
  unsigned char a[32], b[32];
  ASSERT_FALSE(system.randomBytes(a, sizeof a));
  ASSERT_FALSE(system.randomBytes(b, sizeof b));
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
}

TEST(Win32, ClipboardRoundTrip) {
  HWND owner = CreateWindowExW(0, L"STATIC", L"presse-papiers", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_FALSE(clipboard(owner, "0123456789abcdef0123456789abcdef0123 — é"));
  ASSERT_TRUE(OpenClipboard(owner));
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  ASSERT_TRUE(data);
  const std::wstring text(static_cast<const wchar_t*>(GlobalLock(data)));
  GlobalUnlock(data);
  CloseClipboard();
  EXPECT_EQ(narrow(text), "0123456789abcdef0123456789abcdef0123 — é");

  DestroyWindow(owner);
}

TEST(Win32, TextsWithANulCannotBeConverted) {
  EXPECT_FALSE(w(std::string("a\0b", 3)));
  EXPECT_EQ(narrow(*w("Hélène ’")), "Hélène ’");
}

}  // namespace
}  // namespace tolvenar::connector::win32
