#include "hiboutik/hiboutik.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "browser/chrome-launcher.hpp"
#include "hiboutik/page-scripts.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/log.hpp"

namespace tolvenar {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string lastName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  const auto cut = trimmed.find_last_of("/\\");
  return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

Json controlSummary(const std::optional<FormControl>& control) {
  if (!control) return nullptr;
  Json out = Json::object();
  out["name"] = control->name;
  out["id"] = control->id;
  out["tag"] = control->tag;
  out["label"] = control->label;
  return out;
}

}  // namespace

Hiboutik::Hiboutik(asio::io_context& io, HiboutikOptions options) : io_(io), options_(std::move(options)) {
  if (!options_.findChrome) options_.findChrome = [] { return chromePath(); };
  if (!options_.profileDir) options_.profileDir = [] { return chromeProfileDir(); };
  origin_ = originOf(options_.accountUrl).value_or("");
}

Hiboutik::~Hiboutik() {
  // The engine ending without a shutdown leaves Chrome to the user, as it is. The copy keeps
  // the browser alive while the disconnection handler clears the session.
  if (auto browser = state_.browser; browser && browser->connected()) browser->disconnect("Moteur arrêté.");
}

bool Hiboutik::browserConnected() const { return state_.browser && state_.browser->connected(); }

void Hiboutik::forgetAnalysis() {
  state_.form.reset();
  state_.mode = ValuationMode::None;
  state_.templ.reset();
  state_.dateReplays.clear();
}

void Hiboutik::resetOnDisconnection() {
  state_.browser.reset();
  state_.page.reset();
  forgetAnalysis();
  attached_.clear();
  tabLive_.clear();
}

std::optional<std::string> modeText(ValuationMode mode) {
  switch (mode) {
    case ValuationMode::Fast:
      return "rapide";
    case ValuationMode::Browser:
      return "navigateur";
    case ValuationMode::None:
      break;
  }
  return std::nullopt;
}

const ReplayTemplate* Hiboutik::fastTemplateFor(const ValuationRequest& request) const {
  if (state_.mode == ValuationMode::Fast && state_.templ) {
    const ReplayTemplate& templ = *state_.templ;
    if (request.date == templ.date && request.method == templ.method && request.hide == templ.hide) return &templ;
  }
  const DateReplay* date = dateReplayFor(request);
  return date && date->verified ? &*date->verified : nullptr;
}

const Hiboutik::DateReplay* Hiboutik::dateReplayFor(const ValuationRequest& request) const {
  const auto it = state_.dateReplays.find({request.date, request.method, request.hide});
  return it == state_.dateReplays.end() ? nullptr : &it->second;
}

void Hiboutik::dateReplayVerified(const ValuationRequest& request, DateReplay verdict) {
  state_.dateReplays[{request.date, request.method, request.hide}] = std::move(verdict);
}

void Hiboutik::analysed(std::shared_ptr<cdp::Tab> tab, StockForm form) {
  state_.page = std::move(tab);
  state_.stockUrl = form.url;
  state_.form = std::move(form);
  state_.mode = ValuationMode::None;
  state_.templ.reset();
  state_.dateReplays.clear();
}

std::int64_t Hiboutik::tabLive(const cdp::Tab& tab) const {
  const auto it = tabLive_.find(tab.targetId());
  return it == tabLive_.end() ? 0 : it->second;
}

void Hiboutik::tabRenewed(const std::shared_ptr<cdp::Tab>& old, std::shared_ptr<cdp::Tab> replacement) {
  if (old) {
    attached_.erase(old->targetId());
    tabLive_.erase(old->targetId());
  }
  attached_[replacement->targetId()] = replacement;
  if (state_.page == old) {
    state_.page = std::move(replacement);
    return;
  }
  for (auto& tab : state_.workerTabs) {
    if (tab == old) tab = replacement;
  }
}

void Hiboutik::calibrated(std::optional<ReplayTemplate> verified) {
  state_.mode = verified ? ValuationMode::Fast : ValuationMode::Browser;
  state_.templ = std::move(verified);
  state_.dateReplays.clear();
}

void Hiboutik::requireSession() const {
  if (!browserConnected() || !state_.page || state_.page->closed()) {
    throw BrowserLostError("Ouvre Hiboutik dans le navigateur de l’application.");
  }
}

