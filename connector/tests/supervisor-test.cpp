/*
 * Drives the real Supervisor over a fake Windows and an engine process that ends on command.
 * start() launches the fake engine and polls /tray/status until it answers, while a second thread
 * waits for the process to end; the tests follow this through snapshot(), the requests, the boxes
 * and the posted messages. FakeSystem is called from these threads as well as the test's, so its
 * records sit behind one mutex. Each test that starts an engine also ends its process, directly or
 * through terminate(), because the waiting thread blocks in wait() until then.
 */
#include "core/supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>

namespace tolvenar::connector {
namespace {

using namespace std::chrono_literals;

// A process that ends when the test says so.
class FakeProcess : public EngineProcess {
 public:
  // The predicate covers both orders: if end() came first, ended_ is already true and the call
  // returns at once; it stays true, so nothing is lost when the watcher starts late.
  std::optional<std::string> wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ended_; });
    return error_;
  }
  // The flag is set before the end is announced, so whoever sees the process ended also finds
  // `terminated` true.
  void terminate() override {
    terminated = true;
    end("exit status 1");
  }
  std::atomic<bool> terminated{false};
  void end(std::optional<std::string> error = std::nullopt) {
    std::lock_guard lock(mu_);
    ended_ = true;
    error_ = std::move(error);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::optional<std::string> error_;
};

// The settings say how Windows and the engine behave, the records below `mu` what the supervisor
// did. The mutex is not recursive, so the hooks run without it: onBox may call quit(), which can
// come back into request() and box() of this same object.
class FakeSystem : public System {
 public:
  bool portTaken = false;
  std::string listener;
  bool engineInstalled = true;
  std::optional<std::string> folderError;
  bool spawnFails = false;
  bool endAtOnce = false;  // the process exits with status 1 as soon as it starts
  int readyAfter = 0;      // status requests that fail before one succeeds; -1: never
  Status status;
  std::optional<Failure> quitFailure;  // status 0: lost on our side; otherwise the engine's refusal
  bool quitEndsEngine = false;         // the engine ends as it receives the quit request
  std::deque<int> answers;  // message box answers, IDNO when empty
  std::function<void()> onStatus;  // run at each status request, outside the fake's lock
  std::function<void()> onBox;     // run while a box is open, as its modal loop would

  std::mutex mu;
  std::vector<unsigned> posted;
  std::vector<std::pair<std::string, unsigned>> boxes;
  std::vector<std::string> requests;
  std::vector<EngineLaunch> launches;
  std::shared_ptr<FakeProcess> process;
  int statusCalls = 0;

