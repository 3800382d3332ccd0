// The connector's Windows layer, run under Wine by ./test.sh.

#include "win32/win32.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <iterator>
#include <thread>

namespace tolvenar::connector::win32 {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

fs::path here() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

// Both attempts come from the same thread, so a lock that lets its owner in again would fail this
// test. Releasing the first must make the lock free for a third attempt within the same process.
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

// The number in parentheses is the shell's code, 2 for a file not found. The whole text is
// compared, so any change of wording in launchFile must be made here too.
TEST(Win32, OpeningAMissingFileNamesTheTargetAndTheShellCode) {
  const std::string target = "C:\\introuvable\\rien-ici.txt";
  const auto failure = launchFile(target);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, "Ouverture impossible : " + target + " (2)");
}

TEST(Win32, AutostartIsWrittenAndRemoved) {
  const std::string exe = "C:\\Users\\Hélène\\AppData\\Local\\Tolvenar\\Connecteur\\Connecteur Tolvenar.exe";
  // autoSet returns a failure or nothing, so a false result means success.
  ASSERT_FALSE(autoSet(true, exe));
  wchar_t value[512];
  DWORD size = sizeof value;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"TolvenarConnecteur",
                         RRF_RT_REG_SZ, nullptr, value, &size),
            ERROR_SUCCESS);
  // The quotes keep a path with spaces in one piece when Windows runs the command at logon, and
  // the accent checks the conversion to wide text.
  EXPECT_EQ(narrow(value), "\"" + exe + "\" --tray");
  EXPECT_FALSE(autoSet(false, exe));
  // RegGetValueW takes the size of the buffer in bytes and writes back the size used, so it must
  // be set again before the second read.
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

  // The same launch with a program that does not exist must come back as a Failure, not as a
  // process that ends at once.
  launch.program = narrow((here() / L"absent.exe").wstring());
  EXPECT_TRUE(std::holds_alternative<Failure>(system.spawn(launch)));
  // Windows does not delete a file that this program still holds open in the usual way, so the log
  // is closed before the folder is removed.
  in.close();
  std::error_code ignored;  // Wine may release the child's copy of the log a moment later
  fs::remove_all(folder, ignored);
}

EngineLaunch standIn(const fs::path& folder, const std::string& seconds) {
  return {narrow((here() / L"stand-in.exe").wstring()), narrow(folder.wstring()),
          {{"TOLVENAR_TRAY_TOKEN", std::string(64, 'a')}, {"STAND_IN_SECONDS", seconds}},
          narrow((folder / L"moteur.log").wstring())};
}

// Waits for the process on a thread of its own, left behind when the process never ends, so
// that such a process fails the test instead of holding it.
bool endsWithin(const std::shared_ptr<EngineProcess>& process, std::chrono::seconds limit) {
  // The flag is shared because the detached thread may outlive this call: with a local variable it
  // would later write to a dead stack frame. The process is captured by value for the same reason.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread([process, ended] {
    process->wait();
    ended->store(true);
  }).detach();
  // The steady clock is not moved by a change of the system time, so the limit holds.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The flag is read once more, so an end that comes during the last pause still counts.
  return ended->load();
}

TEST(Win32, EngineEndsWithTheConnectorsLastHandle) {
  // The connector ended from the Task Manager or crashing closes its handles: its engine must
  // not go on holding the port.
  const fs::path folder = fs::temp_directory_path() / L"tolvenar-job";
  fs::create_directories(folder);
  // Declared outside the block so that it outlives the WinSystem: the engine must end because the
  // system object is gone, even while this object is still held.
  std::shared_ptr<EngineProcess> process;
  {
    HWND none = nullptr;
    WinSystem system(&none);
    auto spawned = system.spawn(standIn(folder, "60"));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<EngineProcess>>(spawned)) << std::get<Failure>(spawned).text;
    process = std::get<std::shared_ptr<EngineProcess>>(spawned);
    EXPECT_FALSE(endsWithin(process, std::chrono::seconds(1)));
  }
  EXPECT_TRUE(endsWithin(process, std::chrono::seconds(20)));

  // The quit of an engine that never answered ends it too.
  HWND none = nullptr;
  WinSystem system(&none);
  auto spawned = system.spawn(standIn(folder, "60"));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<EngineProcess>>(spawned));
  auto second = std::get<std::shared_ptr<EngineProcess>>(spawned);
  // Here the WinSystem is still alive, so the end must come from terminate() itself. The limit is
  // again shorter than the sleep.
  second->terminate();
  EXPECT_TRUE(endsWithin(second, std::chrono::seconds(20)));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

