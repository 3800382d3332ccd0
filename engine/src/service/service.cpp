#include "service/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "cloud/supabase-client.hpp"
#include "publication/publish-queue.hpp"
#include "commercial/commercial.hpp"
#include "hiboutik/annual-source.hpp"
#include "activity/keep-awake.hpp"
#include "hiboutik/hiboutik.hpp"
#include "hiboutik/route-automation.hpp"
#include "routes/route-runner.hpp"
#include "routes/route-store.hpp"
#include "platform/https.hpp"
#include "platform/platform.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/log.hpp"
#include "util/file-failure.hpp"
#include "unattended/resumption.hpp"
#include "valuation/valuation.hpp"
#include "public-pages.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

constexpr std::string_view SHUTTING_TEXT = "Connecteur en cours de fermeture.";
constexpr std::string_view WORKSPACE_LOCK = ".tolvenar-moteur.lock";

// Browsers run a module only when it comes with a JavaScript type, and nosniff holds them to it.
constexpr std::string_view contentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return {};
}

constexpr bool everyPageTyped() {
  for (const std::string_view page : PUBLIC_PAGES) {
    if (contentType(page).empty()) return false;
  }
  return true;
}
static_assert(everyPageTyped(), "a page of public/ has no content type");

}  // namespace

// The workers are made during the start-up; until then none of them runs.
Service::Service(asio::io_context& io)
    : io_(io),
      activity_(Activity::Probes{
          .runnerBusy = [this] { return runner_ && runner_->busy(); },
          .collectionActive = [this] { return commercial_ && commercial_->active(); },
          .collectionBusy = [this] { return commercial_ && commercial_->busy(); },
          .publicationSending = [this] { return queue_ && queue_->busy(); },
      }) {}

Service::~Service() = default;

