/*
 * Implements the engine's platform calls on POSIX systems: environment, paths, random bytes,
 * private folders, file writes that reach the disk, a lock between processes and a watch for
 * interrupts. The file writers share one path: open a descriptor held by a guard, write all the
 * bytes, flush, close, and throw a filesystem error carrying errno if a step fails. Replacing a
 * file builds on exclusive creation, then renames the finished temporary over the target. The
 * interrupt watch runs on the caller's io_context and re-arms itself after each signal.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include "platform/platform.hpp"

namespace tolvenar::platform {
namespace {

// Reads errno itself, so it must directly follow the failed call, before anything else can
// overwrite the value.
[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the destructor then sees -1 and closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// With SIGPIPE ignored, writing to a connection the peer has closed returns EPIPE instead of
// ending the process.
void initProcess() { std::signal(SIGPIPE, SIG_IGN); }

std::optional<std::string> getEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // An unset variable gives nullopt, while one set to nothing gives an empty string.
  if (!value) return std::nullopt;
  return std::string(value);
}

void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

fs::path pathFromUtf8(std::string_view text) { return fs::path(std::string(text)); }

std::string pathToUtf8(const fs::path& path) { return path.string(); }

fs::path executableDir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return self.parent_path();
}

fs::path homeDir() {
  const char* home = std::getenv("HOME");
  return home ? fs::path(home) : fs::path();
}

void randomBytes(std::span<unsigned char> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("Source aléatoire du système indisponible.");
  }
}

void createPrivateDirectories(const fs::path& folder) {
  // The recursion climbs until it meets an existing folder or an empty path, then creates
  // downwards. With only /a present, /a/b/c makes /a/b, then /a/b/c. Existing folders keep their
  // permissions.
  if (folder.empty() || fs::is_directory(folder)) return;
  createPrivateDirectories(folder.parent_path());
  // EEXIST is accepted because another process may create the folder between the check and this
  // call.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("mkdir", folder);
}

namespace {

// Writes every byte to the open file, flushes it to the disk and closes it.
void writeAllAndClose(Fd& fd, const fs::path& file, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("write", file);
    }
    // A write may take only part of the data: if 4096 of 10000 bytes are accepted, the next turn
    // sends the remaining 5904.
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) throwErrno("fsync", file);
  // Released before closing, so that a failing close, which throws, is not followed by a second
  // close in the destructor.
  if (::close(fd.release()) != 0) throwErrno("close", file);
}

// Writes a new file exclusively; false when it exists already.
bool writeNew(const fs::path& file, std::string_view bytes, FileAccess access) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, access == FileAccess::OwnerOnly ? 0600 : 0644));
  if (fd.get() < 0) {
    if (errno == EEXIST) return false;
    throwErrno("open", file);
  }
  writeAllAndClose(fd, file, bytes);
  return true;
}

}  // namespace

bool createExclusiveFile(const fs::path& file, std::string_view bytes, FileAccess access) {
  return writeNew(file, bytes, access);
}

void appendFile(const fs::path& file, std::string_view bytes) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) throwErrno("open", file);
  writeAllAndClose(fd, file, bytes);
}

void replaceFile(const fs::path& target, const fs::path& temporary, std::string_view bytes, FileAccess access,
                 const ReplaceHooks& hooks) {
  if (!writeNew(temporary, bytes, access)) {
    throw fs::filesystem_error("open", temporary, std::make_error_code(std::errc::file_exists));
  }
  // The temporary is complete and closed here, and the target still untouched; an exception from
  // the hook leaves it so.
  if (hooks.beforeRename) hooks.beforeRename(temporary);
  if (::rename(temporary.c_str(), target.c_str()) != 0) throwErrno("rename", target);
  // The rename itself reaches the disk only with its directory.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: the rename has already taken place, so a failure here is not reported.
  if (dir.get() >= 0) ::fsync(dir.get());
}

std::unique_ptr<FileLock> FileLock::tryAcquire(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) throwErrno("open", file);
  // flock belongs to the open file: it ends with the last descriptor, that is with the process.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Held elsewhere is an ordinary outcome, told by nullptr; other errors throw.
    if (errno == EWOULDBLOCK) return nullptr;
    if (errno != EINTR) throwErrno("flock", file);
  }
  return std::unique_ptr<FileLock>(new FileLock(fd.release()));
}

FileLock::~FileLock() { ::close(static_cast<int>(handle_)); }

void openInBrowser(const std::string&) {}

void openFolder(const fs::path&) {}

// Linux is where the engine is developed and tested, never left alone for a night; holding
// sleep off there would take logind's inhibitor over D-Bus, which the engine does not link.
SleepControl setSystemSleep(SystemSleep) { return SleepControl::Unavailable; }

struct InterruptWatch::Impl {
  boost::asio::signal_set signals;
  std::function<void()> onInterrupt;

  Impl(boost::asio::io_context& io, std::function<void()> handler)
      : signals(io, SIGINT, SIGTERM), onInterrupt(std::move(handler)) {}

  void wait() {
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      // Destroying the signal set completes the wait with an error, perhaps after this object is
      // gone, so no member may be touched here.
      if (ec) return;
      onInterrupt();
      // One async_wait serves one signal. As members are used after the handler returns, the
      // handler must not destroy the watch.
      wait();
    });
  }
};

InterruptWatch::InterruptWatch(boost::asio::io_context& io, std::function<void()> onInterrupt)
    : impl_(std::make_unique<Impl>(io, std::move(onInterrupt))) {
  impl_->wait();
}

InterruptWatch::~InterruptWatch() = default;

}  // namespace tolvenar::platform
