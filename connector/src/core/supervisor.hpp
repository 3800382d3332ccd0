#pragma once

// The engine supervisor of tray mode: one engine process, its record and its phases.
// Written against a small system interface so that every branch is tested with a fake.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.hpp"
#include "core/tray-client.hpp"

namespace tolvenar::connector {

namespace phase {
inline const std::string STOPPED = "arrêté";
inline const std::string STARTING = "démarrage";
inline const std::string INSTALLING = "installation";  // kept in the list; a native engine never enters it
inline const std::string READY = "prêt";
inline const std::string FAILED = "erreur";
inline const std::string QUITTING = "arrêt";
}  // namespace phase

// Private window messages of the connector.
constexpr unsigned ICON_MESSAGE = 0x8001;
constexpr unsigned PHASE_MESSAGE = 0x8002;
constexpr unsigned STOP_MESSAGE = 0x8003;
constexpr unsigned PORTAL_MESSAGE = 0x8004;
// From the uninstaller: quit without the confirmation it already asked for.
constexpr unsigned UNINSTALL_MESSAGE = 0x8005;

enum class QuitAsk { Confirm, Unattended };

// Message box flags and the answer that counts as yes.
constexpr unsigned BOX_ERROR = 16;
constexpr unsigned BOX_QUESTION = 36;
constexpr unsigned BOX_WARNING = 48;
constexpr unsigned BOX_INFORMATION = 64;
constexpr int ANSWER_YES = 6;

class EngineProcess {
 public:
  virtual ~EngineProcess() = default;
  // Blocks until the process ends; an error text when waiting reports one ("exit status 1").
  virtual std::optional<std::string> wait() = 0;
  // Ends the process at once; its wait() then returns.
  virtual void terminate() = 0;
};

struct EngineLaunch {
  std::string program;      // moteur.exe in the engine directory
  std::string directory;    // the engine directory
  std::vector<std::pair<std::string, std::string>> environment;  // appended to the connector's own
  std::string logFile;      // standard output and error, created or truncated
};

class System {
 public:
  virtual ~System() = default;
  virtual bool tcpConnects(std::uint16_t port, std::chrono::milliseconds limit) = 0;
  virtual std::string portDetails() = 0;  // "name (PID n)" of the listener, or empty
  virtual bool fileExists(const std::string& path) = 0;
  virtual std::optional<std::string> createFolders(const std::string& path) = 0;  // error text
  virtual std::optional<std::string> randomBytes(unsigned char* out, std::size_t size) = 0;
  // Starts the engine with its log open; the error text when it cannot.
  virtual std::variant<std::shared_ptr<EngineProcess>, Failure> spawn(const EngineLaunch& launch) = 0;
  virtual Result<Status> request(const std::string& method, const std::string& path, const std::string& token) = 0;
  virtual void post(unsigned message) = 0;
  virtual int box(const std::string& text, unsigned flags) = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

struct Snapshot {
  std::string phase;
  std::string detail;
  std::string token;
};

class Supervisor {
 public:
  static constexpr std::uint16_t PORT = 3784;
  static constexpr int READINESS_ATTEMPTS = 80;
  static constexpr std::chrono::milliseconds READINESS_PAUSE{500};

  Supervisor(System& system, EnvLookup env, bool autoOpen);
  ~Supervisor();  // waits for the background threads

  void change(const std::string& phaseWord, const std::string& detail);
  Snapshot snapshot() const;
  bool processRunning() const;

  void start();
  void restart();  // the menu's "Redémarrer le moteur"
  // "Quitter" and the window's close request; one arriving while another runs is ignored.
  void quit(QuitAsk ask = QuitAsk::Confirm);
  // The window is destroyed when quit finds no process, or when the engine ended after a quit.
  bool windowDestroyed() const;
  // Threads kept for joining, and whether all of them have ended (for tests).
  std::size_t threadCount() const;
  bool threadsEnded() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void startSequence(bool open);
  void exitWatcher(std::shared_ptr<EngineProcess> process, std::shared_ptr<bool> ended);
  void askQuit(QuitAsk ask);
  void endProcess(const std::string& question);
  void runWorker(std::function<void()> work);  // with mu_ held
  void joinFinishedWorkers();

  System& system_;
  EnvLookup env_;
  mutable std::mutex mu_;
  std::string phase_ = phase::STOPPED;
  std::string detail_;
  std::string token_;
  std::shared_ptr<EngineProcess> cmd_;
  bool autoOpen_;
  bool answered_ = false;       // the running process answered a status request once
  bool quitRunning_ = false;    // a quit is between its first question and its end
  bool quitRequested_ = false;  // the engine was asked to quit: its end is no error
  bool windowDestroyed_ = false;
  std::vector<Worker> threads_;
};

}  // namespace tolvenar::connector
