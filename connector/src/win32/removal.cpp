#include "win32/removal.hpp"

#include <tlhelp32.h>

#include <vector>

#include "win32/win32.hpp"

namespace tolvenar::connector::win32 {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE && handle_) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_; }

 private:
  HANDLE handle_;
};

// Windows 10's disposition with flags; the SDK names them only for a newer target.
constexpr auto DISPOSITION_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD DISPOSE_DELETE = 0x1, DISPOSE_POSIX = 0x2, DISPOSE_IGNORE_READONLY = 0x10;

bool sameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The entry itself, never what a link of it names.
HANDLE openEntry(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::optional<std::wstring> finalPath(HANDLE handle) {
  std::wstring buffer(512, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length + 1);
  }
}

// "\\?\C:\x" as the user reads it.
std::string shownPath(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return narrow(L"\\\\" + path.substr(8));
  if (path.rfind(L"\\\\?\\", 0) == 0) return narrow(path.substr(4));
  return narrow(path);
}

std::string failureText(const std::string& path, const std::string& cause) {
  return "Impossible de supprimer « " + path + " » : " + cause + ".";
}

// A junction, symbolic link or mount point: the handle opened on it is the link.
bool linkItself(const FILE_ATTRIBUTE_TAG_INFO& tag) {
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag);
}

// What an entry is, once opened: itself a link, a link the system follows (its handle is the
// target's), or a plain file or folder.
struct Entry {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  std::optional<std::wstring> target;  // set for a followed link
};

std::optional<DWORD> examine(HANDLE handle, const std::wstring& expected, Entry& entry) {
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &entry.tag, sizeof entry.tag)) return GetLastError();
  if (linkItself(entry.tag)) return std::nullopt;
  const auto reached = finalPath(handle);
  if (!reached) return GetLastError();
  if (!sameName(*reached, expected)) entry.target = *reached;
  return std::nullopt;
}

class Walk {
 public:
  std::optional<RemovalFailure> first;
  int failures = 0;

  void fail(const std::string& path, DWORD code) {
    ++failures;
    if (first) return;
    first = RemovalFailure{path, failureText(path, removalCause(code)), systemErrorText(code), code};
  }
  void failLink(const std::string& path, const std::wstring& target) {
    ++failures;
    if (first) return;
    first = RemovalFailure{path,
                           failureText(path, "c’est un lien vers « " + shownPath(target) +
                                                 " », que le système ne sait pas retirer sans effacer ce vers quoi "
                                                 "il pointe ; supprime ce lien toi-même puis recommence"),
                           shownPath(target), ERROR_CANT_ACCESS_FILE};
  }

  // `path` is where the entry is expected to be found: its parent's real path and its name.
  void remove(const std::wstring& path, const std::string& shown) {
    // A folder is emptied first through a handle that does not keep others from listing it.
    {
      Handle look(openEntry(path, FILE_READ_ATTRIBUTES));
      if (!look.valid()) {
        const DWORD code = GetLastError();
        if (!gone(code)) fail(shown, code);
        return;
      }
      Entry entry;
      if (auto code = examine(look.get(), path, entry)) return fail(shown, *code);
      if (entry.target) return failLink(shown, *entry.target);
      if (!linkItself(entry.tag) && (entry.tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        const int before = failures;
        removeChildren(path, shown);
        if (failures != before) return;  // the folder stays for what stays in it
      }
    }
    Handle handle(openEntry(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES));
    if (!handle.valid()) {
      const DWORD code = GetLastError();
      if (!gone(code)) fail(shown, code);
      return;
    }
    // Examined again: what is deleted is what this handle holds.
    Entry entry;
    if (auto code = examine(handle.get(), path, entry)) return fail(shown, *code);
    if (entry.target) return failLink(shown, *entry.target);
    if (auto code = dispose(handle.get(), entry.tag.FileAttributes)) fail(shown, *code);
  }

 private:
  void removeChildren(const std::wstring& folder, const std::string& shown) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_NO_MORE_FILES) fail(shown, code);
      return;
    }
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    const DWORD ended = GetLastError();
    FindClose(search);
    for (const std::wstring& name : names) remove(folder + L"\\" + name, shown + "\\" + narrow(name));
    if (ended != ERROR_NO_MORE_FILES) fail(shown, ended);
  }

  // Marks the open entry for deletion: gone when its last handle closes.
  static std::optional<DWORD> dispose(HANDLE handle, DWORD attributes) {
    // Windows 10 removes the name at once, even while a scanner keeps the file open, and
    // ignores the read-only attribute; older systems and Wine refuse the flags.
    DWORD posix = DISPOSE_DELETE | DISPOSE_POSIX | DISPOSE_IGNORE_READONLY;
    if (SetFileInformationByHandle(handle, DISPOSITION_EX, &posix, sizeof posix)) return std::nullopt;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      FILE_BASIC_INFO basic{};
      if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
      }
    }
    FILE_DISPOSITION_INFO classic{TRUE};
    // A child deleted a moment ago may still be pending while another program closes it.
    for (int attempt = 0;; ++attempt) {
      if (SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic)) return std::nullopt;
      const DWORD code = GetLastError();
      if (code != ERROR_DIR_NOT_EMPTY || attempt == 10) return code;
      Sleep(100);
    }
  }
};