void Service::startUp() {
  logging::configure(platform::getEnv("TOLVENAR_LOG"));
  // 1. The workspace folders exist before anything else runs.
  workspace_ = Workspace::fromEnvironment();
  workspace_.open();

  // One engine per workspace. The port, then the workspace, are taken before any file is
  // changed: a second engine ends here and leaves the first one's routes as they are.
  port_ = readPort(platform::getEnv("PORT"));
  bindPort();
  lockWorkspace();

  // 3. The retired group list goes; nothing else is touched.
  std::error_code ec;
  fs::remove(workspace_.GROUPS, ec);
  if (ec) logging::warning(logging::Area::Service, "Ancien fichier de groupes non effacé (ignoré) : " + ec.message());

  // 4. Deployment settings.
  deployment_ = DeploymentSettings::fromEnvironment();
  localOpening_ = platform::getEnv("TOLVENAR_LOCAL") == std::optional<std::string>("1");

  // The cloud client, logged out: an editor logs in from the pages or the portal.
  https_ = std::make_unique<platform::HttpsClient>(io_);
  CloudOptions cloudOptions;
  cloudOptions.baseUrl = deployment_.supabaseUrl;
  cloudOptions.apiKey = deployment_.supabaseKey;
  cloud_ = std::make_unique<SupabaseClient>(*https_, std::move(cloudOptions));
  // The publication queue on that client, its notices into the service journal. It writes the
  // months' files of the routes folder when one is missing.
  routes_ = std::make_unique<RouteStore>(workspace_.ROUTES);
  queue_ = std::make_unique<PublishQueue>(*cloud_, *routes_, workspace_.ROOT,
                                          [this](const std::string& notice) { state_.event(notice); },
                                          io_.get_executor());
  queue_->onStopped([this](const std::string& cause, const std::string& message) {
    activity_.finished().report(
        FinishedWork{.kind = "publication", .id = cause, .phase = "suspended", .counts = {}, .message = message, .time = {}});
  });

  // The automation of Hiboutik, which opens Chrome only when asked to.
  hiboutik_ = std::make_unique<Hiboutik>(io_, HiboutikOptions{deployment_.hiboutikUrl, {}, {}});

  // The commercial collection on the same client and the same Chrome; a plan left running by an
  // abrupt end is found interrupted.
  annual_ = std::make_unique<HiboutikAnnualSource>(*hiboutik_);
  CommercialOptions commercialOptions;
  commercialOptions.stateFile = workspace_.ROOT / "commercial-v33.json";
  commercialOptions.ended = [this](const CollectionEnd& end) {
    activity_.finished().report(FinishedWork{.kind = "collecte",
                                             .id = end.plan,
                                             .phase = end.phase,
                                             .counts = {{"done", end.done},
                                                        {"review", end.review},
                                                        {"absent", end.absent},
                                                        {"total", end.total}},
                                             .message = end.note,
                                             .time = {}});
  };
  commercial_ = std::make_unique<Commercial>(*cloud_, *annual_, *routes_, io_.get_executor(), std::move(commercialOptions));

  // 5. The tray token never stays in the environment, valid or not.
  const auto token = platform::getEnv("TOLVENAR_TRAY_TOKEN");
  platform::unsetEnv("TOLVENAR_TRAY_TOKEN");
  const bool trayEnabled = TrayApi::validToken(token);

  // 6. The pairing code is kept in a file only for an engine started by the tray program.
  const auto pairFile = platform::getEnv("TOLVENAR_PAIR_FILE");
  platform::unsetEnv("TOLVENAR_PAIR_FILE");
  std::optional<fs::path> file;
  if (trayEnabled) {
    file = pairFile && !pairFile->empty() ? platform::pathFromUtf8(*pairFile) : workspace_.ROOT / ".tolvenar-liaison.key";
  }
  bridge_.emplace(Bridge::create(port_, {deployment_.portalOrigin, deployment_.portalAltOrigin}, file));

  TrayHost host{state_,
                *bridge_,
                [this] { return port_; },
                [this] { return trayBusy(); },
                [this] { return editorConnected(); },
                [this] { asio::co_spawn(io_, quitSequence(), asio::detached); },
                [this] { return activity_.finished().toJson(); }};
  tray_ = std::make_unique<TrayApi>(std::move(host), token);

  // 7. Routes left running by an abrupt end become interrupted; 8. the newest is the current one.
  const std::vector<std::string> recovered = routes_->recover();
  std::shared_ptr<Route> current;
  if (const auto newest = routes_->list(1); !newest.empty()) {
    if (auto route = routes_->load(newest.front().id)) current = std::make_shared<Route>(std::move(*route));
  }
  // 9. Its totals Hiboutik did not certify are never published as verified; 10. an interrupted
  // one is queued with what it finished.
  if (current) {
    try {
      queue_->markUnverified(*current);
    } catch (const std::exception& e) {
      state_.event("Vérification locale : " + userMessage(e));
    }
    if (current->phase == RoutePhase::Interrupted) queueLocally([&] { queue_->addRun(*current, true); });
  }

  // 11. The route runner, driving Hiboutik, and the valuation API over it.
  automation_ = std::make_unique<HiboutikRouteAutomation>(*hiboutik_);
  RouteRunnerOptions options;
  options.onUpdate = [this] {
    if (valuation_ && runner_->route()) valuation_->setCurrentRun(runner_->route());
  };
  // A queue that cannot be written never stops the route: the route's own files hold the result.
  options.onSaved = [this](const Route& route, const Step& step, const Row* result) {
    queueLocally([&] { queue_->saved(route, step, result); });
  };
  runner_ = std::make_unique<RouteRunner>(*automation_, *routes_, std::move(options));
  valuation_ = std::make_unique<Valuation>(ValuationHost{
      activity_, *hiboutik_, *routes_, *runner_,
      // Offered to the queue, which starts sending; a failure is journalled, the route goes on.
      [this](const Route& route, bool partial) {
        queueLocally([&] {
          queue_->addRun(route, partial);
          queue_->kick();
        });
      }});
  // 12. The scheduled route and the resumption after a restart, which act as a user would.
  scheduler_ = std::make_unique<Scheduler>(io_.get_executor(), workspace_.ROOT, schedulerHost());
  resumed_ = std::make_unique<ResumedRoutes>(workspace_.ROOT / "reprise-automatique.json");
  if (scheduler_->resumesAfterRestart()) {
    resumeOnStart_ = routeToResume(recovered, current ? std::optional<std::string>(current->id) : std::nullopt, *resumed_);
  }
  valuation_->setCurrentRun(std::move(current));
  api_ = std::make_unique<Api>(ApiHost{state_, activity_, workspace_, *routes_, *valuation_, *cloud_, *queue_,
                                       *commercial_, *scheduler_, deployment_.portalOrigin, [this] { return tray_->enabled(); }, [this] { return editorConnected(); }});
  keepAwake_ = std::make_unique<KeepAwake>(io_.get_executor(), [this] { return workInProgress(); });
}

