/*
 * Lets code that knows only AnnualSource read annual reports through the live Hiboutik session,
 * with tabs handed out by pages and passed back to the other calls.
 */
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "commercial/annual-source.hpp"

namespace tolvenar {

class Hiboutik;

// Synthèses > Annuelle in the engine's Chrome, as the collection reads it.
class HiboutikAnnualSource : public AnnualSource {
 public:
  explicit HiboutikAnnualSource(Hiboutik& hiboutik) : hiboutik_(hiboutik) {}
  boost::asio::awaitable<std::vector<std::shared_ptr<cdp::Tab>>> pages() override;
  boost::asio::awaitable<AnnualSnapshot> read(std::shared_ptr<cdp::Tab> tab) override;
  bool closed(const std::shared_ptr<cdp::Tab>& tab) const override;
  boost::asio::awaitable<AnnualResult> report(std::shared_ptr<cdp::Tab> tab, std::string saleId, int year,
                                              std::string id, std::string month) override;

 private:
  // Not owned: the session must outlive this source and its pending pages call.
  Hiboutik& hiboutik_;
};

}  // namespace tolvenar
