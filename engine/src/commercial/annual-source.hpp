#pragma once

// The collection's view of Hiboutik's Synthèses > Annuelle: the back office implements it
// (hiboutik/annual-source), tests script it. Header only, so that the back office may include it
// without linking the collection.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "report/annual-page.hpp"
#include "report/annual-table.hpp"

namespace tolvenar {

namespace cdp {
class Tab;
}

class AnnualSource {
 public:
  virtual ~AnnualSource() = default;
  // The back-office tabs of the controlled Chrome; none without a session.
  virtual boost::asio::awaitable<std::vector<std::shared_ptr<cdp::Tab>>> pages() = 0;
  virtual boost::asio::awaitable<AnnualSnapshot> read(std::shared_ptr<cdp::Tab> tab) = 0;
  virtual bool closed(const std::shared_ptr<cdp::Tab>& tab) const = 0;
  // One point of sale and one year; `month` is the current Paris month (YYYY-MM).
  virtual boost::asio::awaitable<AnnualResult> report(std::shared_ptr<cdp::Tab> tab, std::string saleId, int year,
                                                      std::string id, std::string month) = 0;
};

}  // namespace tolvenar
