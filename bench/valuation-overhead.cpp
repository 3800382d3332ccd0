// Values stores one after the other against the simulated back office, and prints the median
// time per store: in `navigateur` mode with the report in the network answer (to the page's
// fetch, or the page the form's post navigates to; the simulator answering at once, then after
// computing for a while), in `navigateur` mode with the report read from the page, and in
// `rapide` mode, next to the floor the rules impose. With the report in the answer, the time
// the back office holds the store (from the form's request sent to its end seen by the engine:
// the simulator and Chromium's handling of the answer) is measured apart, and the engine's
// overhead is what lies above it.
// Run under a display: xvfb-run -a build/release/bench/valuation-overhead

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench-chrome.hpp"
#include "bench-support.hpp"
#include "browser/cdp.hpp"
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

ValuationRequest request(const std::string& store, const std::string& method) {
  ValuationRequest r;
  r.storeId = store;
  r.storeIds = {store};
  r.date = "2024-01-31";
  r.method = method;
  r.hide = "1";
  return r;
}

// Median milliseconds per store over `count` queries cycling through the stores.
double run(asio::io_context& io, Hiboutik& hiboutik, int count, const std::string& method) {
  static const char* STORES[] = {"1", "2", "3", "4", "5", "6", "7"};
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const ValuationRequest req = request(STORES[i % 7], method);
    const auto start = Clock::now();
    drive(io, [&hiboutik, req]() -> asio::awaitable<QueryResult> { co_return co_await query(hiboutik, req); });
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(times);
}

// The form's report request as the engine sees it: when it was sent and when it ended.
struct ReportRequest {
  std::string id;
  std::optional<Clock::time_point> sent;
  std::optional<Clock::time_point> ended;
};

struct Split {
  double total = 0;      // per store
  double backOffice = 0;  // the form's request, sent to its end seen by the engine
  double overhead = 0;    // the rest: the engine's own time
};

// Medians per store, the back office's time apart.
Split runSplit(asio::io_context& io, Hiboutik& hiboutik, int count) {
  auto seen = std::make_shared<ReportRequest>();
  auto tab = hiboutik.page();
  cdp::Subscription sent = tab->on("Network.requestWillBeSent", [seen](const Json& p) {
    const Json request = p.value("request", Json::object());
    if (request.value("method", "") != "POST") return;
    if (request.value("postData", "").find("mon_emp_stock_physique_affiche") == std::string::npos) return;
    seen->id = p.value("requestId", "");
    seen->sent = Clock::now();
  });
  auto ended = [seen](const Json& p) {
    if (p.value("requestId", "") == seen->id && !seen->ended) seen->ended = Clock::now();
  };
  cdp::Subscription finished = tab->on("Network.loadingFinished", ended);
  cdp::Subscription failed = tab->on("Network.loadingFailed", ended);
  static const char* STORES[] = {"1", "2", "3", "4", "5", "6", "7"};
  std::vector<double> totals, backOffice, overheads;
  for (int i = 0; i < count; ++i) {
    *seen = ReportRequest{};
    const ValuationRequest req = request(STORES[i % 7], "pamp");
    const auto start = Clock::now();
    drive(io, [&hiboutik, req]() -> asio::awaitable<QueryResult> { co_return co_await query(hiboutik, req); });
    const double total = bench::ms(Clock::now() - start);
    const double held = seen->sent && seen->ended ? bench::ms(*seen->ended - *seen->sent) : 0;
    totals.push_back(total);
    backOffice.push_back(held);
    overheads.push_back(total - held);
  }
  return Split{median(totals), median(backOffice), median(overheads)};
}

void printSplit(const char* what, const Split& split, int count) {
  std::printf("navigateur, report in the network answer, %s: median %.0f ms per store over %d; back office %.0f ms, "
              "engine overhead %.0f ms (target: <= 50 ms)\n",
              what, split.total, count, split.backOffice, split.overhead);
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
      co_await ensureStockView(*hiboutik.page(), options);
      co_await discover(hiboutik);
      co_return 0;
    });
  };
  // The Stock page again, as the simulator now serves it.
  auto reopen = [&]() {
    drive(io, [&hiboutik]() -> asio::awaitable<int> {
      co_await hiboutik.page()->navigate("about:blank", std::chrono::seconds(30));
      co_return 0;
    });
    open();
  };
  drive(io, [&hiboutik]() -> asio::awaitable<Json> { co_return co_await hiboutik.connect(); });

  // The report in the network answer is read as soon as the form's request ends. Before, it
  // waited for the next 350 ms round: about 377 ms per store against the simulator answering at
  // once, the page replaced by the post.
  const int computedStores = std::max(1, stores / 2);
  constexpr int COMPUTE_MS = 500;
  for (const auto delivery : {sim::ReportDelivery::FetchHtml, sim::ReportDelivery::Navigation}) {
    const bool fetch = delivery == sim::ReportDelivery::FetchHtml;
    sim.options().delivery = delivery;
    reopen();
    printSplit(fetch ? "to the page's fetch, at once" : "the page the post opens, at once", runSplit(io, hiboutik, stores),
               stores);
    sim.options().computeMs = COMPUTE_MS;
    printSplit(fetch ? "to the page's fetch, 500 ms of computing" : "the page the post opens, 500 ms of computing",
               runSplit(io, hiboutik, computedStores), computedStores);
    sim.options().computeMs = 0;
  }
  std::printf("  before (350 ms rounds only): about 377 ms per store, the page the post opens, at once\n");

  sim.options().delivery = sim::ReportDelivery::FetchRows;
  reopen();
  const int pageStores = std::max(1, stores / 5);
  const double page = run(io, hiboutik, pageStores, "pamp");
  std::printf("navigateur, report read from the page:    median %.0f ms per store over %d (floor: 1800 ms + 1200 ms stable)\n",
              page, pageStores);

  sim.options().delivery = sim::ReportDelivery::Navigation;
  reopen();
  const Calibration calibration = drive(
      io, [&hiboutik]() -> asio::awaitable<Calibration> { co_return co_await calibrate(hiboutik, request("1", "pamp")); });
  const double fast = run(io, hiboutik, stores, "pamp");
  std::printf("rapide (%s):                          median %.0f ms per store over %d (floor: 0 ms)\n",
              calibration.mode.c_str(), fast, stores);
  std::printf("polling period of the browser valuation: %lld ms\n", static_cast<long long>(POLL_MS.count()));

  drive(io, [&hiboutik]() -> asio::awaitable<int> {
    co_await hiboutik.shutdown();
    co_return 0;
  });
  fs::remove_all(profile);
  return 0;
}
