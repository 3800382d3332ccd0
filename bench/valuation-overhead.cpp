// Values stores one after the other against the simulated back office answering at once, and
// prints the median time per store: in `navigateur` mode with the report in the network answer,
// in `navigateur` mode with the report read from the page, and in `rapide` mode, next to the
// floor the rules impose. Run under a display: xvfb-run -a build/release/bench/valuation-overhead

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench-chrome.hpp"
#include "bench-support.hpp"
#include "hiboutik-sim.hpp"
#include "hiboutik/calibration.hpp"
#include "hiboutik/hiboutik.hpp"
#include "hiboutik/stock-navigation.hpp"
#include "hiboutik/valuation-query.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tolvenar;
using bench::Clock;
using bench::drive;
using bench::median;

namespace {

Json request(const std::string& store, const std::string& method) {
  Json r = Json::object();
  r["storeId"] = store;
  r["storeIds"] = Json::array({store});
  r["date"] = "2024-01-31";
  r["method"] = method;
  r["hide"] = "1";
  return r;
}

// Median milliseconds per store over `count` queries cycling through the stores.
double run(asio::io_context& io, Hiboutik& hiboutik, int count, const std::string& method) {
  static const char* STORES[] = {"1", "2", "3", "4", "5", "6", "7"};
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const Json req = request(STORES[i % 7], method);
    const auto start = Clock::now();
    drive(io, [&hiboutik, req]() -> asio::awaitable<QueryResult> { co_return co_await query(hiboutik, req); });
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string chrome = bench::chromeOf(argc, argv);
  const int stores = argc > 2 ? std::atoi(argv[2]) : 50;
  const fs::path profile = bench::freshProfile("tolvenar-bench-valuation");
  asio::io_context io;
  sim::HiboutikSim sim(io);
  sim.options().requireLogin = false;
  sim.listen();
  Hiboutik hiboutik(io, HiboutikOptions{sim.baseUrl(), [chrome] { return std::optional<std::string>(chrome); },
                                        [profile] { return profile.string(); }});
  auto open = [&]() {
    drive(io, [&hiboutik]() -> asio::awaitable<int> {
      StockViewOptions options;
      options.origin = hiboutik.origin();
      co_await ensureStockView(*hiboutik.state().page, options);
      co_await discover(hiboutik);
      co_return 0;
    });
  };
  drive(io, [&hiboutik]() -> asio::awaitable<Json> { co_return co_await hiboutik.connect(); });

  open();
  const double network = run(io, hiboutik, stores, "pamp");
  std::printf("navigateur, report in the network answer: median %.0f ms per store over %d (floor: 0 ms)\n", network, stores);

  sim.options().delivery = sim::ReportDelivery::FetchRows;
  open();
  const int pageStores = std::max(1, stores / 5);
  const double page = run(io, hiboutik, pageStores, "pamp");
  std::printf("navigateur, report read from the page:    median %.0f ms per store over %d (floor: 1800 ms + 1200 ms stable)\n",
              page, pageStores);

  sim.options().delivery = sim::ReportDelivery::Navigation;
  open();
  const Json calibration = drive(io, [&hiboutik]() -> asio::awaitable<Json> { co_return co_await calibrate(hiboutik, request("1", "pamp")); });
  const double fast = run(io, hiboutik, stores, "pamp");
  std::printf("rapide (%s):                          median %.0f ms per store over %d (floor: 0 ms)\n",
              calibration.value("mode", "").c_str(), fast, stores);
  std::printf("polling period of the browser valuation: %lld ms\n", static_cast<long long>(POLL_MS.count()));

  drive(io, [&hiboutik]() -> asio::awaitable<int> {
    co_await hiboutik.shutdown();
    co_return 0;
  });
  fs::remove_all(profile);
  return 0;
}
