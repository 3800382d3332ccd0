#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace testing_support {

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The engine under test, run as its own process with PORT=0 and a private workspace.
// The port is read from its banner. MOTEUR_UNDER_TEST (a command line, such as
// "wine build/windows/engine/moteur.exe") replaces the engine built here.
class EngineProcess {
 public:
  // nullopt in `env` removes a variable; AMBRELOT_DATA_DIR defaults to `dataDir`.
  using Env = std::map<std::string, std::optional<std::string>>;

  explicit EngineProcess(const std::filesystem::path& dataDir, Env env = {});
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  std::uint16_t port() const { return port_; }
  int pid() const { return pid_; }
  std::string output() const;  // standard output so far
  std::string errors() const;  // error console so far

  void interrupt();
  // SIGKILL: the engine ends at once, as in a crash or a power cut.
  void kill();
  // The exit status, or nullopt when the process is still running after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  bool running();

  static std::chrono::seconds startLimit();

  // The engine under test is the Windows one (under Wine): its files carry no POSIX
  // permissions.
  static bool isWindowsEngine();

 private:
  void readInto(int fd, std::string& out);

  int pid_ = -1;
  std::optional<int> status_;
  std::atomic<bool> ended_{false};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::thread outReader_;
  std::thread errReader_;
};

// Runs the engine to its end (for start-up failures): exit status, stdout, stderr.
struct EngineRun {
  int status = -1;
  std::string output;
  std::string errors;
};
EngineRun runEngineToEnd(const std::filesystem::path& dataDir, EngineProcess::Env env, std::chrono::seconds limit);

}  // namespace testing_support