  bool tcpConnects(std::uint16_t, std::chrono::milliseconds) override { return portTaken; }
  std::string portDetails() override { return listener; }
  bool fileExists(const std::string&) override { return engineInstalled; }
  std::optional<std::string> createFolders(const std::string&) override { return folderError; }
  std::optional<std::string> randomBytes(unsigned char* out, std::size_t size) override {
    // A fixed pattern that makes the token predictable: bytes 1, 8, 15 give 01, 08, 0f in
    // hexadecimal, and a swapped digit order would show at once.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i * 7 + 1);
    return std::nullopt;
  }
  std::variant<std::shared_ptr<EngineProcess>, Failure> spawn(const EngineLaunch& launch) override {
    std::lock_guard lock(mu);
    // Recorded before the fault, so `launches` counts attempts: one even for a process that could
    // not start.
    launches.push_back(launch);
    if (spawnFails) return Failure{"fichier introuvable"};
    process = std::make_shared<FakeProcess>();
    if (endAtOnce) process->end("exit status 1");
    return process;
  }
  Result<Status> request(const std::string& method, const std::string& path, const std::string& token) override {
    // Before the lock, since the hook may touch the process or wait on the supervisor. A request
    // with an empty token skips it and is refused below.
    if (path == "/tray/status" && onStatus && !token.empty()) onStatus();
    std::lock_guard lock(mu);
    requests.push_back(method + " " + path);
    if (token.empty()) return Failure{"Moteur non démarré"};
    if (path == "/tray/status") {
      ++statusCalls;
      // With readyAfter = 3, calls 1 to 3 fail and the 4th succeeds. The count is not reset by a
      // restart, so a restarted engine answers at its first poll.
      if (readyAfter < 0 || statusCalls <= readyAfter) return Failure{"connexion refusée"};
      return status;
    }
    if (path == "/tray/quit") {
      // Ends the process before the answer is given, which plays an engine that closes while its
      // reply is lost. end() takes only the process's own lock, so calling it under `mu` cannot
      // block on this object.
      if (quitEndsEngine) process->end();
      if (quitFailure) return *quitFailure;
    }
    return Status{};
  }
  void post(unsigned message) override {
    std::lock_guard lock(mu);
    posted.push_back(message);
  }
  int box(const std::string& text, unsigned flags) override {
    int answer = 7;
    {
      std::lock_guard lock(mu);
      boxes.emplace_back(text, flags);
      if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
      }
    }
    // Outside the block above, with the answer already drawn: a box opened from the hook takes the
    // next one in the queue.
    if (onBox) onBox();
    return answer;
  }
  // Polls run back to back unless a test makes them wait for another thread.
  std::function<void()> onSleep;
  // The requested duration is ignored: one real millisecond lets the other threads run while 80
  // polls stay short.
  void sleep(std::chrono::milliseconds) override {
    if (onSleep) onSleep();
    else std::this_thread::sleep_for(1ms);
  }

  int count(unsigned message) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(posted.begin(), posted.end(), message));
  }
  int count(const std::string& request) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(requests.begin(), requests.end(), request));
  }
  std::vector<std::pair<std::string, unsigned>> shown() {
    std::lock_guard lock(mu);
    return boxes;
  }
};

EnvLookup localAppData() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (name == "LOCALAPPDATA") return std::string("C:\\Users\\U\\AppData\\Local");
    return std::nullopt;
  };
}

// Waits until the supervisor's phase settles on `expected`; a deadline, not a count of turns,
// so that a loaded machine only makes it slower.
Snapshot settle(const Supervisor& supervisor, const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A phase that lasts less than one turn can be overlooked, so tests wait for phases that hold
    // until something is done. After the deadline the last snapshot is returned, and the caller's
    // comparison fails with the phase actually reached.
    const Snapshot now = supervisor.snapshot();
    if (now.phase == expected) return now;
    std::this_thread::sleep_for(1ms);
  }
  return supervisor.snapshot();
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Tested before the deadline, so a condition that is already true succeeds at once.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Supervisor, StartFailuresSetTheErrorPhaseWithTheirDetail) {
  const std::string portText =
      "Le port 3784 est occupé. Ferme l'ancien connecteur seulement si aucune collecte n'est active, puis clic droit "
      "sur TL > Redémarrer le moteur.";
  struct Case {
    const char* what;
    std::function<void(FakeSystem&)> setup;
    std::string detail;
    // Whether spawn() was reached, not whether a process resulted: true for "process not started".
    bool launched = false;
  };
  const Case cases[] = {
      {"port taken", [](FakeSystem& s) { s.portTaken = true; }, portText},
      {"port taken, listener known", [](FakeSystem& s) { s.portTaken = true; s.listener = "moteur (PID 42)"; },
       portText + "\nProcessus : moteur (PID 42)"},
      {"engine missing", [](FakeSystem& s) { s.engineInstalled = false; }, "Moteur absent. Relance l'installateur."},
      {"log folder", [](FakeSystem& s) { s.folderError = "Accès refusé"; }, "Accès refusé"},
      {"process not started", [](FakeSystem& s) { s.spawnFails = true; }, "fichier introuvable", true},
      {"never answers", [](FakeSystem& s) { s.readyAfter = -1; },
       "Le moteur ne répond pas. Consulte les journaux. Ne lance pas une seconde instance.", true},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    c.setup(system);
    {
      // The supervisor lives in an inner block and is gone, with its threads, before the counters
      // are read without the lock; `system` is declared outside because it must outlive it.
      Supervisor supervisor(system, localAppData(), false);
      supervisor.start();
      const Snapshot now = settle(supervisor, phase::FAILED);
      EXPECT_EQ(now.phase, phase::FAILED) << c.what;
      EXPECT_EQ(now.detail, c.detail) << c.what;
      // Null when spawning was not reached or failed; otherwise the process still runs, and the
      // watcher could not leave wait().
      if (system.process) system.process->end();
    }
    EXPECT_EQ(system.launches.size(), c.launched ? 1u : 0u) << c.what;
    // Only an engine that was launched and stays silent is polled, and exactly READINESS_ATTEMPTS
    // times; an earlier fault must not cause a single status request.
    EXPECT_EQ(system.statusCalls, c.detail.starts_with("Le moteur ne répond pas") ? Supervisor::READINESS_ATTEMPTS : 0)
        << c.what;
  }
}