asio::awaitable<Json> Hiboutik::connect() {
  Json answer = Json::object();
  const std::string opened = "Google Chrome ouvert : connecte-toi à Hiboutik puis ouvre Synthèses > Stock.";
  // One browser per engine: bring it forward rather than open another. A primary tab the
  // user closed is replaced, otherwise nothing could ever be analysed again.
  if (browserConnected()) {
    if (state_.page && !state_.page->closed()) {
      try {
        co_await state_.page->bringToFront();
      } catch (...) {
        logging::info(logging::Area::Chrome, "Onglet Hiboutik non mis au premier plan : " + logging::describe(std::current_exception()));
      }
      answer["message"] = "Google Chrome Hiboutik déjà ouvert.";
      co_return answer;
    }
    co_await replacePrimaryTab();
    answer["message"] = opened;
    co_return answer;
  }
  // Chrome installed on this PC, and the engine's own profile.
  const auto executable = options_.findChrome();
  if (!executable) {
    throw UserError(
        "Google Chrome introuvable. Le connecteur utilise Chrome installé sur ce PC (et non Edge). Vérifie "
        "l’installation de Chrome.");
  }
  const std::string profile = options_.profileDir();
  fs::create_directories(platform::pathFromUtf8(profile));

  // A Chrome that an earlier engine left open on the profile is taken over: a new one
  // would only hand over to it and end.
  std::optional<LaunchedChrome> adopted = co_await adoptChrome(io_, profile);
  LaunchedChrome launched;
  if (adopted) {
    launched = std::move(*adopted);
  } else {
    try {
      launched = co_await launchChrome(io_, chromeLaunchOptions(*executable, profile));
    } catch (const std::exception& e) {
      const std::string text = e.what();
      logging::error(logging::Area::Chrome, "[Tolvenar Chrome] Echec du lancement: navigateur=" + lastName(*executable) +
                                   " profil=" + lastName(profile) + " " + std::string(utf16Prefix(text, 1800)));
      throw UserError(
          "Impossible de lancer Google Chrome pour Hiboutik. Vérifie que Chrome s’ouvre normalement sur ce PC. Le "
          "connecteur utilise son propre profil sans modifier tes onglets. Consulte le journal du connecteur si le "
          "problème persiste. Détail : " +
          std::string(utf16Prefix(text, 450)));
    }
  }
  state_.browser = launched.browser;
  state_.process = launched.process;

  // A lost connection clears the session; dialogs are answered only on the Hiboutik origin.
  disconnection_ = state_.browser->onDisconnect([this] { resetOnDisconnection(); });
  const std::string origin = origin_;
  state_.browser->setDialogPolicy([origin](const cdp::Tab& tab) { return isOnOrigin(tab.knownUrl(), origin); });

  // The primary tab, on the account. No orphan Chrome when the first load fails. A Chrome taken over keeps the
  // Hiboutik tab it shows (maybe the Stock page the user left there) and its other tabs.
  std::exception_ptr failure;
  try {
    const auto pages = co_await state_.browser->pages();
    if (adopted) {
      const auto hiboutikTab = std::find_if(pages.begin(), pages.end(),
                                            [&](const cdp::TargetInfo& info) { return isOnOrigin(info.url, origin); });
      if (hiboutikTab != pages.end()) {
        state_.page = co_await state_.browser->attach(hiboutikTab->targetId);
        attached_[state_.page->targetId()] = state_.page;
        try {
          co_await state_.page->bringToFront();
        } catch (...) {
        }
      } else {
        co_await replacePrimaryTab();
      }
    } else {
      if (pages.empty()) {
        state_.page = co_await state_.browser->newTab();
      } else {
        state_.page = co_await state_.browser->attach(pages.front().targetId);
      }
      attached_[state_.page->targetId()] = state_.page;
      co_await state_.page->navigate(options_.accountUrl, FIRST_LOAD_LIMIT);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto browser = state_.browser;
    auto process = state_.process;
    try {
      if (browser) co_await browser->close(std::chrono::seconds(5));
    } catch (...) {
      logging::warning(logging::Area::Chrome, "Chrome non fermé après l’échec de l’ouverture : " +
                                     logging::describe(std::current_exception()));
    }
    if (process) process->kill();
    state_.browser.reset();
    state_.page.reset();
    std::rethrow_exception(failure);
  }
  answer["message"] = opened;
  co_return answer;
}

asio::awaitable<void> Hiboutik::replacePrimaryTab() {
  // What was analysed belonged to the closed tab: a new analysis is needed, as after a
  // reconnection.
  state_.page.reset();
  forgetAnalysis();
  auto browser = state_.browser;
  // A Chrome that runs on with no tab left (background apps on Windows) has no window to
  // put one in: it is given a window.
  const auto pages = co_await browser->pages();
  Json target = Json::object();
  target["url"] = "about:blank";
  if (pages.empty()) target["newWindow"] = true;
  const Json created = co_await browser->call("Target.createTarget", target);
  auto tab = co_await browser->attach(created.value("targetId", ""));
  attached_[tab->targetId()] = tab;
  std::exception_ptr failure;
  try {
    co_await tab->navigate(options_.accountUrl, FIRST_LOAD_LIMIT);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      co_await tab->close();
    } catch (...) {
      logging::info(logging::Area::Chrome, "Onglet de remplacement non fermé : " + logging::describe(std::current_exception()));
    }
    std::rethrow_exception(failure);
  }
  state_.page = tab;
}

