#include "win32/win32.hpp"

#include <bcrypt.h>
#include <iphlpapi.h>
#include <shellapi.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <vector>

namespace tolvenar::connector::win32 {

namespace {

const wchar_t* const CAPTION = L"Connecteur Tolvenar";
const wchar_t* const RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* const RUN_VALUE = L"TolvenarConnecteur";

class WinEngineProcess : public EngineProcess {
 public:
  WinEngineProcess(HANDLE process, HANDLE log) : process_(process), log_(log) {}
  ~WinEngineProcess() override {
    CloseHandle(process_);
    if (log_) CloseHandle(log_);
  }
  std::optional<std::string> wait() override {
    WaitForSingleObject(process_, INFINITE);
    if (log_) {
      CloseHandle(log_);
      log_ = nullptr;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return systemErrorText(GetLastError());
    if (code != 0) return "exit status " + std::to_string(code);
    return std::nullopt;
  }

 private:
  HANDLE process_;
  HANDLE log_;
};

std::wstring lowerName(std::wstring name) {
  for (auto& c : name) c = static_cast<wchar_t>(towlower(c));
  return name;
}

}  // namespace

std::optional<std::wstring> w(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : L"erreur " + std::to_wstring(code);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return narrow(text);
}

int msg(const std::string& text, unsigned flags) {
  const auto wide = w(text);
  return MessageBoxW(nullptr, wide ? wide->c_str() : nullptr, CAPTION, flags | MB_SETFOREGROUND);
}

void errorMsg(const std::string& text) { msg(text, BOX_ERROR); }

std::optional<Failure> launchFile(const std::string& target, const std::string& parameters) {
  const auto wideTarget = w(target);
  const auto wideParameters = w(parameters);
  const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wideTarget ? wideTarget->c_str() : nullptr,
                                                              wideParameters ? wideParameters->c_str() : L"", nullptr,
                                                              SW_SHOWNORMAL));
  if (result > 32) return std::nullopt;
  return Failure{"Ouverture impossible : " + target + " (" + std::to_string(result) + ")"};
}

Lock mutex() {
  HANDLE handle = CreateMutexW(nullptr, TRUE, L"Local\\TolvenarConnectorSingleton");
  if (!handle) return {};
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(handle);
    return {};
  }
  return {handle, true};
}

void release(const Lock& lock) {
  if (!lock.obtained) return;
  ReleaseMutex(lock.handle);
  CloseHandle(lock.handle);
}

// The registry functions do what reg.exe would, with the same observable value and texts.
std::optional<Failure> autoSet(bool enable, const std::string& installedExe) {
  if (!enable) {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE);
    return std::nullopt;
  }
  const auto command = w("\"" + installedExe + "\" --tray");
  if (!command) return Failure{"Démarrage automatique : chemin invalide"};
  const LSTATUS status =
      RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE, REG_SZ, command->c_str(),
                      static_cast<DWORD>((command->size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return Failure{"Démarrage automatique : " + systemErrorText(static_cast<DWORD>(status))};
  return std::nullopt;
}

std::optional<Failure> clipboard(HWND owner, const std::string& text) {
  const std::wstring units = w(text).value_or(L"");
  const SIZE_T bytes = (units.size() + 1) * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!block) return Failure{"Mémoire presse-papiers indisponible"};
  void* data = GlobalLock(block);
  if (!data) {
    GlobalFree(block);
    return Failure{"Presse-papiers indisponible"};
  }
  std::memcpy(data, units.c_str(), bytes);
  GlobalUnlock(block);
  if (!OpenClipboard(owner)) {
    GlobalFree(block);
    return Failure{"Presse-papiers occupé. Réessaie."};
  }
  EmptyClipboard();
  if (!SetClipboardData(CF_UNICODETEXT, block)) {
    CloseClipboard();
    GlobalFree(block);
    return Failure{"Copie impossible"};
  }
  CloseClipboard();  // the block now belongs to the clipboard
  return std::nullopt;
}

bool WinSystem::tcpConnects(std::uint16_t port, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  bool connected = false;
  socket.async_connect({boost::asio::ip::make_address("127.0.0.1"), port},
                       [&](const boost::system::error_code& ec) { connected = !ec; });
  io.run_for(limit);
  boost::system::error_code ignored;
  socket.close(ignored);
  return connected;
}

// The listener's process from the TCP table, as PowerShell's Get-NetTCPConnection would name it.
std::string WinSystem::portDetails() {
  ULONG size = 0;
  GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  std::vector<unsigned char> buffer(size);
  if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR) return {};
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != 3784) continue;
    std::string name;
    if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, row.dwOwningPid)) {
      wchar_t path[MAX_PATH];
      DWORD length = MAX_PATH;
      if (QueryFullProcessImageNameW(process, 0, path, &length)) {
        std::wstring file = std::filesystem::path(std::wstring(path, length)).stem().wstring();
        name = narrow(file);
      }
      CloseHandle(process);
    }
    if (name.empty()) return {};
    return name + " (PID " + std::to_string(row.dwOwningPid) + ")";
  }
  return {};
}

bool WinSystem::fileExists(const std::string& path) {
  const auto wide = w(path);
  if (!wide) return false;
  const DWORD attributes = GetFileAttributesW(wide->c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::string> WinSystem::createFolders(const std::string& path) {
  const auto wide = w(path);
  if (!wide) return "Chemin invalide : " + path;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*wide), ec);
  if (ec) return systemErrorText(static_cast<DWORD>(ec.value()));
  return std::nullopt;
}

std::optional<std::string> WinSystem::randomBytes(unsigned char* out, std::size_t size) {
  if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return "Source aléatoire du système indisponible.";
  }
  return std::nullopt;
}

std::variant<std::shared_ptr<EngineProcess>, Failure> WinSystem::spawn(const EngineLaunch& launch) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::wstring logPath = w(launch.logFile).value_or(L"");
  HANDLE log = CreateFileW(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return Failure{systemErrorText(GetLastError())};
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);

  // The connector's environment, each appended entry replacing an inherited one of its name.
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : launch.environment) {
    const std::wstring wideName = w(name).value_or(L"");
    std::erase_if(entries, [&](const std::wstring& e) {
      return e.size() > wideName.size() && e[wideName.size()] == L'=' &&
             lowerName(e.substr(0, wideName.size())) == lowerName(wideName);
    });
    entries.push_back(wideName + L"=" + w(value).value_or(L""));
  }
  std::wstring environment;
  for (const auto& e : entries) environment += e + L'\0';
  environment += L'\0';

  std::wstring command = L"\"" + w(launch.program).value_or(L"") + L"\"";
  const std::wstring directory = w(launch.directory).value_or(L"");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = input;
  startup.hStdOutput = log;
  startup.hStdError = log;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(w(launch.program).value_or(L"").c_str(), command.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                                      directory.c_str(), &startup, &info);
  const DWORD error = GetLastError();
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!started) {
    CloseHandle(log);
    return Failure{systemErrorText(error)};
  }
  CloseHandle(info.hThread);
  return std::shared_ptr<EngineProcess>(std::make_shared<WinEngineProcess>(info.hProcess, log));
}

Result<Status> WinSystem::request(const std::string& method, const std::string& path, const std::string& token) {
  return connector::request(method, path, token);
}

void WinSystem::post(unsigned message) {
  if (*window_) PostMessageW(*window_, message, 0, 0);
}

int WinSystem::box(const std::string& text, unsigned flags) { return msg(text, flags); }

void WinSystem::sleep(std::chrono::milliseconds duration) { Sleep(static_cast<DWORD>(duration.count())); }

}  // namespace tolvenar::connector::win32
