#include "hiboutik/calibration.hpp"

#include <algorithm>
#include <cmath>

#include "hiboutik/hiboutik.hpp"
#include "hiboutik/stock-navigation.hpp"
#include "hiboutik/valuation-query.hpp"
#include "util/errors.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

constexpr const char* FIFO_NOTE = "FIFO : rejeu rapide désactivé (évite un deuxième calcul long). Les rapports sont traités un par un.";
constexpr const char* MISMATCH_NOTE = "Une incohérence a été détectée entre les deux requêtes : mode navigateur sécurisé.";

// A request field as text; empty when it is missing or has no text.
std::string text(const Json& request, const char* key) {
  if (!request.is_object()) return {};
  const auto it = request.find(key);
  return it == request.end() ? std::string() : scalarText(*it).value_or("");
}

}  // namespace

Json currentMode(const Hiboutik& hiboutik) {
  const Json& mode = hiboutik.state().mode;
  return mode.is_string() ? mode : Json();
}

asio::awaitable<Json> calibrate(Hiboutik& hiboutik, Json request) {
  // The request must fit the analysed form, and the session must still be there.
  validate(hiboutik, request);
  hiboutik.requireSession();
  // The first selected store, valued through the form.
  const std::string storeId = text(Json{{"id", request["storeIds"][0]}}, "id");
  request["storeId"] = storeId;
  auto primary = hiboutik.state().page;
  const BrowserValuation browser = co_await submitAndParse(hiboutik, request, primary);
  const Json fields = hiboutik.state().fields;
  auto& state = hiboutik.state();

  Json out = Json::object();
  out["mode"] = "navigateur";
  out["result"] = toJson(browser.result);
  out["storeId"] = storeId;
  out["note"] = "";
  out["concurrency"] = 1;
  // FIFO stays in browser mode: a replay would start a second long calculation.
  if (isFifo(fields, request)) {
    state.mode = "navigateur";
    state.templ = nullptr;
    state.templateContext = nullptr;
    out["note"] = FIFO_NOTE;
    co_return out;
  }
  // Each candidate request, newest first, replayed until one gives the same amount or differs.
  std::string note;
  Json verified;
  for (auto it = browser.candidates.rbegin(); it != browser.candidates.rend(); ++it) {
    const auto templ = asTemplate(*it, fields, request);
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
    if (std::fabs(replayed->amount - browser.result.valuation.amount) > 0.01 + 1e-9) {
      note = MISMATCH_NOTE;
      break;
    }
    verified = *templ;
    break;
  }
  // Only a verified replay becomes the fast mode, for this date, method and hide.
  if (verified.is_object()) {
    state.mode = "rapide";
    state.templ = verified;
    Json context = Json::object();
    context["date"] = text(request, "date");
    context["method"] = text(request, "method");
    context["hide"] = text(request, "hide");
    state.templateContext = context;
  } else {
    state.mode = "navigateur";
    state.templ = nullptr;
    state.templateContext = nullptr;
  }
  // The note says which mode was kept and why.
  if (note.empty()) note = verified.is_object() ? "Requête Hiboutik détectée et vérifiée." : "Formulaire utilisé directement.";
  note += " Sécurité : magasins traités un par un.";
  out["mode"] = state.mode;
  out["note"] = note;
  co_return out;
}

}  // namespace tolvenar