TEST(Supervisor, EngineStartsByItsContractAndOpensThePortalOnlyTheFirstTime) {
  FakeSystem system;
  system.readyAfter = 3;
  Supervisor supervisor(system, localAppData(), true);
  supervisor.start();
  EXPECT_EQ(settle(supervisor, phase::READY).phase, phase::READY);
  ASSERT_EQ(system.launches.size(), 1u);
  const auto& launch = system.launches[0];
  const std::string root = "C:\\Users\\U\\AppData\\Local\\Tolvenar\\Connecteur";
  EXPECT_EQ(launch.program, root + "\\moteur-3.4.11\\moteur.exe");
  EXPECT_EQ(launch.directory, root + "\\moteur-3.4.11");
  EXPECT_EQ(launch.logFile, root + "\\journaux\\moteur.log");
  ASSERT_EQ(launch.environment.size(), 3u);
  EXPECT_EQ(launch.environment[0].first, "TOLVENAR_TRAY_TOKEN");
  EXPECT_EQ(launch.environment[0].second.size(), 64u);
  EXPECT_EQ(launch.environment[0].second.substr(0, 4), "0108");  // high half of each byte first
  EXPECT_EQ(launch.environment[1], (std::pair<std::string, std::string>{"TOLVENAR_PAIR_FILE", root + "\\liaison.key"}));
  EXPECT_EQ(launch.environment[2], (std::pair<std::string, std::string>{"PORT", "3784"}));
  EXPECT_EQ(supervisor.snapshot().token, launch.environment[0].second);
  EXPECT_EQ(system.count(PORTAL_MESSAGE), 1);

  // The engine stops by itself; a restart from the menu does not open the portal again.
  system.process->end("exit status 3");
  EXPECT_EQ(settle(supervisor, phase::FAILED).detail, "Moteur arrêté. Consulte les journaux ou redémarre le moteur. exit status 3");
  supervisor.restart();
  EXPECT_EQ(settle(supervisor, phase::READY).phase, phase::READY);
  EXPECT_EQ(system.count(PORTAL_MESSAGE), 1);
  system.process->end();
  settle(supervisor, phase::FAILED);
}

