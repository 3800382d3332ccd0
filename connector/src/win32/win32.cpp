/*
 * Gives the rest of the connector its Windows services: text conversion, message boxes, the
 * single-instance lock, automatic start, the clipboard, and the system layer WinSystem used by the
 * engine's supervisor. Text is UTF-8 outside and UTF-16 at each system call, with w() and narrow()
 * as the crossing points. WinSystem::spawn prepares the log, the environment and the job, then
 * hands the process and log handles to a WinEngineProcess, which owns them from then on. Failures
 * mostly come back as values carrying the system's own text, built by systemErrorText().
 */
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

// Owns both handles. wait() closes only the log and leaves the process handle to the destructor,
// so terminate() still has a valid handle while another thread waits.
class WinEngineProcess : public EngineProcess {
 public:
  WinEngineProcess(HANDLE process, HANDLE log) : process_(process), log_(log) {}
  ~WinEngineProcess() override {
    CloseHandle(process_);
    if (log_) CloseHandle(log_);
  }
  void terminate() override { TerminateProcess(process_, 1); }
  std::optional<std::string> wait() override {
    WaitForSingleObject(process_, INFINITE);
    if (log_) {
      CloseHandle(log_);
      // Cleared so that the destructor, or a second wait(), does not close the handle again.
      log_ = nullptr;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return systemErrorText(GetLastError());
    // After terminate() this gives "exit status 1". The code is unsigned, so an access violation
    // (0xC0000005) reads "exit status 3221225477".
    if (code != 0) return "exit status " + std::to_string(code);
    return std::nullopt;
  }

 private:
  HANDLE process_;
  HANDLE log_;
};

// The owner of a listening socket. Windows lets no user open the processes of the system
// itself (PID 4 holds the kernel's listeners), which then have no name to give.
std::string listenerText(DWORD pid) {
  std::string name;
  if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
    wchar_t path[MAX_PATH];
    DWORD length = MAX_PATH;
    if (QueryFullProcessImageNameW(process, 0, path, &length)) {
      // The stem drops folder and extension: C:\Tools\node.exe under PID 812 becomes "node (PID
      // 812)".
      name = narrow(std::filesystem::path(std::wstring(path, length)).stem().wstring());
    }
    CloseHandle(process);
  }
  if (name.empty()) name = "processus système";
  return name + " (PID " + std::to_string(pid) + ")";
}

// One of the listener tables (IPv4 or IPv6); the table may grow between the two calls.
std::vector<unsigned char> listenerTable(ULONG family) {
  std::vector<unsigned char> buffer;
  // The first pass has no buffer and only learns the size, the second fills the table, and the
  // third serves if it grew in between. Still too small after that, the result is empty, like any
  // other error.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    const DWORD result =
        GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (result == NO_ERROR && !buffer.empty()) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER && result != NO_ERROR) return {};
    buffer.assign(size, 0);
  }
  return {};
}

// Each missing level made with CreateDirectoryW, so that a failure carries Windows' own code.
std::optional<DWORD> makeFolders(const std::filesystem::path& folder, int depth = 0) {
  // Tries the deepest level first and climbs only when a parent is missing. For C:\a\b\c with only
  // C:\a present, c fails, the recursive call makes b, then c is tried again.
  if (CreateDirectoryW(folder.c_str(), nullptr)) return std::nullopt;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    // The same error is reported when a file has that name, so only a real folder counts as
    // success.
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    return error;
  }
  const auto parent = folder.parent_path();
  // The recursion stops at a path without a parent, at a root that is its own parent, or past 64
  // levels, and returns the original error.
  if (error != ERROR_PATH_NOT_FOUND || parent.empty() || parent == folder || depth > 64) return error;
  if (auto failure = makeFolders(parent, depth + 1)) return failure;
  // A folder made by someone else since the first attempt is as good as ours.
  if (CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return std::nullopt;
  return GetLastError();
}

std::wstring lowerName(std::wstring name) {
  for (auto& c : name) c = static_cast<wchar_t>(towlower(c));
  return name;
}

}  // namespace

