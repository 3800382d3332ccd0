#include "win32/installer-win32.hpp"

#include <bcrypt.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <filesystem>

#include "core/unpack.hpp"
#include "win32/disk.hpp"
#include "win32/removal.hpp"

namespace tolvenar::connector::win32 {

namespace {

// Used both to save the shortcut and to delete it; after a change, removeShortcut would no longer
// find those made under the old name.
const std::string SHORTCUT_NAME = "Connecteur Tolvenar.lnk";
// Under the current user's registry, so writing it needs no administrator rights.
// registerUninstall and unregisterUninstall must agree on it.
const wchar_t* const UNINSTALL_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TolvenarConnecteur";

// Asks the shell rather than building the path, as the desktop may have been moved. The buffer has
// to be freed whether or not the call succeeded.
std::optional<std::string> desktopFolder() {
  PWSTR desktop = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &desktop);
  std::optional<std::string> folder;
  if (SUCCEEDED(result)) folder = narrow(desktop);
  CoTaskMemFree(desktop);
  return folder;
}

// Kilobytes under a folder, as the list of installed programs shows them.
DWORD folderKilobytes(const std::string& folder) {
  std::uintmax_t bytes = 0;
  std::error_code error;
  // An error while walking ends the loop, and the sum so far is returned: the figure is for
  // display, so an incomplete one does not stop the installation.
  for (auto it = std::filesystem::recursive_directory_iterator(filePath(folder), error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) bytes += it->file_size(ignored);
  }
  // Rounds down, 1536 bytes giving 1, and is capped at what a DWORD can hold.
  return static_cast<DWORD>(std::min<std::uintmax_t>(bytes / 1024, 0xFFFFFFFFu));
}

// Text that `w` cannot convert becomes an empty string, so callers get no separate error for it.
std::wstring wide(const std::string& text) { return w(text).value_or(L""); }

// Errors that often pass once another program lets go of the file. The answer goes into FileError,
// so the caller can tell them from lasting ones; access denied may be either.
bool transientError(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
}

std::string shortcutFailure(HRESULT result) {
  return "Raccourci Bureau : " + systemErrorText(static_cast<DWORD>(result));
}

// Releases a COM interface at the end of its scope.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** put() { return &p; }
  T* operator->() const { return p; }
};

// Fills `bytes` with the whole file, up to 1 GiB; on failure its content is not to be used. That
// limit also keeps the length within the DWORD that copyExe passes to WriteFile.
std::optional<Failure> readWhole(const std::wstring& path, std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Failure{systemErrorText(GetLastError())};
  LARGE_INTEGER size{};
  std::optional<Failure> failure;
  if (!GetFileSizeEx(file, &size) || size.QuadPart > (1LL << 30)) {
    failure = Failure{systemErrorText(GetLastError() ? GetLastError() : ERROR_FILE_TOO_LARGE)};
  } else {
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    while (!failure && done < bytes.size()) {
      DWORD read = 0;
      const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 24));
      // A read of zero bytes before the expected size means the file ended early; without this
      // test the loop would not finish.
      if (!ReadFile(file, bytes.data() + done, wanted, &read, nullptr) || read == 0) {
        failure = Failure{systemErrorText(GetLastError() ? GetLastError() : ERROR_HANDLE_EOF)};
      }
      done += read;
    }
  }
  CloseHandle(file);
  return failure;
}

class WinInstall : public InstallSystem {
 public:
  // Covers the ways out on which release was not called.
  ~WinInstall() override {
    if (lock_.obtained || lock_.handle) win32::release(lock_);
  }

  bool lock() override {
    lock_ = win32::mutex();
    return lock_.obtained;
  }
  void release() override {
    win32::release(lock_);
    // Emptied so that the destructor does not release the same lock a second time.
    lock_ = {};
  }
  int box(const std::string& text, unsigned flags) override { return msg(text, flags); }
  void errorBox(const std::string& text) override { errorMsg(text); }

