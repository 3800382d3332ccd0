#include "core/supervisor.hpp"

#include <algorithm>


namespace tolvenar::connector {

namespace {

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xF]);
  }
  return out;
}

const std::string PORT_TAKEN =
    "Le port 3784 est occupé. Ferme l'ancien connecteur seulement si aucune collecte n'est active, puis clic droit sur "
    "TL > Redémarrer le moteur.";

}  // namespace

Supervisor::Supervisor(System& system, EnvLookup env, bool autoOpen)
    : system_(system), env_(std::move(env)), autoOpen_(autoOpen) {}

Supervisor::~Supervisor() {
  // A start sequence may still add its exit watcher while we wait for it.
  for (;;) {
    std::vector<Worker> running;
    {
      std::lock_guard lock(mu_);
      running.swap(threads_);
    }
    if (running.empty()) break;
    for (auto& worker : running) worker.thread.join();
  }
}

void Supervisor::runWorker(std::function<void()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({std::thread([work = std::move(work), done] {
                        work();
                        done->store(true);
                      }),
                      done});
}

// Each start adds two threads; those of earlier starts have ended and are joined here.
void Supervisor::joinFinishedWorkers() {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& worker : finished) worker.thread.join();
}

void Supervisor::change(const std::string& phaseWord, const std::string& detail) {
  {
    std::lock_guard lock(mu_);
    phase_ = phaseWord;
    detail_ = detail;
  }
  system_.post(PHASE_MESSAGE);
}

Snapshot Supervisor::snapshot() const {
  std::lock_guard lock(mu_);
  return {phase_, detail_, token_};
}

bool Supervisor::processRunning() const {
  std::lock_guard lock(mu_);
  return cmd_ != nullptr;
}

bool Supervisor::windowDestroyed() const {
  std::lock_guard lock(mu_);
  return windowDestroyed_;
}

std::size_t Supervisor::threadCount() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

bool Supervisor::threadsEnded() const {
  std::lock_guard lock(mu_);
  return std::all_of(threads_.begin(), threads_.end(), [](const Worker& w) { return w.done->load(); });
}

void Supervisor::start() {
  joinFinishedWorkers();
  bool open = false;
  {
    std::lock_guard lock(mu_);
    if (phase_ == phase::STARTING || phase_ == phase::READY || phase_ == phase::INSTALLING || phase_ == phase::QUITTING) {
      return;
    }
    phase_ = phase::STARTING;
    detail_.clear();
    open = autoOpen_;
    autoOpen_ = false;  // only the first start opens the portal by itself
    runWorker([this, open] { startSequence(open); });
  }
}

void Supervisor::restart() {
  bool started = false;
  {
    std::lock_guard lock(mu_);
    started = cmd_ != nullptr || phase_ == phase::INSTALLING || phase_ == phase::STARTING;
  }
  if (started) {
    system_.box("Le moteur est déjà démarré ou en cours de démarrage.", BOX_INFORMATION);
    return;
  }
  start();
}

void Supervisor::quit(QuitAsk ask) {
  // A second "Quitter" reaches us through the modal loop of the first one's boxes.
  {
    std::lock_guard lock(mu_);
    if (quitRunning_) return;
    quitRunning_ = true;
  }
  askQuit(ask);
  std::lock_guard lock(mu_);
  quitRunning_ = false;
}

void Supervisor::askQuit(QuitAsk ask) {
  const Snapshot now = snapshot();
  if (now.phase == phase::INSTALLING || now.phase == phase::STARTING) {
    system_.box("Installation ou démarrage en cours. Attends la fin.", BOX_WARNING);
    return;
  }
  bool answered = false;
  {
    std::lock_guard lock(mu_);
    if (!cmd_) {
      windowDestroyed_ = true;
      return;
    }
    answered = answered_;
  }
  if (now.phase == phase::QUITTING) {
    // Asked to quit and still running: the only way left is to end it.
    endProcess("Le moteur n’a pas encore fini de s’arrêter. L’arrêter tout de suite et quitter le connecteur ?");
    return;
  }
  const auto status = system_.request("GET", "/tray/status", now.token);
  if (const auto* failure = std::get_if<Failure>(&status)) {
    if (!answered) {
      // It never answered, so it holds no work; without this the port stays taken until logoff.
      endProcess("Le moteur n’a jamais répondu (" + failure->text + ").\nQuitter le connecteur Tolvenar et arrêter le moteur ?");
      return;
    }
    system_.box("Impossible de confirmer l'arrêt sécurisé : " + failure->text + ". Consulte les journaux.", BOX_ERROR);
    return;
  }
  if (std::get<Status>(status).busy) {
    system_.box(
        "Une collecte ou une synchronisation est en cours. Arrête-la dans Tolvenar et attends la fin avant de quitter.",
        BOX_WARNING);
    return;
  }
  if (ask == QuitAsk::Confirm && system_.box("Quitter le connecteur Tolvenar ?", BOX_QUESTION) != ANSWER_YES) return;
  {
    std::lock_guard lock(mu_);
    if (!cmd_) {  // it ended while the question was open
      windowDestroyed_ = true;
      return;
    }
    phase_ = phase::QUITTING;
    detail_.clear();
    quitRequested_ = true;
  }
  system_.post(PHASE_MESSAGE);
  const auto answer = system_.request("POST", "/tray/quit", now.token);
  const auto* failure = std::get_if<Failure>(&answer);
  // Only the engine's own refusal means it goes on. A failure on our side (a time-out while
  // it closes) leaves the quit standing: the exit watcher ends the connector.
  if (!failure || failure->status == 0) return;
  {
    std::lock_guard lock(mu_);
    quitRequested_ = false;
    if (phase_ == phase::QUITTING) {
      phase_ = phase::READY;
      detail_.clear();
    }
  }
  system_.post(PHASE_MESSAGE);
  system_.box(failure->text, BOX_ERROR);
}