// The real path of the folder holding `path` and the entry's own long name, as its parent
// lists it; nullopt when there is no such entry.
std::optional<std::wstring> expectedPath(const std::wstring& path, DWORD& code) {
  code = 0;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    code = GetLastError();
    return std::nullopt;
  }
  FindClose(search);
  const auto cut = path.find_last_of(L"\\/");
  const std::wstring parent = cut == std::wstring::npos ? L"." : cut == 2 && path[1] == L':' ? path.substr(0, 3)
                                                                                                 : path.substr(0, cut);
  Handle folder(CreateFileW(parent.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.valid()) {
    code = GetLastError();
    return std::nullopt;
  }
  auto real = finalPath(folder.get());
  if (!real) {
    code = GetLastError();
    return std::nullopt;
  }
  if (real->back() != L'\\') *real += L'\\';
  return *real + found.cFileName;
}

std::wstring trimmed(std::wstring path) {
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

}  // namespace

std::optional<RemovalFailure> removeTree(const std::string& path) {
  const std::wstring given = trimmed(w(path).value_or(L""));
  DWORD code = 0;
  const auto where = expectedPath(given, code);
  Walk walk;
  if (!where) {
    if (!gone(code)) walk.fail(path, code);
    return walk.first;
  }
  walk.remove(*where, narrow(given));
  return walk.first;
}

std::optional<std::string> followedLink(const std::string& path) {
  DWORD code = 0;
  const auto where = expectedPath(trimmed(w(path).value_or(L"")), code);
  if (!where) return std::nullopt;
  Handle handle(openEntry(*where, FILE_READ_ATTRIBUTES));
  Entry entry;
  if (!handle.valid() || examine(handle.get(), *where, entry) || !entry.target) return std::nullopt;
  return shownPath(*entry.target);
}

std::string removalCause(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
      return "accès refusé";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return "le fichier est utilisé par un autre programme";
    case ERROR_DIR_NOT_EMPTY:
      return "le dossier n’est pas vide";
    case ERROR_WRITE_PROTECT:
      return "le disque est protégé en écriture";
    case ERROR_FILENAME_EXCED_RANGE:
      return "le nom est trop long";
    case ERROR_PATH_NOT_FOUND:
      return "chemin introuvable";
    default:
      break;
  }
  std::string text = systemErrorText(code);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

bool programRunsFrom(const std::string& folder) {
  std::vector<std::wstring> prefixes{trimmed(w(folder).value_or(L"")) + L"\\"};
  Handle directory(CreateFileW(prefixes.front().c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (directory.valid()) {
    if (auto real = finalPath(directory.get())) prefixes.push_back(w(shownPath(*real)).value_or(L"") + L"\\");
  }
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return false;
  PROCESSENTRY32W process{};
  process.dwSize = sizeof process;
  for (BOOL more = Process32FirstW(snapshot.get(), &process); more; more = Process32NextW(snapshot.get(), &process)) {
    if (process.th32ProcessID == GetCurrentProcessId()) continue;
    Handle opened(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.th32ProcessID));
    if (!opened.valid()) continue;
    std::wstring image(32768, L'\0');
    DWORD length = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(opened.get(), 0, image.data(), &length)) continue;
    image.resize(length);
    for (const std::wstring& prefix : prefixes) {
      if (image.size() > prefix.size() && sameName(image.substr(0, prefix.size()), prefix)) return true;
    }
  }
  return false;
}

}  // namespace tolvenar::connector::win32
