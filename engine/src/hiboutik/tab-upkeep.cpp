/*
 * Keeps the memory held by a Hiboutik tab within bounds. keepTabLight measures the tab's heap,
 * asks for a garbage collection when collectionDue says so, and moves to a new tab when the page
 * still holds too much afterwards. The caller must go on with the tab it returns, since the one
 * passed in may have been closed. The Hiboutik session carries the live size between calls and is
 * told of each collection and renewal.
 */
#include "hiboutik/tab-upkeep.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "browser/cdp.hpp"
#include "hiboutik/hiboutik.hpp"
#include "hiboutik/stock-navigation.hpp"
#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t MB = 1024 * 1024;
constexpr std::int64_t DEFAULT_BOUND_MB = 512;
constexpr std::int64_t COLLECT_FROM_MB = 128;

// A missing or non-numeric field counts as 0, so a reply with only some of the sizes still gives a
// sum.
std::int64_t number(const Json& reply, const char* field) {
  const auto it = reply.find(field);
  return it != reply.end() && it->is_number() ? static_cast<std::int64_t>(it->get<double>()) : 0;
}

bool lost(const cdp::CdpError& e) {
  return e.kind() == cdp::FailureKind::Disconnected || e.kind() == cdp::FailureKind::TargetClosed;
}

// Rounds to the nearest megabyte: 1.5 MB reads "2 Mo", 1.4 MB reads "1 Mo".
std::string megabytes(std::int64_t bytes) { return std::to_string((bytes + MB / 2) / MB) + " Mo"; }

std::string controlName(const std::optional<StockForm>& form, std::optional<FormControl> StockForm::*control) {
  return form && (*form).*control ? ((*form).*control)->name : std::string();
}

// A new tab brought onto the analysed Stock form, as a worker tab is opened; closed again when
// it does not show the same form.
asio::awaitable<std::shared_ptr<cdp::Tab>> openReplacement(Hiboutik& hiboutik, int workerId) {
  auto tab = co_await hiboutik.browser()->newTab();
  std::exception_ptr failure;
  try {
    StockViewOptions options;
    options.origin = hiboutik.origin();
    options.stockUrl = hiboutik.stockUrl();
    options.workerId = workerId;
    const StockView view = co_await ensureStockView(*tab, options);
    const std::optional<StockForm>& analysed = hiboutik.stockForm();
    const bool sameStore = controlName(analysed, &StockForm::stock) == view.form.stock.value_or(FormControl{}).name;
    // The method is compared only when the analysed form has one; the store selector must match in
    // every case.
    const bool sameMethod = !analysed || !analysed->method ||
                            controlName(analysed, &StockForm::method) == view.form.method.value_or(FormControl{}).name;
    if (!sameStore || !sameMethod) throw UserError("le nouvel onglet montre un autre formulaire Stock.");
  } catch (...) {
    // The failure is kept and handled below because a catch block cannot co_await the closing of
    // the tab.
    failure = std::current_exception();
  }
  if (failure) {
    try {
      co_await tab->close();
    } catch (...) {
      // A failed close is only logged, so that the caller receives the failure that made the tab
      // unusable.
      logging::debug(logging::Area::Hiboutik, "Onglet de remplacement non fermé : " + logging::describe(std::current_exception()));
    }
    std::rethrow_exception(failure);
  }
  co_return tab;
}

}  // namespace

// Converts megabytes to bytes. With no bound given, collection starts above 128 MB and renewal
// above 512 MB; a bound of 64 gives 64 MB for both, as collectAbove never exceeds renewAbove.
TabBounds tabBoundsFor(std::optional<std::int64_t> boundMb) {
  const std::int64_t bound = std::clamp<std::int64_t>(boundMb.value_or(DEFAULT_BOUND_MB), 1, 65536) * MB;
  return TabBounds{std::min(COLLECT_FROM_MB * MB, bound), bound};
}