  std::optional<std::string> createFolders(const std::string& path) override {
    std::error_code error;
    std::filesystem::create_directories(filePath(path), error);
    if (error) return systemErrorText(static_cast<DWORD>(error.value()));
    return std::nullopt;
  }
  std::optional<FileError> createFolderNew(const std::string& path, bool& existed) override {
    existed = false;
    if (CreateDirectoryW(wide(path).c_str(), nullptr)) return std::nullopt;
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS) {
      existed = true;
      return std::nullopt;
    }
    return FileError{systemErrorText(code), transientError(code)};
  }
  bool fileExists(const std::string& path) override {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  }
  bool exists(const std::string& path) override {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  std::vector<std::string> list(const std::string& folder) override {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide(folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(narrow(name));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
  }
  std::optional<FileError> rename(const std::string& from, const std::string& to) override {
    // Moving a link the system follows would move what it points to.
    if (auto target = followedLink(from)) {
      return FileError{"Impossible de déplacer « " + from + " » : c’est un lien vers « " + *target +
                           " », que le système ne sait pas déplacer sans déplacer ce vers quoi il pointe ; supprime "
                           "ce lien toi-même puis recommence.",
                       false};
    }
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) return std::nullopt;
    const DWORD code = GetLastError();
    return FileError{systemErrorText(code), transientError(code)};
  }
  std::optional<Failure> remove(const std::string& path) override {
    if (auto failure = removeTree(path)) return Failure{failure->text};
    return std::nullopt;
  }
  std::string randomSuffix() override {
    unsigned char bytes[6] = {};
    BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
      out += HEX[b >> 4];
      out += HEX[b & 15];
    }
    return out;
  }
  void sleep(std::chrono::milliseconds duration) override { Sleep(static_cast<DWORD>(duration.count())); }

  std::optional<Failure> unpack(const std::string& destination) override {
    Result<Bytes> archive = payload();
    if (auto* failure = std::get_if<Failure>(&archive)) return *failure;
    WinDisk disk;
    return connector::unpack(std::get<Bytes>(archive), destination, disk);
  }
  Result<std::string> exePath() override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (length == 0) return Failure{systemErrorText(GetLastError())};
      if (length < buffer.size()) return narrow(buffer.substr(0, length));
      buffer.resize(buffer.size() * 2);
    }
  }
  std::optional<Failure> copyExe(const std::string& from, const std::string& to) override {
    return win32::copyExe(from, to);
  }
  std::optional<Failure> shortcut(const ShortcutSpec& spec) override { return win32::shortcut(spec); }
  std::optional<Failure> autoSet(bool enable, const std::string& installedExe) override {
    return win32::autoSet(enable, installedExe);
  }
  std::optional<Failure> launch(const std::string& file, const std::string& parameters) override {
    return launchFile(file, parameters);
  }
  std::optional<Failure> registerUninstall(const Paths& where) override { return win32::registerUninstall(where); }
  void unregisterUninstall() override { RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY); }
  void removeShortcut() override {
    if (auto folder = desktopFolder()) DeleteFileW(wide(joinPath({*folder, SHORTCUT_NAME})).c_str());
  }
  bool quitRunning() override { return askRunningToQuit(); }
  bool engineRunning(const std::string& appDir) override { return programRunsFrom(appDir); }
  std::optional<Failure> removeAfterExit(const std::string& exe, const std::string& folder) override {
    // A program cannot remove its own file while it runs: a hidden console does it a moment
    // after, then removes the folder only if it is empty (rmdir without /s follows no link).
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return Failure{systemErrorText(GetLastError())};
    const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
    std::wstring line = L"\"" + cmd + L"\" /d /c \"ping -n 3 127.0.0.1 >nul & del /f /q \"" + wide(exe) +
                        L"\" & rmdir \"" + wide(folder) + L"\"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &process)) {
      return Failure{systemErrorText(GetLastError())};
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return std::nullopt;
  }

 private:
  Lock lock_;
};

}  // namespace

