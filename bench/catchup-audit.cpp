// The catch-up audit on a large history: 2,000 stores × 100 months of sales (200,000 rows),
// 200,000 stock rows of which a quarter of the active pairs of the range are missing, a
// 36-month range.
//
//   catchup-audit [--runs N]
//
// Prints the median time of one audit and the peak memory it adds above the inputs
// (Linux: the resident peak reset through /proc/self/clear_refs just before it).
// On a machine shared with builds every figure moves: run it on a quiet machine.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench-support.hpp"
#include "cloud/catchup.hpp"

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
  return 0;
}