TEST(Supervisor, NoPollFollowsTheReportOfTheEnginesEnd) {
  // Each pause lasts until the exit watcher has reported: the next turn must see it and stop,
  // however the threads are scheduled. Without the end signal the polling would go on to 80.
  struct Case {
    const char* what;
    bool endAtOnce;
  };
  for (const Case c : {Case{"ended before the first poll", true}, Case{"ended during the first poll", false}}) {
    FakeSystem system;
    system.endAtOnce = c.endAtOnce;
    system.readyAfter = -1;
    // An optional, so it can be destroyed before statusCalls is read, yet already exists when the
    // hooks that refer to it are set.
    std::optional<Supervisor> supervisor(std::in_place, system, localAppData(), false);
    system.onStatus = [&] {
      if (!c.endAtOnce) system.process->end("exit status 1");
    };
    // Runs in the start sequence's thread and holds it between two polls until the watcher has set
    // the phase.
    system.onSleep = [&] { settle(*supervisor, phase::FAILED); };
    supervisor->start();
    const Snapshot now = settle(*supervisor, phase::FAILED);
    EXPECT_EQ(now.detail, "Moteur arrêté. Consulte les journaux ou redémarre le moteur. exit status 1") << c.what;
    EXPECT_EQ(now.token, "") << c.what;
    supervisor.reset();  // the start sequence has ended
    // 0 when the watcher reports before the first poll, 1 when that poll was already under way;
    // the second case needs its one poll to end the process.
    EXPECT_LE(system.statusCalls, 1) << c.what;
  }
}

TEST(Supervisor, RestartRefusedWhileAProcessRuns) {
  FakeSystem system;
  Supervisor supervisor(system, localAppData(), false);
  supervisor.start();
  settle(supervisor, phase::READY);
  supervisor.restart();
  ASSERT_EQ(system.boxes.size(), 1u);
  EXPECT_EQ(system.boxes[0], (std::pair<std::string, unsigned>{"Le moteur est déjà démarré ou en cours de démarrage.", 64}));
  EXPECT_EQ(system.launches.size(), 1u);
  system.process->end();
  settle(supervisor, phase::FAILED);
}

