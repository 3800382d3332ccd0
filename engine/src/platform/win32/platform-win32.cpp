#include <windows.h>
#include <bcrypt.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/platform.hpp"
#include "platform/win32/windows-error.hpp"

namespace tolvenar::platform {
namespace {

std::error_code lastError() { return windowsError(::GetLastError()); }

[[noreturn]] void throwLastError(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, lastError());
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) throw std::system_error(lastError(), "MultiByteToWideChar");
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) throw std::system_error(lastError(), "WideCharToMultiByte");
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  bool close() { return ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0; }

 private:
  HANDLE h_;
};

// Writes a new file exclusively and flushes it to the disk; false when it exists already.
// The file inherits the permissions of its folder: under the user's profile, the user's own.
// Writes every byte to the open file, flushes it to the disk and closes it.
void writeAllAndClose(Handle& h, const fs::path& file, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(h.get(), bytes.data() + written, chunk, &done, nullptr)) throwLastError("WriteFile", file);
    written += done;
  }
  if (!::FlushFileBuffers(h.get())) throwLastError("FlushFileBuffers", file);
  if (!h.close()) throwLastError("CloseHandle", file);
}

bool writeNew(const fs::path& file, std::string_view bytes) {
  Handle h(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    throw fs::filesystem_error("CreateFileW", file, windowsError(error));
  }
  writeAllAndClose(h, file, bytes);
  return true;
}

// Antivirus scanners and indexers open new files for a moment; the rename waits for them.
bool heldByAnotherProgram(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
}

fs::path systemFolder() {
  wchar_t buffer[MAX_PATH];
  const UINT size = ::GetSystemDirectoryW(buffer, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) return fs::path(L"C:\\Windows\\System32");
  return fs::path(std::wstring(buffer, size));
}

fs::path windowsFolder() {
  wchar_t buffer[MAX_PATH];
  const UINT size = ::GetWindowsDirectoryW(buffer, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) return fs::path(L"C:\\Windows");
  return fs::path(std::wstring(buffer, size));
}

// cmd.exe reads its command line itself: inside double quotes & | < > ( ) ^ are plain
// text, so the address is quoted and every character that could end the quotes or is
// not part of an address is percent-encoded. A % that starts no escape is encoded too,
// so that cmd finds no %NAME% variable to expand.
std::wstring quotedForCmd(const std::string& url) {
  static constexpr std::string_view allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
  static constexpr char digits[] = "0123456789ABCDEF";
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string safe;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const bool escape = c == '%' && i + 2 < url.size() && hex(url[i + 1]) && hex(url[i + 2]);
    if (escape || allowed.find(c) != std::string_view::npos) {
      safe.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      safe += {'%', digits[byte >> 4], digits[byte & 0xF]};
    }
  }
  return L"\"" + wide(safe) + L"\"";
}

}  // namespace

void initProcess() { ::SetConsoleOutputCP(CP_UTF8); }

std::optional<std::string> getEnv(const std::string& name) {
  const std::wstring key = wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (size < value.size()) {
      value.resize(size);
      return utf8(value);
    }
    value.resize(size);
  }
}

void unsetEnv(const std::string& name) {
  const std::wstring key = wide(name);
  ::SetEnvironmentVariableW(key.c_str(), nullptr);
  // The C runtime keeps its own copy, read by _wgetenv.
  ::_wputenv_s(key.c_str(), L"");
}

fs::path pathFromUtf8(std::string_view text) { return fs::path(wide(text)); }

std::string pathToUtf8(const fs::path& path) { return utf8(path.native()); }

fs::path executableDir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return fs::current_path();
    if (size < buffer.size()) {
      buffer.resize(size);
      return fs::path(buffer).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
}

fs::path homeDir() {
  const auto profile = getEnv("USERPROFILE");
  return profile && !profile->empty() ? pathFromUtf8(*profile) : fs::path();
}

void randomBytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size(), ULONG_MAX));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw std::runtime_error("Source aléatoire du système indisponible.");
    }
    out = out.subspan(chunk);
  }
}

void createPrivateDirectories(const fs::path& folder) {
  if (folder.empty() || fs::is_directory(folder)) return;
  const fs::path parent = folder.parent_path();
  if (parent != folder) createPrivateDirectories(parent);
  if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    throwLastError("CreateDirectoryW", folder);
  }
}

bool createExclusiveFile(const fs::path& file, std::string_view bytes, FileAccess) { return writeNew(file, bytes); }