asio::awaitable<void> Hiboutik::shutdown() {
  // A Chrome taken over from an earlier engine has no process handle here: closing it over
  // DevTools is the only way, and it is enough.
  if (!browserConnected()) co_return;
  auto browser = state_.browser;
  auto process = state_.process;
  co_await browser->close(std::chrono::seconds(10));
  if (process && !process->exitStatus()) process->kill();
}

Json Hiboutik::diagnostic() const {
  const auto executable = options_.findChrome();
  Json out = Json::object();
  out["version"] = "3.4.8";
  out["browserType"] = "Google Chrome";
  out["browserProfile"] = "browser-profile-chrome";
  out["browserFound"] = executable.has_value();
  out["browserExecutable"] = executable ? Json(lastName(*executable)) : Json(nullptr);
  out["browserConnected"] = browserConnected();
  if (state_.page && !state_.page->closed()) {
    const std::string& url = state_.page->knownUrl();
    out["pageUrl"] = url.substr(0, url.find('?'));
  } else {
    out["pageUrl"] = nullptr;
  }
  if (state_.form) {
    Json fields = Json::object();
    fields["stock"] = controlSummary(state_.form->stock);
    fields["date"] = controlSummary(state_.form->date);
    fields["method"] = controlSummary(state_.form->method);
    fields["hide"] = controlSummary(state_.form->hide);
    out["detectedFields"] = fields;
  } else {
    out["detectedFields"] = nullptr;
  }
  const auto mode = modeText(state_.mode);
  out["mode"] = mode ? Json(*mode) : Json(nullptr);
  std::size_t workers = 0;
  for (const auto& tab : state_.workerTabs) workers += tab && !tab->closed() ? 1 : 0;
  out["workerTabs"] = workers;
  out["storeCount"] = state_.form && state_.form->stock ? state_.form->stock->options.size() : 0;
  return out;
}

asio::awaitable<std::vector<std::shared_ptr<cdp::Tab>>> Hiboutik::openTabs() {
  std::vector<std::shared_ptr<cdp::Tab>> out;
  if (!browserConnected()) co_return out;
  auto browser = state_.browser;
  const auto pages = co_await browser->pages();
  std::map<std::string, std::shared_ptr<cdp::Tab>> still;
  for (const auto& info : pages) {
    // The user's other tabs are never attached: the engine has nothing to do in them.
    if (!isOnOrigin(info.url, origin_)) continue;
    auto it = attached_.find(info.targetId);
    std::shared_ptr<cdp::Tab> tab;
    if (it != attached_.end() && !it->second->closed()) {
      tab = it->second;
    } else if (state_.page && state_.page->targetId() == info.targetId && !state_.page->closed()) {
      tab = state_.page;  // back on Hiboutik after a visit elsewhere: one session per tab
    } else {
      try {
        tab = co_await browser->attach(info.targetId);
      } catch (const cdp::CdpError& e) {
        logging::debug(logging::Area::Chrome, std::string("Onglet fermé pendant sa lecture : ") + e.what());
        continue;
      }
    }
    still[info.targetId] = tab;
    out.push_back(tab);
  }
  attached_ = std::move(still);
  co_return out;
}

asio::awaitable<std::vector<std::shared_ptr<cdp::Tab>>> Hiboutik::commercialPages() {
  requireSession();
  std::vector<std::shared_ptr<cdp::Tab>> out;
  for (auto& tab : co_await openTabs()) {
    if (isOnOrigin(tab->knownUrl(), origin_)) out.push_back(tab);
  }
  co_return out;
}

asio::awaitable<void> Hiboutik::abort() {
  ++aborts_;
  std::vector<std::shared_ptr<cdp::Tab>> tabs;
  if (state_.page) tabs.push_back(state_.page);
  for (const auto& worker : state_.workerTabs) tabs.push_back(worker);
  for (const auto& tab : tabs) {
    if (!tab || tab->closed()) continue;
    try {
      co_await tab->evaluate(std::string(pageScript(PageScript::ABORT_REQUESTS)), Json::array(),
                             std::chrono::seconds(10));
    } catch (...) {
      // A tab in the middle of a navigation has nothing of ours left to abort.
      logging::debug(logging::Area::Chrome, "Arrêt des requêtes non appliqué : " + logging::describe(std::current_exception()));
    }
  }
}

}  // namespace tolvenar