TEST(Win32, LogFolderThatCannotBeMadeGivesWindowsOwnText) {
  HWND none = nullptr;
  WinSystem system(&none);
  const fs::path folder = fs::temp_directory_path() / L"tolvenar-dossiers-é";
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
  // The temporary stream is closed at the end of this statement, leaving an ordinary file where
  // the folder should go.
  std::ofstream(folder / L"journaux") << "un fichier à la place du dossier";

  const std::string exists = systemErrorText(ERROR_ALREADY_EXISTS);
  EXPECT_EQ(system.createFolders(narrow((folder / L"journaux").wstring())), exists);
  // The obstacle is now a parent of the wanted folder, and the text must still name the existing
  // file as the cause rather than a missing path.
  EXPECT_EQ(system.createFolders(narrow((folder / L"journaux" / L"sous-dossier").wstring())), exists);

  // Three levels are missing, and one call must make them all. A second call on the finished
  // folder must succeed as well.
  const fs::path nested = folder / L"Tolvenar" / L"Connecteur" / L"journaux";
  EXPECT_EQ(system.createFolders(narrow(nested.wstring())), std::nullopt);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(system.createFolders(narrow(nested.wstring())), std::nullopt);  // already there
  fs::remove_all(folder, ignored);
}

// Opens a listener on a port that the system chooses. Each step runs if the one before it
// succeeded, and any error closes the acceptor, so the caller learns of a failure through
// is_open().
asio::ip::tcp::acceptor listening(asio::io_context& io, const asio::ip::address& address) {
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(address.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
  // Set between open and bind, as it must be. The socket then takes no IPv4 connections, so the
  // IPv6 round really depends on finding an IPv6 listener.
  if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  // Port 0 asks the system for a free port; the test reads the real number from local_endpoint().
  if (!ec) acceptor.bind({address, 0}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) acceptor.close(ec);
  return acceptor;
}

TEST(Win32, PortOwnerIsFoundOnIPv4AndIPv6) {
  asio::io_context io;
  // Wine tells no socket's owner (PID 0): it reads as a process that cannot be opened.
  const std::string us = "connector_win32_tests (PID " + std::to_string(GetCurrentProcessId()) + ")";
  const std::string unknown = "processus système (PID 0)";
  for (const auto& address : {asio::ip::address(asio::ip::address_v4::loopback()),
                              asio::ip::address(asio::ip::address_v6::loopback())}) {
    auto acceptor = listening(io, address);
    // A failure is accepted for IPv6, which a machine may lack, but IPv4 loopback must work.
    if (!acceptor.is_open()) {
      EXPECT_TRUE(address.is_v6()) << address.to_string();
      continue;  // no IPv6 on this machine
    }
    const std::uint16_t port = acceptor.local_endpoint().port();
    const std::string owner = listenerOf(port);
    EXPECT_TRUE(owner == us || owner == unknown) << address.to_string() << " : " << owner;
    // With the listener closed, the same port must give an empty text, which is how listenerOf
    // says that nobody listens.
    acceptor.close();
    EXPECT_EQ(listenerOf(port), "") << address.to_string();
  }
}

// The empty text is handled apart because MultiByteToWideChar returns 0 for it, the same as for an
// error. MB_ERR_INVALID_CHARS makes bad bytes fail instead of being replaced, and without an
// output buffer the call just counts.
bool validUtf8(const std::string& text) {
  return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                             nullptr, 0) > 0;
}

