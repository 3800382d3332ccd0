#include "hiboutik/calibration.hpp"

#include "hiboutik/hiboutik.hpp"
#include "hiboutik/stock-navigation.hpp"
#include "util/errors.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

constexpr const char* FIFO_NOTE = "FIFO : rejeu rapide désactivé (évite un deuxième calcul long). Les rapports sont traités un par un.";

}  // namespace

asio::awaitable<Calibration> calibrate(Hiboutik& hiboutik, ValuationRequest request) {
  // The request must fit the analysed form, and the session must still be there.
  validate(hiboutik, request);
  hiboutik.requireSession();
  // The first selected store, valued through the form.
  request.storeId = request.storeIds.front();
  auto primary = hiboutik.page();
  const BrowserValuation browser = co_await submitAndParse(hiboutik, request, primary);
  const StockForm form = hiboutik.stockForm().value_or(StockForm{});

  Calibration out{"navigateur", browser.result, request.storeId, "", 1};
  // FIFO stays in browser mode: a replay would start a second long calculation.
  if (isFifo(form, request)) {
    hiboutik.calibrated(std::nullopt);
    out.note = FIFO_NOTE;
    co_return out;
  }
  // Each candidate request, newest first, replayed until one gives the same amount or differs;
  // only a verified replay becomes the fast mode, for this date, method and hide.
  ReplayVerdict verdict = co_await verifyReplay(hiboutik, browser.candidates, browser.result.valuation.amountCents,
                                                request, primary);
  std::string note = verdict.note;
  const bool fast = verdict.verified.has_value();
  hiboutik.calibrated(verdict.verified);
  // The note says which mode was kept and why.
  if (note.empty()) note = fast ? "Requête Hiboutik détectée et vérifiée." : "Formulaire utilisé directement.";
  // The tested date is verified: a route on it does not replay its first store again.
  Hiboutik::DateReplay tested;
  tested.verified = std::move(verdict.verified);
  tested.note = note;
  hiboutik.dateReplayVerified(request, std::move(tested));
  note += " Sécurité : magasins traités un par un.";
  out.mode = modeText(hiboutik.mode()).value_or("navigateur");
  out.note = note;
  co_return out;
}

}  // namespace tolvenar
