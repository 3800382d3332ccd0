/*
 * Runs the engine as a child process and collects its exit status and both outputs. The
 * constructor forks it with two pipes, lets one thread per pipe append to a string under the
 * mutex, and polls those strings until the banner gives the port. The exit is noticed by
 * running(), which stores the status and sets ended_ so that the readers can stop. runEngineToEnd
 * shares the same spawn but sends the outputs to files and waits for the end.
 */
#include "engine-process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Words are split on whitespace with no quoting: "wine a/moteur.exe" gives two words, and a path
// holding a space would be cut in two.
std::vector<std::string> commandLine() {
  std::vector<std::string> words;
  const char* under = std::getenv("MOTEUR_UNDER_TEST");
  std::istringstream in(under && *under ? under : MOTEUR_PATH);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Later steps win: the inherited variables, then the test defaults, then the caller's changes. A
// change of PORT to "8080" therefore replaces the "0" set here, and nullopt drops PORT altogether.
std::vector<std::string> environmentWith(const fs::path& dataDir, const EngineProcess::Env& changes) {
  std::map<std::string, std::optional<std::string>> all;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  all["PORT"] = "0";
  all["AMBRELOT_DATA_DIR"] = dataDir.string();
  // Removed so that values from the developer's own shell do not reach the engine; a test that
  // wants them passes them in env.
  all.erase("TOLVENAR_TRAY_TOKEN");
  all.erase("TOLVENAR_PAIR_FILE");
  all.erase("TOLVENAR_LOCAL");
  for (const auto& [name, value] : changes) all[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : all) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

int spawn(const fs::path& dataDir, const EngineProcess::Env& env, int outFd, int errFd) {
  const auto words = commandLine();
  const auto vars = environmentWith(dataDir, env);
  // All strings and arrays are built before the fork: in a child forked from a program with
  // several threads, allocating memory could deadlock. The arrays point into words and vars, which
  // must live until the exec.
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);

  const long maxFd = sysconf(_SC_OPEN_MAX);
  const int pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The copies made by dup2 lose the close-on-exec flag, so outputs 1 and 2 survive the exec
    // although the pipe ends they come from do not.
    dup2(outFd, 1);
    dup2(errFd, 2);
    // The simulators' sockets are not close-on-exec: an engine that inherited a keep-alive
    // connection would hold it open after the simulator let it go, and Chrome's next request
    // on it would wait unread until that engine ends.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
      // Slower way for systems where close_range is unavailable.
      for (long fd = 3; fd < maxFd; ++fd) close(static_cast<int>(fd));
    }
    execvpe(argv[0], argv.data(), envp.data());
    // Reached only if the exec failed. _exit skips the exit handlers and buffers copied from the
    // parent, and 127 is the shell's status for a command that was not found.
    _exit(127);
  }
  return pid;
}

// A signal is reported as a shell does: exit code 3 gives 3, SIGKILL (9) gives 137.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

