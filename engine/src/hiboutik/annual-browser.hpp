#pragma once

// Synthèses > Annuelle in a tab: its snapshot by the reading script (whether it is usable is
// decided in report/annual-page), and reading one point of sale and one year (filters set,
// Valider, the new page's table with every month of every page). A figure only ever comes
// from the page this validation produced, with every filter confirmed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/annual-page.hpp"
#include "report/annual-table.hpp"
#include "util/json.hpp"

namespace tolvenar {

namespace cdp {
class Tab;
}

using std::chrono::milliseconds;

AnnualSnapshot annualSnapshotFromJson(const Json& json);

// Runs the reading script in the tab.
boost::asio::awaitable<AnnualSnapshot> snapshot(cdp::Tab& tab);

// One wanted filter: the list at its recorded position and the option to select.
struct AnnualFilter {
  int i = -1;
  std::string name;
  std::string id;
  std::string value;
};

// The tab as runReport drives it; tests script it.
class AnnualPage {
 public:
  virtual ~AnnualPage() = default;
  virtual boost::asio::awaitable<AnnualSnapshot> read() = 0;
  // Selects the filters, or fails with "Formulaire modifié." / "Filtre non appliqué.".
  virtual boost::asio::awaitable<void> select(const std::vector<AnnualFilter>& filters) = 0;
  // Waits for the next document armed before pressing Valider; fails with "Bouton annuel
  // modifié." or "Aucune nouvelle page annuelle confirmée…" when no document loads in time.
  virtual boost::asio::awaitable<void> validate(const AnnualButton& button, milliseconds navigationLimit) = 0;
};

struct AnnualRunOptions {
  // Between two readings; by default 1000 ms on the loop's clock.
  std::function<boost::asio::awaitable<void>()> pause;
  int blankChecks = 4;
  int maxChecks = 30;
  milliseconds navigationLimit{120000};
  std::optional<std::string> now;  // the current Paris month (YYYY-MM); by default the clock's
};

// The tab itself behind AnnualPage. It holds the tab: a session that drops it (Chrome gone)
// must not leave a reading with a dangling one.
class TabAnnualPage : public AnnualPage {
 public:
  explicit TabAnnualPage(std::shared_ptr<cdp::Tab> tab) : tab_(std::move(tab)) {}
  boost::asio::awaitable<AnnualSnapshot> read() override;
  boost::asio::awaitable<void> select(const std::vector<AnnualFilter>& filters) override;
  boost::asio::awaitable<void> validate(const AnnualButton& button, milliseconds navigationLimit) override;

 private:
  std::shared_ptr<cdp::Tab> tab_;
};

// One point of sale (`saleId`, its option value) and one year: every month of the table,
// red months in `skipped`, or the no-table result for a confirmed year without a table.
boost::asio::awaitable<AnnualResult> runReport(AnnualPage& page, std::string saleId, int year, std::string id,
                                               AnnualRunOptions options = {});
boost::asio::awaitable<AnnualResult> runReport(std::shared_ptr<cdp::Tab> tab, std::string saleId, int year, std::string id,
                                               AnnualRunOptions options = {});


}  // namespace tolvenar