void Service::queueLocally(const std::function<void()>& change) {
  try {
    change();
  } catch (const std::exception& e) {
    state_.event("Publication locale : " + userMessage(e));
  }
}

// Listening starts here so that the port is ours before recovery; connections are accepted
// only once the start-up is complete.
void Service::bindPort() {
  server_ = std::make_unique<http::Server>(io_, [this](http::Request& request) { return handle(request); });
  try {
    server_->listen("127.0.0.1", port_);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::address_in_use) {
      throw std::runtime_error("Port " + std::to_string(port_) + " utilisé : ferme l’ancienne version Ambrelot.");
    }
    throw std::runtime_error("Écoute impossible sur le port " + std::to_string(port_) + " : " + e.code().message());
  }
  // PORT=0 asks the system for a free port; from here on the real one is used everywhere.
  port_ = server_->port();
}

// Held for the life of the process: two engines with different ports must not share routes either.
void Service::lockWorkspace() {
  workspaceLock_ = platform::FileLock::tryAcquire(workspace_.ROOT / platform::pathFromUtf8(WORKSPACE_LOCK));
  if (!workspaceLock_) {
    throw std::runtime_error("Dossier " + platform::pathToUtf8(workspace_.ROOT) +
                             " utilisé par un autre moteur : ferme l’ancienne version Ambrelot.");
  }
}

void Service::printBanner() const {
  const std::string rule(59, '=');
  const std::string local = "http://127.0.0.1:" + std::to_string(port_);
  std::cout << '\n' << rule << '\n';
  std::cout << "  CONNECTEUR TOLVENAR V3.4.5 : " << local << '\n';
  if (!tray_->enabled()) std::cout << "  Code de liaison (privé) : " << bridge_->code() << '\n';
  std::cout << "  Portail : " << deployment_.portalOrigin << "/collectes.html\n";
  std::cout << "  Secours local : " << local << '\n';
  std::cout << "  Garde cette fenêtre ouverte pendant les routes de nuit.\n";
  std::cout << rule << std::endl;
  if (!tray_->enabled()) {
    platform::openInBrowser(localOpening_ ? local : deployment_.portalOrigin + "/collectes.html");
  }
}

int Service::run() {
  try {
    startUp();
  } catch (const std::exception& e) {
    // A workspace or pairing file that cannot be written is said in French, the system's words
    // logged before it.
    logging::error(logging::Area::Service, userMessage(e));
    return 1;
  }
  logging::info(logging::Area::Service, "Moteur à l’écoute sur le port " + std::to_string(port_) + ", dossier " +
                               platform::pathToUtf8(workspace_.ROOT) + ".");
  server_->start();
  printBanner();
  scheduler_->start();
  if (resumeOnStart_) {
    resuming_ = true;
    asio::co_spawn(io_, resumeOnStart(*resumeOnStart_), asio::detached);
  }
  interruptWatch_ = std::make_unique<platform::InterruptWatch>(io_, [this] { interrupt(); });
  // On the loop's thread, which is the one that releases the hold below.
  keepAwake_->start();
  io_.run();
  keepAwake_->release();
  logging::info(logging::Area::Service, "Moteur arrêté.");
  // A route still running when the loop stops (its calculation did not end in time) stays
  // "running" on disk and is found interrupted at the next start.
  return exitStatus_;
}