TempDir::TempDir() {
  std::random_device random;
  path_ = fs::temp_directory_path() / ("tolvenar-test-" + std::to_string(random()) + std::to_string(random()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::chrono::seconds EngineProcess::startLimit() { return std::getenv("MOTEUR_UNDER_TEST") ? 90s : 20s; }

bool EngineProcess::isWindowsEngine() {
  const auto words = commandLine();
  return !words.empty() && words.back().ends_with(".exe");
}

EngineProcess::EngineProcess(const fs::path& dataDir, Env env) {
  int outPipe[2], errPipe[2];
  // Close-on-exec, or an engine started meanwhile from another thread would hold our pipes open.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = spawn(dataDir, env, outPipe[1], errPipe[1]);
  // The parent must drop its copies of the write ends, or the readers would never see the end of
  // the pipes.
  close(outPipe[1]);
  close(errPipe[1]);
  outReader_ = std::thread([this, fd = outPipe[0]] { readInto(fd, out_); });
  errReader_ = std::thread([this, fd = errPipe[0]] { readInto(fd, err_); });

  const std::string marker = "CONNECTEUR TOLVENAR V3.4.5 : http://127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + startLimit();
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      const auto at = out_.find(marker);
      // The line must be complete before the port is read, or "43127" could be taken as "431" when
      // it arrives in two pieces.
      if (at != std::string::npos && out_.find('\n', at) != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoi(out_.substr(at + marker.size())));
        return;
      }
    }
    if (!running()) break;
    std::this_thread::sleep_for(20ms);
  }
  const bool timedOut = running();
  if (timedOut) {
    ::kill(pid_, SIGKILL);
    waitExit(5s);
  }
  // The readers drained first: what the engine wrote just before it ended is part of the story.
  ended_ = true;
  // Both threads must be joined before the throw: the destructor does not run when the constructor
  // fails, and destroying a joinable thread ends the program.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  const std::string how = timedOut ? "no banner within " + std::to_string(startLimit().count()) + " s"
                                   : "ended with status " + (status_ ? std::to_string(*status_) : std::string("?"));
  throw std::runtime_error("engine did not start (" + how + "); stdout:\n" + output() + "\nstderr:\n" + errors());
}

EngineProcess::~EngineProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    waitExit(10s);
  }
  ended_ = true;
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void EngineProcess::readInto(int fd, std::string& out) {
  char chunk[4096];
  for (;;) {
    // A program the engine started may hold its pipes open after the engine has gone
    // (under Wine every child inherits the error output): once the engine has ended,
    // reading stops when the pipe stays quiet.
    pollfd ready{fd, POLLIN, 0};
    // The 100 ms timeout lets the loop look at ended_ even when nothing arrives.
    const int polled = poll(&ready, 1, 100);
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) {
      if (ended_) break;
      continue;
    }
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    std::string piece(chunk, static_cast<std::size_t>(n));
    std::erase(piece, '\r');  // Windows consoles end lines with CR LF
    // Taken only for the append, so output() and errors() never wait on a blocked read.
    std::lock_guard lock(mutex_);
    out.append(piece);
  }
  close(fd);
}

std::string EngineProcess::output() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string EngineProcess::errors() const {
  std::lock_guard lock(mutex_);
  return err_;
}

void EngineProcess::interrupt() {
  // Asking running() first avoids signalling a pid that has already been reaped and may belong to
  // another process.
  if (running()) ::kill(pid_, SIGINT);
}

void EngineProcess::kill() {
  if (running()) ::kill(pid_, SIGKILL);
}

bool EngineProcess::running() {
  // waitpid reports an exit only once, so the stored status answers every later call.
  if (status_) return false;
  int status = 0;
  const int r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = decode(status);
    ended_ = true;
    return false;
  }
  return r == 0;
}

std::optional<int> EngineProcess::waitExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    // Tested after running(), so even a zero limit notices an engine that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

// Files take the place of pipes here, so no reader thread is needed and the engine cannot block on
// a full pipe.
EngineRun runEngineToEnd(const fs::path& dataDir, EngineProcess::Env env, std::chrono::seconds limit) {
  TempDir logs;
  const fs::path outFile = logs.path() / "out.txt";
  const fs::path errFile = logs.path() / "err.txt";
  FILE* out = std::fopen(outFile.c_str(), "we");
  FILE* err = std::fopen(errFile.c_str(), "we");
  const int pid = spawn(dataDir, env, fileno(out), fileno(err));
  std::fclose(out);
  std::fclose(err);
  EngineRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed engine, which would otherwise stay a zombie until the tests end.
      waitpid(pid, &status, 0);
      throw std::runtime_error("engine still running after its limit");
    }
    std::this_thread::sleep_for(10ms);
  }
  run.status = decode(status);
  auto slurp = [](const fs::path& p) {
    std::string text;
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      std::fclose(f);
    }
    std::erase(text, '\r');
    return text;
  };
  run.output = slurp(outFile);
  run.errors = slurp(errFile);
  return run;
}

}  // namespace testing_support