// Due when the heap grew enough over its live size, or passed the renewal bound whatever the
// growth. With the default bounds and 300 MB live, 400 MB held is not due but 430 MB is; 520 MB
// held is due even with 500 MB live. A negative `live` counts as 0.
bool collectionDue(std::int64_t held, std::int64_t live, const TabBounds& bounds) {
  return held - std::max<std::int64_t>(live, 0) > bounds.collectAbove || held > bounds.renewAbove;
}

TabBounds tabBounds() {
  std::optional<std::int64_t> bound;
  if (const char* text = std::getenv("TOLVENAR_TAB_MEMORY_MB")) {
    // The whole text must be a finite number of at least 1: "300.7" gives 300, while "256MB" or
    // "0" falls back to the default bound.
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end != text && *end == '\0' && std::isfinite(value) && value >= 1) bound = static_cast<std::int64_t>(value);
  }
  return tabBoundsFor(bound);
}

asio::awaitable<std::int64_t> tabHeapBytes(cdp::Tab& tab) {
  // A renderer that does not answer at once is left to the store's own checks.
  const Json usage = co_await tab.call("Runtime.getHeapUsage", Json::object(), std::chrono::seconds(10));
  co_return number(usage, "usedSize") + number(usage, "embedderHeapUsedSize") + number(usage, "backingStorageSize");
}

asio::awaitable<std::shared_ptr<cdp::Tab>> keepTabLight(Hiboutik& hiboutik, std::shared_ptr<cdp::Tab> tab, int workerId,
                                                        const TabBounds& bounds) {
  std::int64_t held = 0;
  try {
    held = co_await tabHeapBytes(*tab);
    if (!collectionDue(held, hiboutik.tabLive(*tab), bounds)) co_return tab;
    // Mostly garbage: earlier reports and the answers parsed from them.
    co_await tab->call("HeapProfiler.collectGarbage", Json::object(), std::chrono::seconds(30));
    held = co_await tabHeapBytes(*tab);
    // Reports the size measured after the collection: garbage counted as live would hide later
    // growth from collectionDue.
    hiboutik.tabCollected(*tab, held);
  } catch (const cdp::CdpError& e) {
    // A Chrome that cannot tell is used as it is; a Chrome or tab gone is the caller's to say.
    if (lost(e)) throw;
    logging::debug(logging::Area::Hiboutik, std::string("Mémoire de l’onglet Hiboutik illisible : ") + e.what());
    co_return tab;
  }
  // Renewal is judged on the size left after the collection, so a tab full of garbage alone is
  // kept.
  if (held <= bounds.renewAbove) co_return tab;

  // What the page keeps alive itself: a new tab on the same form starts empty.
  const std::string worker = "Worker " + std::to_string(workerId);
  std::shared_ptr<cdp::Tab> replacement;
  try {
    replacement = co_await openReplacement(hiboutik, workerId);
  } catch (const cdp::CdpError& e) {
    // Unlike above, a closed target is not rethrown: it can be the new tab, and the current one
    // remains usable.
    if (e.kind() == cdp::FailureKind::Disconnected) throw;
    logging::warning(logging::Area::Hiboutik, worker + " : onglet Hiboutik non renouvelé (" + e.what() + "), l’onglet actuel reste utilisé.");
    co_return tab;
  } catch (const std::exception& e) {
    logging::warning(logging::Area::Hiboutik, worker + " : onglet Hiboutik non renouvelé (" + e.what() + "), l’onglet actuel reste utilisé.");
    co_return tab;
  }
  // The session learns of the replacement before the old tab is closed, and a failed close does
  // not undo the renewal.
  hiboutik.tabRenewed(tab, replacement);
  try {
    co_await tab->close();
  } catch (...) {
    logging::debug(logging::Area::Hiboutik, "Ancien onglet non fermé : " + logging::describe(std::current_exception()));
  }
  logging::info(logging::Area::Hiboutik, worker + " : onglet Hiboutik renouvelé entre deux magasins, sa page retenait " + megabytes(held) +
                                " (limite " + megabytes(bounds.renewAbove) + ").");
  co_return replacement;
}

}  // namespace tolvenar