void Service::interrupt() {
  if (state_.shutting) {
    // A second interrupt: the user will not wait. Every result is on disk already and a
    // route left running is recovered at the next start.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(130);
  }
  state_.shutting = true;
  asio::co_spawn(io_, interruptSequence(), asio::detached);
}

// The route is asked to stop, so that it is stored interrupted rather than left running, and a
// test waiting on Hiboutik gives up; the browser stays open.
asio::awaitable<void> Service::interruptSequence() {
  scheduler_->stop();
  hiboutik_->abandonValuations();
  commercial_->stop();
  try {
    co_await runner_->stop();
  } catch (const std::exception& e) {
    // The route is recovered at the next start in any case.
    logging::warning(logging::Area::Service, std::string("Arrêt de la route à l’interruption : ") + e.what());
  }
  // The calculation in progress ends shortly after its abort; the route is then stored.
  asio::steady_timer timer(io_);
  for (int i = 0; i < 30 && runner_->busy(); ++i) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  stopServing();
}

// Runs after the quit reply has been handed over: co_spawn starts it on a later turn of the loop.
asio::awaitable<void> Service::quitSequence() {
  scheduler_->stop();
  try {
    co_await hiboutik_->shutdown();
  } catch (const std::exception& e) {
    logging::warning(logging::Area::Chrome, std::string("Fermeture navigateur : ") + e.what());
  }
  stopServing();
}

void Service::stopServing() {
  server_->close([this] {
    exitStatus_ = 0;
    interruptWatch_.reset();
    io_.stop();
  });
}

bool Service::workBusy() const { return activity_.workBusy(); }

bool Service::trayBusy() const { return activity_.trayBusy(); }

WorkInProgress Service::workInProgress() const { return activity_.workInProgress(); }

bool Service::editorConnected() const { return cloud_ && cloud_->status().connected; }

asio::awaitable<bool> Service::bridgeStep(http::Request& request, std::string& path, http::Reply& reply) {
  const BridgeOutcome outcome = bridge_->check(request, reply, path, editorConnected());
  switch (outcome.kind) {
    case BridgeOutcome::Kind::Refusal:
      setError(reply, outcome.error, outcome.status);
      co_return true;
    case BridgeOutcome::Kind::Preflight:
      reply.status = 204;
      reply.body.clear();
      co_return true;
    case BridgeOutcome::Kind::Accepted:
      break;
  }
  if (outcome.target == "/pair") {
    setJson(reply, Json{{"pair", bridge_->code()}});
    co_return true;
  }
  if (outcome.target == "/status") {
    Json status = Json::object();
    status["version"] = "3.4.11";
    status["connected"] = editorConnected();
    status["busy"] = workBusy();
    setJson(reply, status);
    co_return true;
  }
  path = outcome.target;
  co_return false;
}

void Service::checkLocalOrigin(const http::Request& request) const {
  const std::string port = std::to_string(port_);
  if (const auto origin = request.header("Origin"); origin && !origin->empty()) {
    if (*origin != "http://127.0.0.1:" + port && *origin != "http://localhost:" + port) {
      throw UserError("Origine externe refusée.");
    }
  }
  if (const auto host = request.header("Host")) {
    if (*host != "127.0.0.1:" + port && *host != "localhost:" + port) throw UserError("Hôte externe refusé.");
  }
}

