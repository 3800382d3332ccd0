// The platform layer against the real system: on Windows it runs under Wine, where every
// text crosses the UTF-8 ⇄ UTF-16 boundary.

#include "platform/platform.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "config/workspace.hpp"
#include "util/json-file.hpp"

namespace tolvenar {
namespace {

using namespace std::chrono_literals;

// Sets or removes a variable through the system's own API, not the one under test.
void setSystemEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  const fs::path n = platform::pathFromUtf8(name);
  if (value) {
    const fs::path v = platform::pathFromUtf8(*value);
    ::SetEnvironmentVariableW(n.c_str(), v.c_str());
  } else {
    ::SetEnvironmentVariableW(n.c_str(), nullptr);
  }
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

// Restores the variables a test changes.
class SavedEnv {
 public:
  explicit SavedEnv(std::initializer_list<std::string> names) {
    for (const auto& name : names) saved_.emplace_back(name, platform::getEnv(name));
  }
  ~SavedEnv() {
    for (const auto& [name, value] : saved_) setSystemEnv(name, value);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("tolvenar-platform-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr const char* ACCENTED = "Hélène Dupré ’s 🧾";

TEST(PlatformEnv, ReadsAndRemovesValuesWithAccents) {
  SavedEnv saved({"TOLVENAR_ESSAI", "TOLVENAR_ESSAI_VIDE"});
  setSystemEnv("TOLVENAR_ESSAI", std::string(ACCENTED));
  setSystemEnv("TOLVENAR_ESSAI_VIDE", std::string());
  EXPECT_EQ(platform::getEnv("TOLVENAR_ESSAI"), std::optional<std::string>(ACCENTED));
  // Set but empty is not absent: an empty AMBRELOT_DATA_DIR must be seen as such.
  EXPECT_EQ(platform::getEnv("TOLVENAR_ESSAI_VIDE"), std::optional<std::string>(""));
  platform::unsetEnv("TOLVENAR_ESSAI");
  EXPECT_EQ(platform::getEnv("TOLVENAR_ESSAI"), std::nullopt);
  EXPECT_EQ(platform::getEnv("TOLVENAR_JAMAIS_DEFINIE"), std::nullopt);
}

TEST(PlatformPaths, Utf8RoundTripKeepsEveryCharacter) {
  const fs::path path = platform::pathFromUtf8(std::string("dossier/") + ACCENTED);
  EXPECT_EQ(platform::pathToUtf8(path.filename()), ACCENTED);
  EXPECT_EQ(platform::pathToUtf8(platform::pathFromUtf8("")), "");
}

TEST(PlatformPaths, ExecutableDirHoldsTheRunningProgram) {
  const fs::path dir = platform::executableDir();
  EXPECT_TRUE(dir.is_absolute()) << platform::pathToUtf8(dir);
  bool found = false;
  for (const auto& entry : fs::directory_iterator(dir)) {
    found = found || entry.path().stem() == "engine_tests";
  }
  EXPECT_TRUE(found) << platform::pathToUtf8(dir);
}

// A user named Hélène: the per-user workspace lies under a folder with accents.
TEST(PlatformWorkspace, PerUserWorkspaceUnderAFolderWithAccents) {
  TempFolder temp;
  SavedEnv saved({"AMBRELOT_DATA_DIR", "LOCALAPPDATA"});
  const std::string local = platform::pathToUtf8(temp.path() / platform::pathFromUtf8("Hélène") / "AppData" / "Local");
  setSystemEnv("AMBRELOT_DATA_DIR", std::nullopt);
  setSystemEnv("LOCALAPPDATA", local);

  const Workspace ws = Workspace::fromEnvironment();
  ws.open();
  EXPECT_TRUE(fs::is_directory(ws.ROUTES));
  EXPECT_EQ(platform::pathToUtf8(ws.ROOT),
            platform::pathToUtf8(platform::pathFromUtf8(local) / "Ambrelot" / "workspace"));

  const Json value = {{"magasin", "Café ’s Hélène"}};
  const fs::path file = ws.ROUTES / platform::pathFromUtf8("été") / "route.json";
  atomicJson(file, value);
  atomicJson(file, value);  // replacing an existing file too
  EXPECT_EQ(readJson(file, nullptr), value);
  EXPECT_EQ(slurp(file), "{\n  \"magasin\": \"Café ’s Hélène\"\n}");

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(temp.path())) names.push_back(platform::pathToUtf8(entry.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"Hélène"});
}

TEST(PlatformFiles, ExclusiveFileIsCreatedOnceAndNeverOverwritten) {
  TempFolder temp;
  const fs::path file = temp.path() / platform::pathFromUtf8("clé.key");
  EXPECT_TRUE(platform::createExclusiveFile(file, "premier", platform::FileAccess::OwnerOnly));
  EXPECT_FALSE(platform::createExclusiveFile(file, "second", platform::FileAccess::OwnerOnly));
  EXPECT_EQ(slurp(file), "premier");
  EXPECT_THROW(platform::createExclusiveFile(temp.path() / "absent" / "f", "x", platform::FileAccess::Normal),
               fs::filesystem_error);
}

TEST(PlatformFiles, PrivateDirectoriesAreCreatedWithTheirParents) {
  TempFolder temp;
  const fs::path deep = temp.path() / platform::pathFromUtf8("Ambrelot/profil Hélène/cache");
  platform::createPrivateDirectories(deep);
  platform::createPrivateDirectories(deep);  // already there: nothing to do
  EXPECT_TRUE(fs::is_directory(deep));
  const fs::path file = temp.path() / "fichier";
  std::ofstream(file) << "x";
  EXPECT_THROW(platform::createPrivateDirectories(file / "dessous"), fs::filesystem_error);
}

TEST(PlatformFiles, FileLockIsHeldUntilReleased) {
  TempFolder temp;
  const fs::path file = temp.path() / platform::pathFromUtf8("Hélène.lock");
  auto held = platform::FileLock::tryAcquire(file);
  ASSERT_TRUE(held);
  EXPECT_FALSE(platform::FileLock::tryAcquire(file));
  held.reset();
  EXPECT_TRUE(platform::FileLock::tryAcquire(file));
  EXPECT_THROW(platform::FileLock::tryAcquire(temp.path() / "absent" / "f.lock"), fs::filesystem_error);
}

TEST(PlatformRandom, BytesAreFreshAtEachCall) {
  std::array<unsigned char, 32> a{}, b{};
  platform::randomBytes(a);
  platform::randomBytes(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<unsigned char, 32>{}));
}

#ifdef _WIN32
// Antivirus scanners open new files for a moment; the replacement waits for them briefly.
TEST(PlatformFiles, ReplaceWaitsForAProgramHoldingTheTargetBriefly) {
  TempFolder temp;
  const fs::path target = temp.path() / "file.json";
  std::ofstream(target, std::ios::binary) << "ancien";
  HANDLE held = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread release([held] {
    std::this_thread::sleep_for(120ms);
    ::CloseHandle(held);
  });
  EXPECT_NO_THROW(platform::replaceFile(target, temp.path() / "file.json.1.tmp", "nouveau"));
  release.join();
  EXPECT_EQ(slurp(target), "nouveau");
}

// scripts/test-windows points Wine's browser at a script that records each address in
// this file; elsewhere a real browser would open, so the test needs it.
TEST(PlatformBrowser, AddressReachesTheBrowserWholeAndRunsNothing) {
  const auto log = platform::getEnv("TOLVENAR_TEST_BROWSER_LOG");
  if (!log || log->empty()) GTEST_SKIP() << "TOLVENAR_TEST_BROWSER_LOG absent : pas de navigateur enregistreur";
  TempFolder temp;
  std::array<unsigned char, 8> id{};
  platform::randomBytes(id);
  std::string tag;
  for (const unsigned char b : id) tag += std::to_string(b);
  // Unquoted, cmd.exe would run each "&md,..." as a command in its working folder.
  // Nor may it expand %NAME% variables; escapes already in the address stay as they are.
  const std::string url = "http://127.0.0.1:9/?id=" + tag + "&md,injecte&q=\"&md,injecte2 x^y%PATH%&e=%C3%A9";
  const std::string expected =
      "http://127.0.0.1:9/?id=" + tag + "&md,injecte&q=%22&md,injecte2%20x%5Ey%25PATH%25&e=%C3%A9";
  const fs::path previous = fs::current_path();
  fs::current_path(temp.path());
  platform::openInBrowser(url);
  fs::current_path(previous);

  std::string recorded;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (recorded.find(tag) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    std::ifstream in(platform::pathFromUtf8(*log));
    for (std::string line; std::getline(in, line);) {
      if (line.find(tag) != std::string::npos) recorded = line;
    }
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(recorded, expected);
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(PlatformFiles, ReplaceGivesUpWhenTheTargetStaysHeld) {
  TempFolder temp;
  const fs::path target = temp.path() / "file.json";
  std::ofstream(target, std::ios::binary) << "ancien";
  HANDLE held = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_THROW(platform::replaceFile(target, temp.path() / "file.json.1.tmp", "nouveau"), fs::filesystem_error);
  ::CloseHandle(held);
  EXPECT_EQ(slurp(target), "ancien");
}

// Read back through the system's own call, which answers the state it replaces: the PC is
// held on (not its screen) after the hold, and nothing is held after the release, each time.
TEST(PlatformSleep, HoldKeepsTheSystemNotTheScreenOnAndReleaseDropsIt) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(platform::setSystemSleep(platform::SystemSleep::Prevented), platform::SleepControl::Done);
    EXPECT_EQ(::SetThreadExecutionState(ES_CONTINUOUS), static_cast<EXECUTION_STATE>(ES_CONTINUOUS | ES_SYSTEM_REQUIRED));
    ASSERT_EQ(platform::setSystemSleep(platform::SystemSleep::Prevented), platform::SleepControl::Done);
    ASSERT_EQ(platform::setSystemSleep(platform::SystemSleep::Allowed), platform::SleepControl::Done);
    EXPECT_EQ(::SetThreadExecutionState(ES_CONTINUOUS), static_cast<EXECUTION_STATE>(ES_CONTINUOUS));
  }
}
#endif

}  // namespace
}  // namespace tolvenar
