// Storing the largest route (36 months x 500 stores) store by store, the way the runner stores
// it: each result appended to the route's journal with its month's CSV rewritten, route.json
// written whole at each month's end and when the journal is due to be folded in (at the pace
// given, 130 stores a minute by default, the pace measured against the simulator). Beside it, the
// former way, route.json written whole after every store, timed over the last month only (its
// route.json is as large as at any other month, and the whole route would write 133 GB).
//
//   route-persist [--pace STORES_PER_MINUTE] [--former-stores N] [--dir FOLDER]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "routes/route-store.hpp"
#include "routes/run-policy.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace tolvenar;

namespace {

Route largestRoute(std::vector<Store>& stores) {
  Json request = Json::object();
  request["kind"] = "monthly";
  request["workers"] = 1;
  request["fromMonth"] = "2024-01";
  request["toMonth"] = "2026-12";
  request["groupId"] = "bench";
  request["groupName"] = "Réseau complet";
  request["method"] = "fifo";
  request["methodLabel"] = "FIFO";
  request["hide"] = "1";
  request["hideLabel"] = "Non";
  request["storeIds"] = Json::array();
  for (int i = 1; i <= static_cast<int>(MAX_ROUTE_STORES); ++i) {
    stores.push_back({std::to_string(1000 + i), "Boutique Ostrel n°" + std::to_string(i)});
    request["storeIds"].push_back(1000 + i);
  }
  return buildPlan(request, stores);
}

void fill(Row& row, std::mt19937& random) {
  row.status = RowStatus::Ok;
  row.valueCents = std::uniform_int_distribution<std::int64_t>(0, 50'000'000)(random);
  row.products = std::uniform_int_distribution<std::int64_t>(0, 20'000)(random);
  row.durationMs = std::uniform_int_distribution<std::int64_t>(500, 90'000)(random);
  row.worker = 1;
  row.detail = "";
  row.verification = "total verifie";
  row.source = "Hiboutik";
  row.finishedAt = isoNow();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

struct Figures {
  std::vector<double> storeMillis;  // the work done for one store
  double bytes = 0;                 // written in all
  double stores = 0;
  double fullWrites = 0;
  double fullMillis = 0;
};

void print(const char* label, const Figures& f) {
  std::printf("%s: %.0f stores, %.0f bytes written per store (target <= 65536), per store median %.2f ms,"
              " p95 %.2f ms, max %.2f ms; route.json written whole %.0f times, %.1f ms each\n",
              label, f.stores, f.bytes / f.stores, percentile(f.storeMillis, 0.5), percentile(f.storeMillis, 0.95),
              percentile(f.storeMillis, 1.0), f.fullWrites, f.fullWrites > 0 ? f.fullMillis / f.fullWrites : 0.0);
}

std::uintmax_t sizeOr0(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

}  // namespace

int main(int argc, char** argv) {
  double pace = 130;
  std::size_t formerStores = MAX_ROUTE_STORES;
  fs::path dir =
      fs::temp_directory_path() / ("tolvenar-route-persist-" + std::to_string(std::random_device{}()));
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--pace") pace = std::strtod(argv[i + 1], nullptr);
    if (option == "--former-stores") formerStores = std::strtoul(argv[i + 1], nullptr, 10);
    if (option == "--dir") dir = argv[i + 1];
  }
  using Clock = std::chrono::steady_clock;
  const auto perStore = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(60.0 / pace));

  std::vector<Store> stores;
  Route route = largestRoute(stores);
  RouteStore store(dir / "routes");
  const fs::path folder = store.folderOf(route.id);
  std::mt19937 random(42);

  // The journal, with the runner's own rule for folding it in, on a clock that moves at the pace.
  Figures now;
  Clock::duration clock{};
  Clock::duration lastWrite{};
  std::size_t routeBytes = store.persist(route);
  std::size_t journalBytes = 0;
  route.phase = RoutePhase::Running;
  route.startedAt = isoNow();
  auto writeWhole = [&](const Step& step) {
    const auto start = Clock::now();
    routeBytes = store.persist(route, step);
    now.fullMillis += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    now.fullWrites += 1;
    now.bytes += static_cast<double>(routeBytes + sizeOr0(folder / step.filename));
    journalBytes = 0;
    lastWrite = clock;
  };
  for (Step& step : route.steps) {
    step.phase = StepPhase::Running;
    step.startedAt = isoNow();
    for (Row& row : step.results) {
      fill(row, random);
      clock += perStore;
      const auto start = Clock::now();
      if (fullWriteDue(clock - lastWrite, journalBytes, routeBytes)) {
        writeWhole(step);
      } else {
        const std::size_t line = store.record(route, &step, &row);
        store.writeMonth(route, step);
        journalBytes += line;
        now.bytes += static_cast<double>(line + sizeOr0(folder / step.filename));
      }
      now.storeMillis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      now.stores += 1;
    }
    step.phase = StepPhase::Done;
    step.finishedAt = isoNow();
    writeWhole(step);
  }
  route.phase = RoutePhase::Done;
  const auto finalJson = sizeOr0(folder / "route.json");
  const auto finalCsv = sizeOr0(folder / route.steps.back().filename);

  // The former way, over the last month of the same route filled again.
  Figures former;
  Step& last = route.steps.back();
  last.phase = StepPhase::Running;
  for (Row& row : last.results) row = Row{row.id, row.name, row.date, row.month};
  formerStores = std::clamp<std::size_t>(formerStores, 1, last.results.size());
  for (std::size_t i = 0; i < formerStores; ++i) {
    fill(last.results[i], random);
    const auto start = Clock::now();
    const std::size_t size = store.persist(route, last);
    former.storeMillis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    former.bytes += static_cast<double>(size + sizeOr0(folder / last.filename));
    former.stores += 1;
    former.fullWrites += 1;
    former.fullMillis += former.storeMillis.back();
  }

  std::printf("route-persist: %zu months x %zu stores at %.0f stores a minute (route.json %ju bytes, month CSV %ju)\n",
              route.steps.size(), route.storeIds.size(), pace, static_cast<std::uintmax_t>(finalJson),
              static_cast<std::uintmax_t>(finalCsv));
  print("journal", now);
  print("before (route.json after every store, last month)", former);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
