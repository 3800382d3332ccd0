#pragma once

// Calibration: one browser valuation, then, outside FIFO, the report request found among those
// the form sent is replayed from the tab (replay.hpp); it becomes the fast mode's template only
// when the replay gives the same amount, and only for the date, method and hide it was verified with.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "hiboutik/replay.hpp"
#include "hiboutik/valuation-query.hpp"

namespace tolvenar {

namespace cdp {
class Tab;
}
class Hiboutik;

struct Calibration {
  std::string mode;  // "navigateur" or "rapide"
  QueryResult result;
  std::string storeId;  // the store valued
  std::string note;     // which mode was kept and why
  int concurrency = 1;
};

// Values the first selected store through the form, then decides the session's mode.
boost::asio::awaitable<Calibration> calibrate(Hiboutik& hiboutik, ValuationRequest request);

}  // namespace tolvenar
