/*
 * Starts a child program with posix_spawn, in a process group of its own and with its standard
 * streams on /dev/null, and wraps its pid in an object that polls for the exit status or kills the
 * whole group.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include "platform/process.hpp"

extern char** environ;

namespace tolvenar::platform {
namespace {

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  // Collects the child if it has already ended; one still running is neither killed nor waited
  // for.
  ~PosixChild() override { exitStatus(); }

  std::optional<int> exitStatus() override {
    // A pid can be reaped only once, so the status is kept for later calls.
    if (status_) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Death by signal follows the shell convention: SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }

  void kill() override {
    // Once reaped, the pid may belong to another process, so no signal is sent after that.
    if (exitStatus()) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of words, which must not change until the spawn is done.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The engine's sockets are not close-on-exec: a Chrome that inherited the connections open
  // at its start left requests on them unread by the engine.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group: an interrupt of the engine's console does not reach it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid becomes the group id, which is why kill can address the
  // group as -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, words[0].c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error code rather than setting errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), words[0]);
  return std::make_unique<PosixChild>(pid);
}

}  // namespace tolvenar::platform
