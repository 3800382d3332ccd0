#include "hiboutik/stock-navigation.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "browser/cdp.hpp"
#include "hiboutik/hiboutik.hpp"
#include "hiboutik/page-scripts.hpp"
#include "report/valuation-failure.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/log.hpp"

namespace tolvenar {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> pause(milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

bool hasControl(const Json& scan, const char* key) { return scan.is_object() && scan[key].is_object(); }

std::string todayUtc() {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{today};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return text;
}

// YYYY-MM-DD naming a day that exists.
bool isCalendarDate(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  const std::chrono::year_month_day day{std::chrono::year(std::stoi(text.substr(0, 4))),
                                        std::chrono::month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
                                        std::chrono::day(static_cast<unsigned>(std::stoi(text.substr(8, 2))))};
  return day.ok();
}

// The expected effect of the page being replaced by the section post.
bool isNavigationNoise(const std::string& message) {
  const std::string l = lowerAscii(message);
  return l.find("execution context was destroyed") != std::string::npos ||
         l.find("cannot find context") != std::string::npos || l.find("navigation") != std::string::npos ||
         l.find("target closed") != std::string::npos;
}

}  // namespace

asio::awaitable<Json> scan(cdp::Tab& tab) {
  co_return co_await tab.evaluate(std::string(pageScript(PageScript::STOCK_SCAN)), Json::array(), 30s);
}

bool isReady(const Json& scan) {
  return hasControl(scan, "stock") && hasControl(scan, "date") && scan.value("canSubmit", false);
}

asio::awaitable<Json> waitStockView(cdp::Tab& tab, const Scanner& scanner, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Json last;
  for (;;) {
    try {
      last = co_await scanner(tab);
      if (isReady(last)) co_return last;
    } catch (const cdp::CdpError& e) {
      if (e.kind() == cdp::FailureKind::Disconnected || e.kind() == cdp::FailureKind::TargetClosed) throw;
      // Otherwise a navigation is still under way.
    }
    if (std::chrono::steady_clock::now() + 400ms > deadline) co_return last;
    co_await pause(400ms);
  }
}

asio::awaitable<bool> isLoginPage(cdp::Tab& tab) {
  try {
    const Json value = co_await tab.evaluate(std::string(pageScript(PageScript::LOGIN_PAGE)), Json::array(), 30s);
    co_return value.is_boolean() && value.get<bool>();
  } catch (const cdp::CdpError& e) {
    if (e.kind() == cdp::FailureKind::Disconnected || e.kind() == cdp::FailureKind::TargetClosed) throw;
  }
  co_return false;
}

asio::awaitable<StockView> ensureStockView(cdp::Tab& tab, const StockViewOptions& options) {
  const Scanner scanner = options.scanner ? options.scanner : Scanner([](cdp::Tab& t) { return scan(t); });
  const std::string worker = "Worker " + std::to_string(options.workerId);
  const milliseconds shortWait = options.quick ? 800ms : 1400ms;
  // GCC 12 destroys some temporaries twice in coroutines: every text gets a name first.
  const std::string opening = worker + " : ouverture de l'onglet Hiboutik…";
  const std::string posting = worker + " : navigation interne vers Synthèses > Stock…";

  // Already on the Stock form: nothing to do.
  Json fields = co_await waitStockView(tab, scanner, shortWait);
  if (isReady(fields)) co_return StockView{"déjà sur Stock", readStockForm(fields)};
  // A login page: only the user can sign in again.
  if (co_await isLoginPage(tab)) {
    throw ValuationError(OutcomeKind::SessionLost,
                         worker + " : session Hiboutik expirée. Reconnecte-toi dans la fenêtre Hiboutik.");
  }
  // Off the origin, or elsewhere than the analysed Stock address: go there first.
  const std::string address = co_await tab.url();
  if (!isOnOrigin(address, options.origin) || (!options.stockUrl.empty() && options.stockUrl != address)) {
    if (options.onProgress) options.onProgress(opening);
    const std::string target = options.stockUrl.empty() ? options.origin + "/" : options.stockUrl;
    co_await tab.navigate(target, Hiboutik::FIRST_LOAD_LIMIT);
    fields = co_await waitStockView(tab, scanner, shortWait);
    if (isReady(fields)) co_return StockView{"URL directe", readStockForm(fields)};
    if (co_await isLoginPage(tab)) {
      throw ValuationError(OutcomeKind::SessionLost,
                           worker + " : connexion Hiboutik demandée. Reconnecte-toi, puis relance.");
    }
  }
  // Post the Stock section through the menu, as a click on it would; the page is replaced.
  if (options.onProgress) options.onProgress(posting);
  Json posted;
  try {
    Json args = Json::array();
    args.push_back(options.origin);
    posted = co_await tab.evaluate(std::string(pageScript(PageScript::STOCK_MENU)), args, 30s);
  } catch (const cdp::CdpError& e) {
    if (!isNavigationNoise(e.what())) throw;
  }
  if (const auto refusal = refusalOf(posted)) throw UserError(*refusal);
  // Wait for the form; otherwise say what the tab shows instead.
  fields = co_await waitStockView(tab, scanner, 18000ms);
  if (isReady(fields)) co_return StockView{"navigation POST Stock", readStockForm(fields)};
  if (co_await isLoginPage(tab)) {
    throw ValuationError(OutcomeKind::SessionLost,
                         worker + " : la session Hiboutik a expiré pendant la navigation.");
  }
  std::string shown = co_await tab.url();
  shown = shown.substr(0, shown.find('?'));
  const std::string elsewhere =
      worker + " : rubrique Synthèses > Stock introuvable après navigation. La page affichée est probablement Ventes (" +
      shown + "). Aucune valorisation n'a démarré. Ouvre Stock dans le navigateur Hiboutik, clique sur Analyser et réessaie.";
  // The address is the page's: whatever its words, this is no lost login.
  throw ValuationError(OutcomeKind::Failed, elsewhere);
}

asio::awaitable<void> openStockPage(Hiboutik& hiboutik) {
  hiboutik.requireSession();
  StockViewOptions options;
  options.origin = hiboutik.origin();
  options.stockUrl = hiboutik.stockUrl();
  const std::shared_ptr<cdp::Tab> page = hiboutik.page();
  bool lost = false;
  std::string refusal;
  try {
    co_await ensureStockView(*page, options);
  } catch (const ValuationError& e) {
    if (e.kind() != OutcomeKind::SessionLost) throw;
    lost = true;
  } catch (const UserError& e) {
    refusal = e.what();
  }
  // The worker's wording is the runner's; here no route runs yet.
  if (lost) {
    throw ValuationError(OutcomeKind::SessionLost,
                         "Session Hiboutik expirée : connecte-toi dans la fenêtre Hiboutik du connecteur.");
  }
  if (!refusal.empty()) {
    const std::string worker = "Worker 1 : ";
    if (refusal.starts_with(worker)) refusal.erase(0, worker.size());
    if (!refusal.empty() && refusal[0] >= 'a' && refusal[0] <= 'z') refusal[0] = static_cast<char>(refusal[0] - 'a' + 'A');
    throw UserError(refusal);
  }
}

asio::awaitable<StockDiscovery> discover(Hiboutik& hiboutik) {
  // Every readable Hiboutik tab is scanned.
  hiboutik.requireSession();
  struct Candidate {
    std::shared_ptr<cdp::Tab> tab;
    Json scan;
    int rank = 0;
  };
  std::vector<Candidate> candidates;
  for (auto& tab : co_await hiboutik.openTabs()) {
    if (!isOnOrigin(tab->knownUrl(), hiboutik.origin())) continue;
    try {
      Json result = co_await scan(*tab);
      const int rank = (hasControl(result, "stock") ? 2 : 0) + (hasControl(result, "date") ? 1 : 0) +
                       (result.value("canSubmit", false) ? 1 : 0);
      candidates.push_back({tab, std::move(result), rank});
    } catch (const cdp::CdpError& e) {
      // A tab that cannot be read now is left out.
      logging::info(logging::Area::Hiboutik, std::string("Onglet Hiboutik illisible, ignoré pour l’analyse : ") + e.what());
    }
  }
  // The most complete Stock form wins; ties keep the tab order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.rank > b.rank; });
  if (candidates.empty() || !isReady(candidates.front().scan)) {
    throw UserError("Ouvre la page Synthèses > Stock dans le navigateur Hiboutik puis clique sur « Analyser ».");
  }
  // The chosen tab becomes the primary tab. A new analysis always drops an earlier calibration.
  const Candidate& best = candidates.front();
  hiboutik.analysed(best.tab, readStockForm(best.scan));
  const StockForm& form = *hiboutik.stockForm();

  // The stores of the selector, without the all-stores and in-transit entries.
  StockDiscovery found;
  for (const FormOption& option : form.stock->options) {
    const std::string& value = option.value;
    const std::string& text = option.text;
    const std::string name = lowerAscii(std::string(trim(text)));
    if (value.empty() || name == "tous" || name == "all" || name == "en transit") continue;
    found.stores.push_back(StoreChoice{value, text, lowerAscii(text).find("site marchand") == std::string::npos});
  }
  if (found.stores.empty()) throw UserError("Aucun magasin détecté dans le menu Stock.");

  // The form's date, methods and hide options, as shown.
  StockAnalysisRecord& analysis = found.analysis;
  const std::string& dateValue = form.date->value;
  analysis.date = dateValue.empty() ? todayUtc() : dateValue;
  if (form.method) {
    analysis.methods = form.method->options;
    analysis.method = form.method->value;
  }
  if (form.hide) {
    analysis.hides = form.hide->options;
    analysis.hide = form.hide->value;
  }
  analysis.page = form.url;
  co_return found;
}

void validate(const Hiboutik& hiboutik, const ValuationRequest& request) {
  const std::optional<StockForm>& form = hiboutik.stockForm();
  // Nothing analysed yet.
  if (!form) throw UserError("Analyse la page Hiboutik avant de lancer un test.");
  // A calendar date.
  if (!isCalendarDate(request.date)) throw UserError("Date invalide : format AAAA-MM-JJ requis.");
  // Stores of the selector. Every option counts here, the all-stores entry included.
  bool storesOk = !request.storeIds.empty() && form->stock;
  for (const std::string& id : request.storeIds) storesOk = storesOk && form->stock->hasOption(id);
  if (!storesOk) throw UserError("Sélectionne au moins un magasin reconnu par Hiboutik.");
  // Method and hide among the form's options, when the form has them.
  if (form->method && !form->method->hasOption(request.method)) throw UserError("Méthode de valorisation inconnue.");
  if (form->hide && !form->hide->hasOption(request.hide)) throw UserError("Option produits hors stock inconnue.");
}

}  // namespace tolvenar