asio::awaitable<Json> Service::inputJson(http::Request& request) {
  const auto type = request.header("Content-Type");
  if (!type || !startsWith(*type, "application/json")) throw UserError("Contenu JSON attendu.");
  const auto body = co_await request.readBody(INPUT_LIMIT);
  if (!body) throw UserError("Requête trop volumineuse.");
  if (body->empty()) co_return Json::object();
  if (!nestingWithin(*body, INPUT_DEPTH)) throw UserError("JSON incorrect.");
  try {
    co_return Json::parse(toValidUtf8(*body));
  } catch (const Json::parse_error&) {
    throw UserError("JSON incorrect.");
  }
}

asio::awaitable<void> Service::command(const Endpoint& endpoint, const Call& call, http::Reply& reply) {
  if (state_.shutting) {
    setError(reply, SHUTTING_TEXT, 503);
    co_return;
  }
  if (call.origin == Origin::Remote && (endpoint.guards & ONE_REMOTE)) {
    std::optional<Activity::Hold> held = activity_.remoteCommand();
    if (!held) {
      setError(reply, "Une commande est déjà en cours.", 409);
      co_return;
    }
    reply = co_await api_->call(endpoint, call);
    co_return;
  }
  const Activity::Hold held = activity_.localCommand();
  reply = co_await api_->call(endpoint, call);
}

void Service::staticPage(const std::string& path, http::Reply& reply) const {
  const std::string name = path == "/" ? "index.html" : path.substr(1);
  for (const std::string_view page : PUBLIC_PAGES) {
    if (name != page) continue;
    std::ifstream in(platform::executableDir() / "public" / std::string(page), std::ios::binary);
    if (!in) {
      setError(reply, "Page absente de l’installation : réinstalle le connecteur.", 500);
      return;
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    reply.status = 200;
    reply.set("Content-Type", std::string(contentType(page)));
    reply.set("Cache-Control", "no-cache");
    reply.set("X-Content-Type-Options", "nosniff");
    // No other site may frame a page whose buttons start and stop routes.
    reply.set("Content-Security-Policy", "frame-ancestors 'none'");
    reply.set("X-Frame-Options", "DENY");
    reply.body = std::move(content);
    return;
  }
  throw UserError("Ressource inconnue.", 404);
}

asio::awaitable<http::Reply> Service::handle(http::Request& request) {
  http::Reply reply;
  try {
    // 1. Only the path and the query of the target matter.
    const TargetParts target = parseTarget(request.target);
    std::string path = target.path;

    // 2. The tray API answers even while shutting.
    if (startsWith(path, "/tray/")) co_return tray_->handle(request, path);

    // 3. While shutting, nothing else is answered.
    if (state_.shutting) {
      setError(reply, SHUTTING_TEXT, 503);
      co_return reply;
    }

    // 4. Remote requests answer to the portal bridge; 5. local ones to the origin check.
    Origin origin = Origin::Local;
    if (startsWith(path, "/bridge/")) {
      if (co_await bridgeStep(request, path, reply)) co_return reply;
      origin = Origin::Remote;
    } else {
      checkLocalOrigin(request);
    }

    // 6. The API's reads and commands (Api::endpoints); a command's JSON body is read first.
    if (const Endpoint* endpoint = Api::find(request.method, path)) {
      if (request.method == "POST") {
        const Json input = co_await inputJson(request);
        const Call call{path, target.query, input, origin};
        co_await command(*endpoint, call, reply);
      } else {
        const Json none;
        const Call call{path, target.query, none, origin};
        reply = co_await api_->call(*endpoint, call);
      }
      co_return reply;
    }

    // 7. Outside reads and commands only pages are served, by GET.
    if (request.method != "GET") throw UserError("Méthode refusée.", 405);

    // 8. One of the six page files, or 404.
    staticPage(path, reply);
    co_return reply;
  } catch (const UserError& e) {
    setError(reply, e.what(), e.status());
  } catch (const std::exception& e) {
    // 9. Every other failure of a request ends that request only.
    setError(reply, userMessage(e), 400);
  }
  co_return reply;
}

}  // namespace tolvenar