TEST(Win32, SystemTextsAreUtf8) {
  // In French, WSAECONNREFUSED reads "Aucune connexion n’a pu être établie…": accents that
  // come out garbled when a text in the ANSI code page is read as UTF-8.
  const std::string refused = boost::system::error_code(WSAECONNREFUSED, boost::system::system_category()).message();
  const std::string exists = systemErrorText(ERROR_ALREADY_EXISTS);
  // The request is expected to fail, so that the connector's own failure text can be checked
  // beside the two texts of the system.
  const auto answer = request("GET", "/tray/status", std::string(64, 'a'), {1, std::chrono::milliseconds(2500)});
  ASSERT_TRUE(std::holds_alternative<Failure>(answer));
  const std::string unreachable = std::get<Failure>(answer).text;
  for (const auto& text : {refused, exists, unreachable}) EXPECT_TRUE(validUtf8(text)) << text;
  // The run in French (see the CMake file) makes sure the texts do carry accents.
  if (std::getenv("TOLVENAR_EXPECT_FRENCH")) {
    // Checked first, so that a run without French set up stops here instead of blaming the texts
    // for having no accents.
    ASSERT_EQ(PRIMARYLANGID(GetUserDefaultUILanguage()), LANG_FRENCH);
    EXPECT_NE(refused.find("é"), std::string::npos) << refused;
    EXPECT_NE(unreachable.find("é"), std::string::npos) << unreachable;
  }
}

TEST(Win32, IconThatCannotBeAddedIsReportedInABoxThatStays) {
  // What autostart meets when the notification area never comes: the box must be seen,
  // not swallowed by the end of the message loop. Run with a display by the tray smoke test.
  if (HWND probe = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr)) {
    // The probe just shows that windows can be created; without a desktop the test is skipped,
    // since no box could appear.
    DestroyWindow(probe);
  } else {
    GTEST_SKIP() << "aucun bureau Wine pour des fenêtres ici";
  }
  std::wstring text;
  // The box holds up tray() until someone answers it, so another thread must already be looking
  // for it when tray() is called. It gives up after 60 seconds.
  std::thread answerer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // "#32770" is the window class of Windows dialogs, message boxes included; the title tells
      // this one apart.
      if (HWND box = FindWindowW(L"#32770", L"Connecteur Tolvenar")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // still there a moment later
        // A box that vanished within the 300 ms does not count: the search goes on, the text stays
        // empty and the last check fails.
        if (!IsWindow(box)) continue;
        wchar_t buffer[512] = {};
        GetDlgItemTextW(box, 0xFFFF, buffer, 512);
        text = buffer;
        // Posted rather than sent, so this thread does not wait for the box to handle it. OK
        // closes the box and lets tray() go on.
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  int attempts = 0;
  // Two retries, 50 ms apart, with an adding function that always refuses: 1 first try + 2 retries
  // = 3 attempts.
  TrayOptions options{2, std::chrono::milliseconds(50), [&] {
                        ++attempts;
                        return false;
                      }};
  const auto failure = tray(false, options);
  // The join comes before the text is read: the other thread writes it without a lock.
  answerer.join();
  // The user has been told in the box, so tray() must not report the same trouble again as a
  // failure.
  EXPECT_FALSE(failure) << failure->text;
  EXPECT_EQ(attempts, 3);  // the first one, then one per pause
  EXPECT_EQ(narrow(text),
            "Impossible d'afficher l'icône Tolvenar dans la zone de notification Windows. Redémarre l'Explorateur "
            "Windows puis relance le connecteur.");
}

// A false result means no error. The two draws of 32 bytes could match by chance once in 2^256.
// The strings are built with their length, so a zero byte does not cut the comparison short.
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
  // The data belongs to the clipboard, so the text is copied out before the clipboard is closed.
  const std::wstring text(static_cast<const wchar_t*>(GlobalLock(data)));
  GlobalUnlock(data);
  CloseClipboard();
  EXPECT_EQ(narrow(text), "0123456789abcdef0123456789abcdef0123 — é");

  DestroyWindow(owner);
}

TEST(Win32, TextsWithANulCannotBeConverted) {
  // The length of 3 is given because a string built from the literal alone would stop at the NUL
  // and hold just "a".
  EXPECT_FALSE(w(std::string("a\0b", 3)));
  EXPECT_EQ(narrow(*w("Hélène ’")), "Hélène ’");
}

}  // namespace
}  // namespace tolvenar::connector::win32