void appendFile(const fs::path& file, std::string_view bytes) {
  // FILE_APPEND_DATA alone: every write lands at the end, whatever else reads the file.
  HANDLE handle = INVALID_HANDLE_VALUE;
  constexpr int ATTEMPTS = 3;
  for (int attempt = 1;; ++attempt) {
    handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    const DWORD error = ::GetLastError();
    if (attempt == ATTEMPTS || !heldByAnotherProgram(error))
      throw fs::filesystem_error("CreateFileW", file, windowsError(error));
    ::Sleep(100);
  }
  Handle h(handle);
  writeAllAndClose(h, file, bytes);
}

void replaceFile(const fs::path& target, const fs::path& temporary, std::string_view bytes, FileAccess,
                 const ReplaceHooks& hooks) {
  if (!writeNew(temporary, bytes)) {
    throw fs::filesystem_error("CreateFileW", temporary, std::make_error_code(std::errc::file_exists));
  }
  if (hooks.beforeRename) hooks.beforeRename(temporary);
  constexpr int ATTEMPTS = 3;
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    const DWORD error = ::GetLastError();
    if (attempt == ATTEMPTS || !heldByAnotherProgram(error)) {
      throw fs::filesystem_error("MoveFileExW", temporary, target,
                                 windowsError(error));
    }
    ::Sleep(100);
  }
}

std::unique_ptr<FileLock> FileLock::tryAcquire(const fs::path& file) {
  // No sharing at all: while this handle is open, every other open of the file fails. The
  // handle is not inheritable (no security attributes), so no child process keeps it.
  const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_SHARING_VIOLATION) return nullptr;
    throwLastError("CreateFileW", file);
  }
  return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<std::intptr_t>(handle)));
}

FileLock::~FileLock() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

void openInBrowser(const std::string& url) {
  const fs::path cmd = systemFolder() / L"cmd.exe";
  std::wstring line = L"cmd.exe /d /c start \"\" " + quotedForCmd(url);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE,
                       CREATE_NO_WINDOW | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                       &process)) {
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
}

void openFolder(const fs::path& folder) {
  const fs::path explorer = windowsFolder() / L"explorer.exe";
  std::wstring line = L"explorer.exe \"" + folder.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(explorer.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                       &startup, &process)) {
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
}

// ES_SYSTEM_REQUIRED without ES_DISPLAY_REQUIRED: the PC stays on, its screen may still go dark.
// The call answers the previous state, zero when it failed.
SleepControl setSystemSleep(SystemSleep sleep) {
  const EXECUTION_STATE state = sleep == SystemSleep::Prevented ? ES_CONTINUOUS | ES_SYSTEM_REQUIRED : ES_CONTINUOUS;
  return ::SetThreadExecutionState(state) != 0 ? SleepControl::Done : SleepControl::Refused;
}

// The console calls its handlers on a thread of its own; the interrupt is carried over to
// the io_context's thread, where the service state lives.
struct InterruptWatch::Impl {
  struct Target {
    boost::asio::io_context& io;
    std::function<void()> onInterrupt;
    bool active = true;  // read and changed on the io_context's thread only
  };
  std::shared_ptr<Target> target;

  static inline std::mutex mutex;
  static inline std::shared_ptr<Target> current;

  static BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    std::shared_ptr<Target> t;
    {
      std::lock_guard lock(mutex);
      t = current;
    }
    if (!t) return FALSE;
    boost::asio::post(t->io, [t] {
      if (t->active) t->onInterrupt();
    });
    // Windows ends the process as soon as a close handler returns: give the engine the
    // time to finish; its own exit ends this thread.
    if (event == CTRL_CLOSE_EVENT) ::Sleep(10000);
    return TRUE;
  }
};

InterruptWatch::InterruptWatch(boost::asio::io_context& io, std::function<void()> onInterrupt)
    : impl_(std::make_unique<Impl>()) {
  impl_->target = std::make_shared<Impl::Target>(Impl::Target{io, std::move(onInterrupt)});
  {
    std::lock_guard lock(Impl::mutex);
    Impl::current = impl_->target;
  }
  ::SetConsoleCtrlHandler(&Impl::onConsoleEvent, TRUE);
}

InterruptWatch::~InterruptWatch() {
  impl_->target->active = false;
  std::lock_guard lock(Impl::mutex);
  if (Impl::current == impl_->target) {
    Impl::current.reset();
    ::SetConsoleCtrlHandler(&Impl::onConsoleEvent, FALSE);
  }
}

}  // namespace tolvenar::platform
