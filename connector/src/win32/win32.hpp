#pragma once

// The connector's Windows layer: thin wrappers over the Windows API, in UTF-8 at their edges.

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/notices.hpp"
#include "core/supervisor.hpp"

namespace tolvenar::connector::win32 {

// A text as UTF-16 for Windows calls; one holding a NUL cannot be converted (nullopt).
std::optional<std::wstring> w(const std::string& text);
std::string narrow(const std::wstring& text);
std::string systemErrorText(DWORD code);

int msg(const std::string& text, unsigned flags);
void errorMsg(const std::string& text);

// ShellExecuteW "open"; "Ouverture impossible : %s (%d)" when the shell refuses.
std::optional<Failure> launchFile(const std::string& target, const std::string& parameters = "");

struct Lock {
  HANDLE handle = nullptr;
  bool obtained = false;
};
Lock mutex();
void release(const Lock& lock);

// Writes or removes TolvenarConnecteur under HKCU\...\Run; removing never fails.
std::optional<Failure> autoSet(bool enable, const std::string& installedExe);

// Hands the text to the clipboard with `owner` as its owner.
std::optional<Failure> clipboard(HWND owner, const std::string& text);

// "name (PID n)" of the process listening on the port (IPv4 or IPv6), "processus système"
// standing for a name Windows does not give; empty when nothing listens.
std::string listenerOf(std::uint16_t port);

// The System of the supervisor, on Windows; messages go to `window`.
class WinSystem : public System {
 public:
  explicit WinSystem(HWND* window) : window_(window) {}
  ~WinSystem() override;
  WinSystem(const WinSystem&) = delete;
  WinSystem& operator=(const WinSystem&) = delete;
  bool tcpConnects(std::uint16_t port, std::chrono::milliseconds limit) override;
  std::string portDetails() override;
  bool fileExists(const std::string& path) override;
  std::optional<std::string> createFolders(const std::string& path) override;
  std::optional<std::string> randomBytes(unsigned char* out, std::size_t size) override;
  std::variant<std::shared_ptr<EngineProcess>, Failure> spawn(const EngineLaunch& launch) override;
  Result<Status> request(const std::string& method, const std::string& path, const std::string& token) override;
  void post(unsigned message) override;
  int box(const std::string& text, unsigned flags) override;
  void sleep(std::chrono::milliseconds duration) override;

 private:
  HANDLE engineJob();

  HWND* window_;
  HANDLE job_ = nullptr;
};

// The icon's balloons for the engine's finished work: each reading of /tray/status is compared
// with the one before (core/notices) and a notice is shown through `notify`, which stands for
// Shell_NotifyIconW so that a test can read what the tray asked for.
class NoticeWatcher {
 public:
  using Notify = std::function<bool(DWORD message, NOTIFYICONDATAW& data)>;

  NoticeWatcher(NOTIFYICONDATAW& icon, Notify notify, TrayEndpoint endpoint);
  // One reading; a failed one changes nothing, so that nothing is told twice nor lost to it.
  void poll(const std::string& token);

 private:
  NOTIFYICONDATAW& icon_;
  Notify notify_;
  TrayEndpoint endpoint_;
  std::optional<Status> previous_;  // none before the first reading
};

// Shell_NotifyIconW itself.
bool shellNotify(DWORD message, NOTIFYICONDATAW& data);

// The notice as a balloon of the icon: NIF_INFO, its title and text, a warning icon for a stop.
bool showNotice(NOTIFYICONDATAW& icon, const Notice& notice, const NoticeWatcher::Notify& notify);

struct TrayOptions {
  // The notification area of a session being opened (autostart at logon) appears within
  // seconds: adding the icon is tried again this many times before giving up.
  int iconAttempts = 60;
  std::chrono::milliseconds iconPause{1000};
  std::function<bool()> addIcon;  // Shell_NotifyIconW when empty
};

// Asks the connector running in this session to quit as its menu would, without its question;
// false when none runs.
bool askRunningToQuit();

// Tray mode: the hidden window, the icon, the menu and the message loop.
std::optional<Failure> tray(bool open, const TrayOptions& options = {});

}  // namespace tolvenar::connector::win32