TEST(Supervisor, QuitRules) {
  {
    // No process: the connector ends without a question.
    FakeSystem system;
    Supervisor supervisor(system, localAppData(), false);
    supervisor.quit();
    // Read without waiting, since with no process to end quit() finishes within the call.
    EXPECT_TRUE(supervisor.windowDestroyed());
    EXPECT_TRUE(system.boxes.empty());
  }
  {
    // Busy: a warning, nothing else.
    FakeSystem system;
    system.status.busy = true;
    Supervisor supervisor(system, localAppData(), false);
    supervisor.start();
    settle(supervisor, phase::READY);
    supervisor.quit();
    ASSERT_EQ(system.boxes.size(), 1u);
    EXPECT_EQ(system.boxes[0].second, BOX_WARNING);
    EXPECT_EQ(supervisor.snapshot().phase, phase::READY);
    system.process->end();
    settle(supervisor, phase::FAILED);
  }
  {
    // Refused quit: back to ready, the refusal shown.
    FakeSystem system;
    system.answers = {ANSWER_YES};
    // A status of 409 means that the engine did answer and goes on running, so the phase returns
    // to ready; without a status it would stay at QUITTING.
    system.quitFailure = Failure{"Un traitement ou une synchronisation est en cours. (409)", 409};
    Supervisor supervisor(system, localAppData(), false);
    supervisor.start();
    settle(supervisor, phase::READY);
    supervisor.quit();
    EXPECT_EQ(supervisor.snapshot().phase, phase::READY);
    ASSERT_EQ(system.boxes.size(), 2u);
    EXPECT_EQ(system.boxes[0], (std::pair<std::string, unsigned>{"Quitter le connecteur Tolvenar ?", 36}));
    EXPECT_EQ(system.boxes[1].first, "Un traitement ou une synchronisation est en cours. (409)");
    system.process->end();
    settle(supervisor, phase::FAILED);
  }
  {
    // Confirmed quit: the engine's end destroys the window instead of reporting an error.
    FakeSystem system;
    system.answers = {ANSWER_YES};
    Supervisor supervisor(system, localAppData(), false);
    supervisor.start();
    settle(supervisor, phase::READY);
    supervisor.quit();
    EXPECT_EQ(supervisor.snapshot().phase, phase::QUITTING);
    system.process->end();
    for (int i = 0; i < 1000 && system.count(STOP_MESSAGE) == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(system.count(STOP_MESSAGE), 1);
    EXPECT_EQ(supervisor.snapshot().phase, phase::QUITTING);
  }
  {
    // Asked by the uninstaller: no question of its own, the engine's busy refusal still holds.
    FakeSystem system;
    Supervisor supervisor(system, localAppData(), false);
    supervisor.start();
    settle(supervisor, phase::READY);
    // Changed after readiness: quit() must ask for the status afresh rather than use an earlier
    // one.
    system.status.busy = true;
    supervisor.quit(QuitAsk::Unattended);
    ASSERT_EQ(system.boxes.size(), 1u);
    EXPECT_EQ(system.boxes[0].second, BOX_WARNING);
    system.status.busy = false;
    supervisor.quit(QuitAsk::Unattended);
    EXPECT_EQ(system.boxes.size(), 1u);
    EXPECT_EQ(supervisor.snapshot().phase, phase::QUITTING);
    // The busy attempt stopped before this request; only the second one sent it.
    EXPECT_EQ(system.count("POST /tray/quit"), 1);
    system.process->end();
    EXPECT_TRUE(eventually([&] { return system.count(STOP_MESSAGE) == 1; }));
  }
}

TEST(Supervisor, AQuitLostOnOurSideStillEndsTheConnector) {
  // The engine receives the quit and closes, but its answer is lost (a time-out while it
  // finishes): the phase stays "arrêt" and its end is the connector's end, not an error.
  struct Case {
    const char* what;
    bool endsBeforeAnswer;
  };
  for (const Case c : {Case{"ends before our time-out", true}, Case{"ends after it", false}}) {
    FakeSystem system;
    system.answers = {ANSWER_YES};
    // No status given, unlike the 409 above: the failure counts as lost on our side, and the
    // engine may well be closing.
    system.quitFailure = Failure{"Moteur injoignable : pas de réponse en 2.5 s (timeout)"};
    system.quitEndsEngine = c.endsBeforeAnswer;
    Supervisor supervisor(system, localAppData(), false);
    supervisor.start();
    settle(supervisor, phase::READY);
    supervisor.quit();
    // Only here can QUITTING be observed before the end; in the other case the engine has already
    // ended when quit() returns.
    if (!c.endsBeforeAnswer) {
      EXPECT_EQ(supervisor.snapshot().phase, phase::QUITTING) << c.what;
      system.process->end();
    }
    EXPECT_TRUE(eventually([&] { return system.count(STOP_MESSAGE) == 1; })) << c.what;
    EXPECT_EQ(supervisor.snapshot().phase, phase::QUITTING) << c.what;
    EXPECT_EQ(system.shown().size(), 1u) << c.what;  // the question only
  }
}

TEST(Supervisor, AQuitArrivingWhileTheFirstAsksIsIgnored) {
  FakeSystem system;
  system.answers = {ANSWER_YES};
  Supervisor supervisor(system, localAppData(), false);
  supervisor.start();
  settle(supervisor, phase::READY);
  int again = 0;  // "Quitter" once more from the icon, through the box's loop
  system.onBox = [&] {
    // Only the first box triggers the second quit(); if that one wrongly opened a box, the counter
    // would stop an endless recursion and the comparison below would show it.
    if (again++ == 0) supervisor.quit();
  };
  supervisor.quit();
  system.onBox = nullptr;
  EXPECT_EQ(system.shown(), (std::vector<std::pair<std::string, unsigned>>{{"Quitter le connecteur Tolvenar ?", 36}}));
  EXPECT_EQ(system.count("POST /tray/quit"), 1);
  EXPECT_EQ(supervisor.snapshot().phase, phase::QUITTING);
  system.process->end();
  EXPECT_TRUE(eventually([&] { return system.count(STOP_MESSAGE) == 1; }));
}

TEST(Supervisor, AnEngineEndingWhileTheQuestionIsOpenEndsTheConnector) {
  FakeSystem system;
  system.answers = {ANSWER_YES};
  Supervisor supervisor(system, localAppData(), false);
  supervisor.start();
  settle(supervisor, phase::READY);
  system.onBox = [&] {
    system.process->end("exit status 1");
    // Waiting here fixes the order: the answer yes reaches quit() only after the end has been
    // reported.
    settle(supervisor, phase::FAILED);
  };
  supervisor.quit();
  EXPECT_TRUE(supervisor.windowDestroyed());
  // The yes applies to an engine that is already gone, so nothing is sent and the connector ends
  // directly.
  EXPECT_EQ(system.count("POST /tray/quit"), 0);
}

TEST(Supervisor, AnEngineThatCannotBeAskedIsEndedAfterTheConfirmation) {
  struct Case {
    const char* what;
    std::function<void(FakeSystem&, Supervisor&)> reach;  // brings the engine to where asking fails
    std::string question;
  };
  const Case cases[] = {
      {"never answered",
       [](FakeSystem& s, Supervisor& supervisor) {
         // FAILED here does not mean ended: the polls ran out while the process goes on, so
         // quitting has to deal with it.
         s.readyAfter = -1;
         supervisor.start();
         settle(supervisor, phase::FAILED);
       },
       "Le moteur n’a jamais répondu (connexion refusée).\nQuitter le connecteur Tolvenar et arrêter le moteur ?"},
      {"asked to quit, still running",
       [](FakeSystem& s, Supervisor& supervisor) {
         s.answers = {ANSWER_YES};
         s.quitFailure = Failure{"Moteur injoignable : pas de réponse en 2.5 s (timeout)"};
         supervisor.start();
         settle(supervisor, phase::READY);
         supervisor.quit();
         // Drops the first question, so the one box expected below is the second quit()'s.
         s.boxes.clear();
       },
       "Le moteur n’a pas encore fini de s’arrêter. L’arrêter tout de suite et quitter le connecteur ?"},
  };
  for (const auto& c : cases) {
    // Both answers, each on a fresh engine: a refusal must leave it running, a yes must end it
    // through terminate().
    for (const int answer : {7, ANSWER_YES}) {
      FakeSystem system;
      Supervisor supervisor(system, localAppData(), false);
      c.reach(system, supervisor);
      system.answers = {answer};
      supervisor.quit();
      ASSERT_EQ(system.shown().size(), 1u) << c.what;
      EXPECT_EQ(system.shown()[0], (std::pair<std::string, unsigned>{c.question, 36})) << c.what;
      EXPECT_EQ(system.process->terminated, answer == ANSWER_YES) << c.what;
      if (answer == ANSWER_YES) {
        EXPECT_TRUE(eventually([&] { return system.count(STOP_MESSAGE) == 1; })) << c.what;
      } else {
        // Left running by the refusal, so the test ends it itself to release the watcher.
        system.process->end();
      }
    }
  }
}

TEST(Supervisor, ThreadsOfEarlierStartsAreJoined) {
  // Each start leaves two ended threads; a connector restarted all day must not pile them up.
  FakeSystem system;
  Supervisor supervisor(system, localAppData(), false);
  for (int i = 0; i < 3; ++i) {
    supervisor.start();
    settle(supervisor, phase::READY);
    // Without joining, the count would read 2, 4, 6 over the three turns.
    EXPECT_EQ(supervisor.threadCount(), 2u) << i;  // this start's sequence and watcher only
    system.process->end();
    settle(supervisor, phase::FAILED);
    // FAILED can be seen while the watcher is still finishing, so the test waits until both
    // threads have ended before starting again.
    EXPECT_TRUE(eventually([&] { return supervisor.threadsEnded(); })) << i;
  }
}

}  // namespace
}  // namespace tolvenar::connector
