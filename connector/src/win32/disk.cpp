/*
 * Implements the Disk and OutputFile interfaces with Win32 calls. WinDisk creates folders and
 * opens files; each opened file becomes a WinFile that owns its handle until close or destruction.
 */
#include "win32/disk.hpp"

#include "win32/win32.hpp"

#include <algorithm>

namespace tolvenar::connector::win32 {

namespace {

class WinFile : public OutputFile {
 public:
  explicit WinFile(HANDLE handle) : handle_(handle) {}
  ~WinFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  WinFile(const WinFile&) = delete;
  WinFile& operator=(const WinFile&) = delete;

  std::optional<std::string> write(Bytes bytes) override {
    while (!bytes.empty()) {
      // WriteFile takes a 32-bit length, so large spans go in steps of at most 1 MiB; advancing by
      // `written` also handles a partial write.
      const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
      DWORD written = 0;
      if (!WriteFile(handle_, bytes.data(), wanted, &written, nullptr)) return systemErrorText(GetLastError());
      bytes = bytes.subspan(written);
    }
    return std::nullopt;
  }

  std::optional<std::string> close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return std::nullopt;
    const HANDLE handle = handle_;
    // Cleared before closing, so the destructor or a second close does not close the handle again,
    // even after a failure.
    handle_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle)) return systemErrorText(GetLastError());
    return std::nullopt;
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::optional<std::string> WinDisk::makeFolder(const std::filesystem::path& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return std::nullopt;
  const DWORD error = GetLastError();
  // The name may belong to a file; only an existing folder counts as success.
  if (error == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  }
  return systemErrorText(error);
}

std::variant<std::unique_ptr<OutputFile>, std::string> WinDisk::createFile(const std::filesystem::path& path) {
  // No sharing: other programs cannot open the file while it is being written.
  const HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return systemErrorText(GetLastError());
  return std::make_unique<WinFile>(handle);
}

}  // namespace tolvenar::connector::win32
