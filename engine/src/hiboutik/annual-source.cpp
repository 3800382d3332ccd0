/*
 * Serves annual readings from the Hiboutik session: it lists the tabs, then passes each snapshot
 * or report request to the annual browser code.
 */
#include "hiboutik/annual-source.hpp"

#include "browser/cdp.hpp"
#include "hiboutik/annual-browser.hpp"
#include "hiboutik/hiboutik.hpp"
#include "util/errors.hpp"

namespace tolvenar {

namespace asio = boost::asio;

asio::awaitable<std::vector<std::shared_ptr<cdp::Tab>>> HiboutikAnnualSource::pages() {
  std::vector<std::shared_ptr<cdp::Tab>> tabs;
  try {
    // Only UserError becomes an empty list, which includes the BrowserLostError of a missing
    // session; other failures propagate.
    tabs = co_await hiboutik_.commercialPages();
  } catch (const UserError&) {
    // No controlled Chrome: no Hiboutik tab either.
  }
  co_return tabs;
}

asio::awaitable<AnnualSnapshot> HiboutikAnnualSource::read(std::shared_ptr<cdp::Tab> tab) {
  // The shared_ptr parameter keeps the tab alive while snapshot uses it by reference.
  co_return co_await snapshot(*tab);
}

bool HiboutikAnnualSource::closed(const std::shared_ptr<cdp::Tab>& tab) const { return !tab || tab->closed(); }

asio::awaitable<AnnualResult> HiboutikAnnualSource::report(std::shared_ptr<cdp::Tab> tab, std::string saleId,
                                                           int year, std::string id, std::string month) {
  AnnualRunOptions options;
  // The caller's month replaces the clock's.
  options.now = std::move(month);
  co_return co_await runReport(std::move(tab), std::move(saleId), year, std::move(id), std::move(options));
}

}  // namespace tolvenar
