#pragma once

// Calibration: one browser valuation, then, outside FIFO, the report request found among those
// the form sent is replayed from the tab (replay.hpp); it becomes the fast mode's template only
// when the replay gives the same amount, and only for the date, method and hide it was verified with.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "hiboutik/replay.hpp"
#include "util/json.hpp"

namespace tolvenar {

namespace cdp {
class Tab;
}
class Hiboutik;

// Values the first selected store through the form, then decides the session's mode.
// {mode, result, storeId, note, concurrency}.
boost::asio::awaitable<Json> calibrate(Hiboutik& hiboutik, ValuationRequest request);

}  // namespace tolvenar
