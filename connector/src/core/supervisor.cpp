#include "core/supervisor.hpp"

#include <atomic>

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
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mu_);
      running.swap(threads_);
    }
    if (running.empty()) break;
    for (auto& t : running) t.join();
  }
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

void Supervisor::destroyWindow() {
  std::lock_guard lock(mu_);
  windowDestroyed_ = true;
}

void Supervisor::start() {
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
    threads_.emplace_back([this, open] { startSequence(open); });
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

void Supervisor::quit() {
  const Snapshot now = snapshot();
  if (now.phase == phase::INSTALLING || now.phase == phase::STARTING) {
    system_.box("Installation ou démarrage en cours. Attends la fin.", BOX_WARNING);
    return;
  }
  if (!processRunning()) {
    destroyWindow();
    return;
  }
  const auto status = system_.request("GET", "/tray/status", now.token);
  if (const auto* failure = std::get_if<Failure>(&status)) {
    system_.box("Impossible de confirmer l'arrêt sécurisé : " + failure->text + ". Consulte les journaux.", BOX_ERROR);
    return;
  }
  if (std::get<Status>(status).busy) {
    system_.box(
        "Une collecte ou une synchronisation est en cours. Arrête-la dans Tolvenar et attends la fin avant de quitter.",
        BOX_WARNING);
    return;
  }
  if (system_.box("Quitter le connecteur Tolvenar ?", BOX_QUESTION) != ANSWER_YES) return;
  change(phase::QUITTING, "");
  const auto answer = system_.request("POST", "/tray/quit", snapshot().token);
  if (const auto* failure = std::get_if<Failure>(&answer)) {
    change(phase::READY, "");
    system_.box(failure->text, BOX_ERROR);
  }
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
  {
    std::lock_guard lock(mu_);
    token_ = token;
    cmd_ = process;
  }
  auto ended = std::make_shared<bool>(false);
  {
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, process, ended] { exitWatcher(process, ended); });
  }
  // 6. Readiness.
  for (int attempt = 0; attempt < READINESS_ATTEMPTS; ++attempt) {
    {
      std::lock_guard lock(mu_);
      if (*ended) return;  // the exit watcher has reported
    }
    if (std::holds_alternative<Status>(system_.request("GET", "/tray/status", token))) {
      change(phase::READY, "");
      if (open) system_.post(PORTAL_MESSAGE);
      return;
    }
    system_.sleep(READINESS_PAUSE);
  }
  fail("Le moteur ne répond pas. Consulte les journaux. Ne lance pas une seconde instance.");
}

void Supervisor::exitWatcher(std::shared_ptr<EngineProcess> process, std::shared_ptr<bool> ended) {
  const auto waitError = process->wait();
  std::string seen;
  {
    std::lock_guard lock(mu_);
    seen = phase_;
    token_.clear();
    cmd_.reset();
  }
  if (seen == phase::QUITTING) {
    system_.post(STOP_MESSAGE);
  } else {
    std::string detail = "Moteur arrêté. Consulte les journaux ou redémarre le moteur.";
    if (waitError) detail += " " + *waitError;
    change(phase::FAILED, detail);
  }
  std::lock_guard lock(mu_);
  *ended = true;
}

}  // namespace tolvenar::connector
