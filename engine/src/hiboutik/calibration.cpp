#include "hiboutik/calibration.hpp"

#include <algorithm>
#include <cstdlib>

#include "hiboutik/hiboutik.hpp"
#include "hiboutik/stock-navigation.hpp"
#include "hiboutik/valuation-query.hpp"
#include "util/errors.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

constexpr const char* FIFO_NOTE = "FIFO : rejeu rapide désactivé (évite un deuxième calcul long). Les rapports sont traités un par un.";
constexpr const char* MISMATCH_NOTE = "Une incohérence a été détectée entre les deux requêtes : mode navigateur sécurisé.";

}  // namespace

asio::awaitable<Json> calibrate(Hiboutik& hiboutik, ValuationRequest request) {
  // The request must fit the analysed form, and the session must still be there.
  validate(hiboutik, request);
  hiboutik.requireSession();
  // The first selected store, valued through the form.
  request.storeId = request.storeIds.front();
  auto primary = hiboutik.page();
  const BrowserValuation browser = co_await submitAndParse(hiboutik, request, primary);
  const StockForm form = hiboutik.stockForm().value_or(StockForm{});

  Json out = Json::object();
  out["mode"] = "navigateur";
  out["result"] = toJson(browser.result);
  out["storeId"] = request.storeId;
  out["note"] = "";
  out["concurrency"] = 1;
  // FIFO stays in browser mode: a replay would start a second long calculation.
  if (isFifo(form, request)) {
    hiboutik.calibrated(std::nullopt);
    out["note"] = FIFO_NOTE;
    co_return out;
  }
  // Each candidate request, newest first, replayed until one gives the same amount or differs.
  std::string note;
  std::optional<ReplayTemplate> verified;
  for (auto it = browser.candidates.rbegin(); it != browser.candidates.rend(); ++it) {
    const auto templ = asTemplate(*it, form, request);
    if (!templ) continue;
    std::optional<parser::ValuationResult> replayed;
    std::string failure;
    try {
      replayed = co_await fetchTemplate(hiboutik, *templ, request, primary);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!replayed) {
      note = "Rejeu impossible (" + failure + ") : mode navigateur de secours.";
      continue;
    }
    // Rounding may part the two readings by a cent at most.
    if (std::llabs(replayed->amountCents - browser.result.valuation.amountCents) > 1) {
      note = MISMATCH_NOTE;
      break;
    }
    verified = *templ;
    break;
  }
  // Only a verified replay becomes the fast mode, for this date, method and hide.
  const bool fast = verified.has_value();
  hiboutik.calibrated(std::move(verified));
  // The note says which mode was kept and why.
  if (note.empty()) note = fast ? "Requête Hiboutik détectée et vérifiée." : "Formulaire utilisé directement.";
  note += " Sécurité : magasins traités un par un.";
  out["mode"] = modeText(hiboutik.mode()).value_or("navigateur");
  out["note"] = note;
  co_return out;
}

}  // namespace tolvenar
