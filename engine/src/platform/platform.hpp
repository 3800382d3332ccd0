#pragma once

// What differs between Linux and Windows. Every text crossing this interface is UTF-8;
// the Windows side converts to UTF-16 at each system call.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace tolvenar::platform {

namespace fs = std::filesystem;

// Process-wide preparation, first thing in main: UTF-8 console output on Windows.
void initProcess();

// Environment variables, read and removed in UTF-8.
std::optional<std::string> getEnv(const std::string& name);
void unsetEnv(const std::string& name);

fs::path pathFromUtf8(std::string_view text);
std::string pathToUtf8(const fs::path& path);

// Canonical decomposition (Unicode NFD): "é" becomes "e" followed by U+0301. Text that is
// not valid UTF-8 comes back unchanged.
std::string nfd(std::string_view utf8);

// How far Europe/Paris local time is ahead of UTC at `when`, daylight saving included:
// the system's zoneinfo file on POSIX, the Windows time-zone data on Windows.
std::chrono::seconds parisUtcOffset(std::chrono::system_clock::time_point when);

// Folder holding the running executable.
fs::path executableDir();

// The user's home folder (HOME, or USERPROFILE on Windows); empty when unknown.
fs::path homeDir();

// Bytes from the system's cryptographic source; throws when it cannot deliver.
void randomBytes(std::span<unsigned char> out);

enum class FileAccess {
  Normal,     // the system's default for the user's files
  OwnerOnly,  // 0600 where permissions exist; the per-user profile folder on Windows
};

// Creates the folder and its missing parents; new folders are owner-only (0700) on POSIX.
void createPrivateDirectories(const fs::path& folder);

// Creates `file` exclusively holding `bytes`, flushed to disk. Returns false, writing
// nothing, when the file already exists; other failures are thrown.
bool createExclusiveFile(const fs::path& file, std::string_view bytes, FileAccess access);

// Appends `bytes` at the end of `file`, created when missing, and flushes it to the disk. A
// failure is thrown; the end of the file may then hold part of the bytes.
void appendFile(const fs::path& file, std::string_view bytes);

struct ReplaceHooks {
  // Runs once the temporary file is complete and on disk, just before the rename.
  std::function<void(const fs::path& temporary)> beforeRename;
};

// Writes `bytes` to `temporary` (created, never reused), flushes it to the disk, then
// renames it over `target` in one operation. A failure at any step leaves `target` as
// it was and is thrown to the caller; the temporary file may remain.
void replaceFile(const fs::path& target, const fs::path& temporary, std::string_view bytes,
                 FileAccess access = FileAccess::Normal, const ReplaceHooks& hooks = {});

// An exclusive lock on a file, held until it is destroyed or the process ends, whatever way it
// ends. Child processes never inherit it, so a browser left open cannot keep it.
class FileLock {
 public:
  // Creates the file when needed; none when another process holds the lock. Other failures are thrown.
  static std::unique_ptr<FileLock> tryAcquire(const fs::path& file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// Opens an address in the user's default browser, hidden and detached; the outcome is
// ignored. Does nothing where the engine has no desktop to open it on (Linux).
void openInBrowser(const std::string& url);

// Shows a folder in the file explorer, hidden and detached, not awaited. Windows only.
void openFolder(const fs::path& folder);

enum class SystemSleep { Allowed, Prevented };
enum class SleepControl { Done, Refused, Unavailable };

// Whether the system may sleep on its idle delay; the screen may still turn off. On Windows it
// is the calling thread's execution state: call it from the event loop's thread, whose end
// (and the process's) drops it anyway. Unavailable where the engine has no such control (Linux).
SleepControl setSystemSleep(SystemSleep sleep);

// Calls `onInterrupt` on the io_context's thread when the user interrupts the engine:
// SIGINT or SIGTERM; on Windows Ctrl+C, Ctrl+Break and closing the console.
class InterruptWatch {
 public:
  InterruptWatch(boost::asio::io_context& io, std::function<void()> onInterrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvenar::platform
