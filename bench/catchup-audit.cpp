// The catch-up audit on a large history: 2,000 stores × 100 months of sales (200,000 rows),
// 200,000 stock rows of which a quarter of the active pairs of the range are missing, a
// 36-month range.
//
//   catchup-audit [--runs N]
//
// Prints the median time of one audit and the peak memory it adds above the inputs
// (Linux: the resident peak reset through /proc/self/clear_refs just before it), then the
// time of a whole analysis read from the simulated cloud project in this process, with the
// sales and stock tables as large as the client reads (199 full pages and one more row).
// On a machine shared with builds every figure moves: run it on a quiet machine.

#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench-support.hpp"
#include "cloud-sim.hpp"
#include "catchup/catchup.hpp"
#include "publication/publish-queue.hpp"
#include "platform/https.hpp"
#include "routes/route-store.hpp"
#include "util/ids.hpp"

using namespace tolvenar;
using bench::Clock;
using bench::ms;

namespace {

constexpr int STORES = 2000;
constexpr int MONTHS = 100;
constexpr int LAST_YEAR = 2026, LAST_MONTH = 12;  // the sales run to December 2026

// The month `back` months before December 2026, as YYYY-MM-01.
std::string monthStart(int back) {
  const int index = LAST_YEAR * 12 + (LAST_MONTH - 1) - back;
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-01", index / 12, index % 12 + 1);
  return text;
}

void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct PreviewFigures {
  double wallMs = -1;
  double engineCpuMs = -1;  // the engine's own thread: paging, parsing and the audit
};

double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// A whole analysis against the simulated project: the three tables paged over loopback HTTP,
// then the audit. The simulator serves from a thread of its own, so that the engine's own time
// can be told apart from the simulator's.
PreviewFigures wholePreview(const std::vector<CloudStore>& stores, const std::vector<SaleRow>& sales,
                    const std::vector<StockRow>& stocks, const std::vector<std::string>& known, std::size_t& targets) {
  namespace asio = boost::asio;
  namespace fs = std::filesystem;
  const std::size_t limit = SupabaseClient::PAGE_ROWS * (SupabaseClient::MAX_PAGES - 1) + 1;
  Json storeRows = Json::array();
  for (const CloudStore& store : stores) storeRows.push_back(toJson(store));
  Json saleRows = Json::array();
  for (std::size_t i = 0; i < sales.size() && i < limit; ++i) saleRows.push_back(toJson(sales[i]));
  Json stockRows = Json::array();
  for (std::size_t i = 0; i < stocks.size() && i < limit; ++i) stockRows.push_back(toJson(stocks[i]));

  const fs::path dir = fs::temp_directory_path() / ("tolvenar-bench-catchup-" + randomHex(6));
  fs::create_directories(dir / "routes");
  asio::io_context simIo;
  cloudsim::CloudSim sim(simIo);
  sim.addAccount({"bench@tolvenar.fr", "bench", {"editor"}});
  sim.seed("stores", storeRows);
  sim.seed("sales", saleRows);
  sim.seed("stock", stockRows);
  sim.listen();
  auto simWork = asio::make_work_guard(simIo);
  std::thread simThread([&simIo] { simIo.run(); });
  asio::io_context io;
  platform::HttpsClient http(io);
  SupabaseClient cloud(http, CloudOptions{sim.baseUrl(), sim.options().apiKey, std::chrono::milliseconds(120000), {}});
  RouteStore routes(dir / "routes");
  PublishQueue queue(cloud, routes, dir, [](const std::string&) {}, io.get_executor());
  StockAnalysis analysis{.methods = {{"fifo", "FIFO"}}, .hides = {{"1", "Oui"}}, .stores = {}};
  for (const std::string& id : known) analysis.stores.push_back({id, id});
  CatchupHost host{.cloud = cloud,
                   .routes = routes,
                   .queue = queue,
                   .analysis = std::move(analysis),
                   .readiness = [] { return CatchupReadiness{true, true, false}; },
                   .currentMonth = [] { return std::string("2027-01"); },
                   .validate = [](const Route&) {},
                   .launch = [](std::shared_ptr<Route>) {},
                   .journal = [](const std::string&) {}};
  PreviewFigures figures;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await cloud.login("bench@tolvenar.fr", "bench");
        const Json input = {{"from", "2024-01"}, {"to", "2026-12"}};
        const auto start = Clock::now();
        const double cpuStart = threadCpuMs();
        const Preparation prepared = co_await prepareCatchup(host, input);
        figures.wallMs = ms(Clock::now() - start);
        figures.engineCpuMs = threadCpuMs() - cpuStart;
        targets = prepared.audit.targets.size();
      },
      [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& failure) {
            std::fprintf(stderr, "whole preview failed: %s\n", failure.what());
          }
        }
        io.stop();
      });
  io.run();
  simWork.reset();
  simIo.stop();
  simThread.join();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  }

  std::vector<CloudStore> stores;
  std::vector<std::string> known;
  for (int s = 0; s < STORES; ++s) {
    const std::string id = std::to_string(1000 + s);
    stores.push_back({.id = id,
                      .name = (s % 3 ? "Magasin " : "Boutique Élan ") + std::to_string(STORES - s),
                      .segment = s % 2 ? "LICENCES" : "SUCCURSALES",
                      .state = {},
                      .opened = s % 7 == 0 ? "2020-03-15" : "",
                      .closed = ""});
    if (s % 50 != 0) known.push_back(id);
  }

  // The range: the last 36 months of the sales, January 2024 to December 2026.
  std::vector<SaleRow> sales;
  std::vector<StockRow> stocks;
  sales.reserve(STORES * MONTHS);
  stocks.reserve(STORES * MONTHS);
  for (int s = 0; s < STORES; ++s) {
    for (int back = 0; back < MONTHS; ++back) {
      SaleRow sale;
      sale.storeId = stores[s].id;
      sale.month = monthStart(back);
      sale.caCents = (s + back) % 11 == 0 ? 0 : 100000 + s;
      sale.transactions = (s + back) % 11 == 0 ? 0 : 40;
      sale.products = sale.transactions * 3;
      sale.source = "Hiboutik · synthèse annuelle";
      const bool missing = back < 36 && (s * 7 + back) % 4 == 0;
      if (!missing) {
        stocks.push_back({.storeId = sale.storeId,
                          .month = sale.month,
                          .basis = "FIFO",
                          .amountCents = 2'000'000 + s,
                          .stockOption = "oui",
                          .source = "Ambrelot · bench"});
      }
      sales.push_back(std::move(sale));
    }
  }
  // Control rows of another basis up to 200,000 stock rows.
  for (int i = 0; stocks.size() < static_cast<std::size_t>(STORES * MONTHS); ++i) {
    stocks.push_back({.storeId = stores[i % STORES].id,
                      .month = monthStart(36 + i / STORES),
                      .basis = "TDB",
                      .amountCents = 1'500'000,
                      .stockOption = "non",
                      .source = "Tableau de bord"});
  }

  const AuditInput input{.stores = stores,
                         .sales = sales,
                         .stocks = stocks,
                         .known = known,
                         .from = "2024-01",
                         .to = "2026-12",
                         .scope = "all",
                         .storeIds = std::nullopt,
                         .current = "2027-01"};

  std::vector<double> times;
  long peakAboveKb = 0;
  long long active = 0, covered = 0;
  std::size_t targets = 0, unavailable = 0;
  for (int r = 0; r < runs; ++r) {
    const long baseKb = bench::statusKb("VmRSS:");
    resetPeak();
    const auto start = Clock::now();
    AuditResult result = audit(input);
    times.push_back(ms(Clock::now() - start));
    const long peakKb = bench::statusKb("VmHWM:");
    if (baseKb >= 0 && peakKb >= 0) peakAboveKb = std::max(peakAboveKb, peakKb - baseKb);
    active = result.active;
    covered = result.covered;
    targets = result.targets.size();
    unavailable = result.unavailable.size();
  }

  std::printf("inputs: %zu stores, %zu sales rows, %zu stock rows, range %s to %s\n", stores.size(), sales.size(),
              stocks.size(), input.from.c_str(), input.to.c_str());
  std::printf("result: %lld active, %lld covered, %zu targets, %zu unavailable\n", active, covered, targets,
              unavailable);
  std::printf("audit: median %.1f ms over %d runs (target 150 ms)\n", bench::median(times), runs);
  if (peakAboveKb > 0) {
    std::printf("audit: peak memory %.1f MB above the inputs (target 64 MB)\n", peakAboveKb / 1024.0);
  } else {
    std::printf("audit: peak memory not measurable on this system\n");
  }

  std::size_t previewTargets = 0;
  const PreviewFigures preview = wholePreview(stores, sales, stocks, known, previewTargets);
  std::printf("whole preview against cloud-sim, %zu sales and stock rows each (the read limit): %.0f ms, of which "
              "%.0f ms of the engine's own thread; %zu targets (no target)\n",
              std::min<std::size_t>(sales.size(), SupabaseClient::PAGE_ROWS * (SupabaseClient::MAX_PAGES - 1) + 1), preview.wallMs,
              preview.engineCpuMs, previewTargets);
  return 0;
}