// Text with an embedded zero is refused, since callers pass c_str() and Windows would silently see
// only its beginning. Empty text returns early because the conversion rejects a zero length. The
// first call counts units, the second writes them: "clé" is 4 bytes and becomes 3 units.
std::optional<std::wstring> w(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The inverse of w(), with the same two calls. Lengths are explicit, so no terminating zero is
// counted in the result.
std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and writes its address through the cast
  // pointer, hence the LocalFree below. IGNORE_INSERTS leaves marks such as %1 alone, as there are
  // no arguments to fill them.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // A code without a system message still gives a readable text, for example "erreur 12345".
  std::wstring text = n && buffer ? std::wstring(buffer, n) : L"erreur " + std::to_wstring(code);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return narrow(text);
}

// Blocks until the user answers and returns the button chosen. The box runs its own message loop,
// so this thread's windows keep receiving messages meanwhile.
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
  // ShellExecuteW returns a number rather than a real handle: above 32 is success, and 2, for
  // instance, means file not found.
  if (result > 32) return std::nullopt;
  return Failure{"Ouverture impossible : " + target + " (" + std::to_string(result) + ")"};
}

Lock mutex() {
  // "Local\" limits the name to the logon session, so each session may run its own connector.
  HANDLE handle = CreateMutexW(nullptr, TRUE, L"Local\\TolvenarConnectorSingleton");
  if (!handle) return {};
  // An existing mutex still yields a valid handle, which must be closed, or this process would
  // keep the name alive. GetLastError() has to be read before any other call.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(handle);
    return {};
  }
  return {handle, true};
}

void release(const Lock& lock) {
  if (!lock.obtained) return;
  // Must run on the thread that called mutex(), since a mutex belongs to a thread. Closing the
  // handle then frees the name for the next start.
  ReleaseMutex(lock.handle);
  CloseHandle(lock.handle);
}

// The registry functions do what reg.exe would, with the same observable value and texts.
std::optional<Failure> autoSet(bool enable, const std::string& installedExe) {
  if (!enable) {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE);
    return std::nullopt;
  }
  // The quotes keep a path with spaces in one piece: "C:\Program Files\x.exe" --tray.
  const auto command = w("\"" + installedExe + "\" --tray");
  if (!command) return Failure{"Démarrage automatique : chemin invalide"};
  // The size is in bytes and includes the terminating zero, as REG_SZ requires.
  const LSTATUS status =
      RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE, REG_SZ, command->c_str(),
                      static_cast<DWORD>((command->size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return Failure{"Démarrage automatique : " + systemErrorText(static_cast<DWORD>(status))};
  return std::nullopt;
}

std::optional<Failure> clipboard(HWND owner, const std::string& text) {
  const std::wstring units = w(text).value_or(L"");
  const SIZE_T bytes = (units.size() + 1) * sizeof(wchar_t);
  // The clipboard requires a movable block. It stays ours until SetClipboardData succeeds, so each
  // failure before that frees it, and nothing may free it afterwards.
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
  // Also makes `owner` the clipboard's owner, which SetClipboardData depends on.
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
  // Returns as soon as the connection succeeds or is refused, and at the limit otherwise. In that
  // last case the handler has not run and `connected` is still false.
  io.run_for(limit);
  boost::system::error_code ignored;
  socket.close(ignored);
  return connected;
}

std::string listenerOf(std::uint16_t port) {
  // The tables hold ports in network byte order in their low 16 bits, so the wanted port is
  // swapped once instead of each row: 3784 (0x0EC8) is compared as 0xC80E.
  const u_short wanted = htons(port);
  const auto v4 = listenerTable(AF_INET);
  if (!v4.empty()) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      if (static_cast<u_short>(table->table[i].dwLocalPort) == wanted) return listenerText(table->table[i].dwOwningPid);
    }
  }
  // Reached when no IPv4 row matched; a program may listen on IPv6 alone. With no match there
  // either, the result is an empty string.
  const auto v6 = listenerTable(AF_INET6);
  if (!v6.empty()) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      if (static_cast<u_short>(table->table[i].dwLocalPort) == wanted) return listenerText(table->table[i].dwOwningPid);
    }
  }
  return {};
}

WinSystem::~WinSystem() {
  // Closing the last handle of the job ends an engine still in it.
  if (job_) CloseHandle(job_);
}

std::string WinSystem::portDetails() { return listenerOf(Supervisor::PORT); }