void Supervisor::endProcess(const std::string& question) {
  if (system_.box(question, BOX_QUESTION) != ANSWER_YES) return;
  std::shared_ptr<EngineProcess> process;
  {
    std::lock_guard lock(mu_);
    process = cmd_;
    if (!process) {
      windowDestroyed_ = true;
      return;
    }
    phase_ = phase::QUITTING;
    detail_.clear();
    quitRequested_ = true;
  }
  system_.post(PHASE_MESSAGE);
  process->terminate();
}

void Supervisor::startSequence(bool open) {
  const Paths places = paths(env_);
  auto fail = [this](const std::string& detail) { change(phase::FAILED, detail); };

  // 1. The port must be free.
  if (system_.tcpConnects(PORT, std::chrono::seconds(1))) {
    const std::string details = system_.portDetails();
    fail(details.empty() ? PORT_TAKEN : PORT_TAKEN + "\nProcessus : " + details);
    return;
  }
  // 2. The engine executable.
  const std::string program = joinPath({places.appDir, "moteur.exe"});
  if (!system_.fileExists(program)) {
    fail("Moteur absent. Relance l'installateur.");
    return;
  }
  // 3. The log folder.
  if (auto error = system_.createFolders(places.logDir)) {
    fail(*error);
    return;
  }
  change(phase::STARTING, "Démarrage du moteur");
  // 4. A fresh token for this process.
  unsigned char bytes[32];
  if (auto error = system_.randomBytes(bytes, sizeof bytes)) {
    fail(*error);
    return;
  }
  const std::string token = hex(bytes, sizeof bytes);
  // 5. The engine, by its start contract.
  EngineLaunch launch{program, places.appDir,
                      {{"TOLVENAR_TRAY_TOKEN", token}, {"TOLVENAR_PAIR_FILE", places.pairFile}, {"PORT", "3784"}},
                      joinPath({places.logDir, "moteur.log"})};
  auto spawned = system_.spawn(launch);
  if (const auto* failure = std::get_if<Failure>(&spawned)) {
    fail(failure->text);
    return;
  }
  auto process = std::get<std::shared_ptr<EngineProcess>>(spawned);
  auto ended = std::make_shared<bool>(false);
  {
    std::lock_guard lock(mu_);
    token_ = token;
    cmd_ = process;
    answered_ = false;
    quitRequested_ = false;
    runWorker([this, process, ended] { exitWatcher(process, ended); });
  }
  // 6. Readiness.
  for (int attempt = 0; attempt < READINESS_ATTEMPTS; ++attempt) {
    {
      std::lock_guard lock(mu_);
      if (*ended) return;  // the exit watcher has reported
    }
    if (std::holds_alternative<Status>(system_.request("GET", "/tray/status", token))) {
      {
        std::lock_guard lock(mu_);
        if (*ended) return;  // it answered, then ended: the exit watcher's report stands
        phase_ = phase::READY;
        detail_.clear();
        answered_ = true;
      }
      system_.post(PHASE_MESSAGE);
      if (open) system_.post(PORTAL_MESSAGE);
      return;
    }
    system_.sleep(READINESS_PAUSE);
  }
  fail("Le moteur ne répond pas. Consulte les journaux. Ne lance pas une seconde instance.");
}

void Supervisor::exitWatcher(std::shared_ptr<EngineProcess> process, std::shared_ptr<bool> ended) {
  const auto waitError = process->wait();
  bool quitting = false;
  {
    // The end signal is set with the record cleared, so that no poll follows the report.
    std::lock_guard lock(mu_);
    quitting = phase_ == phase::QUITTING || quitRequested_;
    quitRequested_ = false;
    token_.clear();
    cmd_.reset();
    *ended = true;
  }
  if (quitting) {
    system_.post(STOP_MESSAGE);
  } else {
    std::string detail = "Moteur arrêté. Consulte les journaux ou redémarre le moteur.";
    if (waitError) detail += " " + *waitError;
    change(phase::FAILED, detail);
  }
}

}  // namespace tolvenar::connector