// The returned span points into the module's own memory: nothing is copied or to be freed, and it
// is valid as long as the module stays loaded.
Result<Bytes> payload(HMODULE module) {
  HRSRC found = FindResourceW(module, L"PAYLOAD", MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (!found) return Failure{INVALID_ARCHIVE};
  HGLOBAL loaded = LoadResource(module, found);
  const DWORD size = SizeofResource(module, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data || size == 0) return Failure{INVALID_ARCHIVE};
  return Bytes(static_cast<const unsigned char*>(data), size);
}

std::optional<Failure> copyExe(const std::string& from, const std::string& to) {
  // 1. The installed copy run again: nothing to copy.
  const std::wstring source = wide(from);
  const std::wstring target = wide(to);
  // An ordinal comparison that ignores case, as Windows does for paths. It compares spellings
  // only: two different paths to the same file count as different.
  if (CompareStringOrdinal(source.c_str(), -1, target.c_str(), -1, TRUE) == CSTR_EQUAL) return std::nullopt;
  // 2. and 3. The whole program, then beside the installed one.
  std::string bytes;
  if (auto failure = readWhole(source, bytes)) return failure;
  // Beside the target, so on the same volume: the final move is then a rename, and until it
  // happens the installed program stays untouched.
  const std::wstring fresh = target + L".new";
  HANDLE file = CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Failure{systemErrorText(GetLastError())};
  DWORD written = 0;
  const BOOL wrote = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  // Saved before CloseHandle, which may change the last error. A short write without an error code
  // is reported as ERROR_WRITE_FAULT.
  const DWORD writeError = wrote ? 0 : GetLastError();
  const BOOL closed = CloseHandle(file);
  if (!wrote || written != bytes.size() || !closed) {
    DeleteFileW(fresh.c_str());
    return Failure{systemErrorText(writeError ? writeError : ERROR_WRITE_FAULT)};
  }
  // 4. In one move; a program still running keeps its file, and the copy goes.
  if (!MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(fresh.c_str());
    return Failure{"Impossible de remplacer l'ancien connecteur (ferme-le puis réessaie) : " + systemErrorText(code)};
  }
  return std::nullopt;
}

std::optional<Failure> shortcutIn(const std::string& folder, const ShortcutSpec& spec) {
  // Fails if the thread already uses another COM model; COM is then available anyway, so the
  // function goes on but must not uninitialise it.
  const HRESULT initialised = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // Declared before the COM pointers, so it is destroyed after them: they must be released before
  // CoUninitialize.
  struct Uninit {
    bool on;
    ~Uninit() {
      if (on) CoUninitialize();
    }
  } uninit{SUCCEEDED(initialised)};
  ComPtr<IShellLinkW> link;
  HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                    reinterpret_cast<void**>(link.put()));
  if (FAILED(result)) return Failure{shortcutFailure(result)};
  // Named variables keep the converted strings alive while the setters read them.
  const std::wstring target = wide(spec.target), arguments = wide(spec.arguments), directory = wide(spec.folder),
                     icon = wide(spec.icon);
  // The list is evaluated in full before the loop, so all four setters run even if one fails; the
  // first failure in list order is returned.
  for (HRESULT step : {link->SetPath(target.c_str()), link->SetArguments(arguments.c_str()),
                       link->SetWorkingDirectory(directory.c_str()), link->SetIconLocation(icon.c_str(), 0)}) {
    if (FAILED(step)) return Failure{shortcutFailure(step)};
  }
  ComPtr<IPersistFile> file;
  // The link is saved to disk through a second interface of the same object, with a reference of
  // its own to release.
  result = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.put()));
  if (FAILED(result)) return Failure{shortcutFailure(result)};
  const std::wstring where = wide(joinPath({folder, SHORTCUT_NAME}));
  result = file->Save(where.c_str(), TRUE);
  if (FAILED(result)) return Failure{shortcutFailure(result)};
  return std::nullopt;
}

std::optional<Failure> shortcut(const ShortcutSpec& spec) {
  const auto folder = desktopFolder();
  if (!folder) return Failure{shortcutFailure(E_FAIL)};
  return shortcutIn(*folder, spec);
}

// Call it once the files are in place, since the size shown is measured under where.root at this
// moment.
std::optional<Failure> registerUninstall(const Paths& where) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, UNINSTALL_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return Failure{"Désinstallation Windows : " + systemErrorText(static_cast<DWORD>(status))};
  const auto text = [&](const wchar_t* name, const std::string& value) {
    const std::wstring units = wide(value);
    // The length is in bytes and includes the final null: "ab" takes (2 + 1) * 2 = 6.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(units.c_str()),
                          static_cast<DWORD>((units.size() + 1) * sizeof(wchar_t)));
  };
  const auto number = [&](const wchar_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  };
  for (LSTATUS step : {text(L"DisplayName", "Connecteur Tolvenar"), text(L"DisplayVersion", VERSION_SHOWN),
                       text(L"Publisher", "Tolvenar"), text(L"DisplayIcon", where.installedExe + ",0"),
                       text(L"InstallLocation", where.root),
                       text(L"UninstallString", "\"" + where.installedExe + "\" --uninstall"),
                       number(L"EstimatedSize", folderKilobytes(where.root)), number(L"NoModify", 1),
                       number(L"NoRepair", 1)}) {
    // All values are attempted and the first error is kept, so a failure can leave a partly filled
    // key behind.
    if (step != ERROR_SUCCESS && status == ERROR_SUCCESS) status = step;
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return Failure{"Désinstallation Windows : " + systemErrorText(static_cast<DWORD>(status))};
  return std::nullopt;
}

namespace {

// The first call returns the size with the final null, the second the length without it: for
// "abc", 4 then 3. An unset variable gives none.
std::optional<std::string> environmentValue(const std::string& name) {
  const std::wstring key = wide(name);
  const DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(key.c_str(), value.data(), size);
  value.resize(length);
  return narrow(value);
}

}  // namespace

std::optional<Failure> runInstaller() {
  // Lives until install has returned, so its destructor gives the lock back on failure too.
  WinInstall system;
  return install(system, paths(environmentValue));
}

std::optional<Failure> runUninstaller() {
  WinInstall system;
  return uninstall(system, paths(environmentValue));
}

}  // namespace tolvenar::connector::win32