bool WinSystem::fileExists(const std::string& path) {
  const auto wide = w(path);
  if (!wide) return false;
  const DWORD attributes = GetFileAttributesW(wide->c_str());
  // A folder of that name does not count as a file.
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::string> WinSystem::createFolders(const std::string& path) {
  const auto wide = w(path);
  if (!wide) return "Chemin invalide : " + path;
  if (const auto error = makeFolders(std::filesystem::path(*wide))) return systemErrorText(*error);
  return std::nullopt;
}

std::optional<std::string> WinSystem::randomBytes(unsigned char* out, std::size_t size) {
  if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return "Source aléatoire du système indisponible.";
  }
  return std::nullopt;
}

// The engine lives in a job that ends it when the connector's last handle to the job closes,
// however the connector ends (Task Manager, crash): otherwise it would keep port 3784 with a
// token nobody knows. The engine's own children (the browser, Chrome) leave the job: they
// are not ours to end.
HANDLE WinSystem::engineJob() {
  if (job_) return job_;
  // No security attributes, so the handle is not inheritable. spawn() passes inheritable handles
  // to the engine, and an engine holding its own job open would survive the connector.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  // Kept only once the limits are set; after a failure the next spawn() tries again from the
  // start.
  job_ = job;
  return job_;
}

std::variant<std::shared_ptr<EngineProcess>, Failure> WinSystem::spawn(const EngineLaunch& launch) {
  // Lets the engine inherit the log and the input, which it needs as its standard handles.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::wstring logPath = w(launch.logFile).value_or(L"");
  // CREATE_ALWAYS empties the log at each launch; the sharing flags let others read it while the
  // engine writes.
  HANDLE log = CreateFileW(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return Failure{systemErrorText(GetLastError())};
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);

  // The connector's environment, each appended entry replacing an inherited one of its name.
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of zero-terminated strings closed by an empty one.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : launch.environment) {
    const std::wstring wideName = w(name).value_or(L"");
    // Names compare without case, as Windows treats them, so PATH replaces Path. Requiring "="
    // right after the name keeps TEMP from removing TEMPLATE.
    std::erase_if(entries, [&](const std::wstring& e) {
      return e.size() > wideName.size() && e[wideName.size()] == L'=' &&
             lowerName(e.substr(0, wideName.size())) == lowerName(wideName);
    });
    entries.push_back(wideName + L"=" + w(value).value_or(L""));
  }
  std::wstring environment;
  for (const auto& e : entries) environment += e + L'\0';
  // The second zero in a row marks the end of the block.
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
  // The command goes through data() because CreateProcessW may write into that buffer.
  const BOOL started = CreateProcessW(w(launch.program).value_or(L"").c_str(), command.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED,
                                      environment.data(), directory.c_str(), &startup, &info);
  // Read before the CloseHandle calls, which could overwrite it.
  const DWORD error = GetLastError();
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!started) {
    CloseHandle(log);
    return Failure{systemErrorText(error)};
  }
  // In the job before it runs a single instruction, so that it cannot outlive the connector.
  // Should that fail, an engine that may outlive us is still better than none.
  if (HANDLE job = engineJob()) AssignProcessToJobObject(job, info.hProcess);
  ResumeThread(info.hThread);
  // Closing this handle does not stop the thread; the process and log handles pass to the object
  // returned below.
  CloseHandle(info.hThread);
  return std::shared_ptr<EngineProcess>(std::make_shared<WinEngineProcess>(info.hProcess, log));
}

Result<Status> WinSystem::request(const std::string& method, const std::string& path, const std::string& token) {
  // The qualification reaches the free function; an unqualified name would find this method and
  // call itself without end.
  return connector::request(method, path, token);
}

void WinSystem::post(unsigned message) {
  // Reads the window through the pointer at each call, and drops the message while there is none.
  // PostMessageW does not wait for the window, so other threads may call this.
  if (*window_) PostMessageW(*window_, message, 0, 0);
}

int WinSystem::box(const std::string& text, unsigned flags) { return msg(text, flags); }

void WinSystem::sleep(std::chrono::milliseconds duration) { Sleep(static_cast<DWORD>(duration.count())); }

}  // namespace tolvenar::connector::win32
