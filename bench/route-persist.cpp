// Time of one persist with its month's CSV for the largest route (36 months x 500 stores),
// filled store by store the way the runner stores it, and the bytes that costs.
//
//   route-persist [--months-timed N] [--dir FOLDER]
//
// Every store of every month is filled; persist runs after each store of the N months spread
// over the route (all 36 by default, about 18,000 persists), the others are filled in memory
// only. The route only grows, so the last month always holds the heaviest writes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "routes/route-store.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  std::size_t monthsTimed = 36;
  fs::path dir =
      fs::temp_directory_path() / ("tolvenar-route-persist-" + std::to_string(std::random_device{}()));
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--months-timed") monthsTimed = std::strtoul(argv[i + 1], nullptr, 10);
    if (option == "--dir") dir = argv[i + 1];
  }

  std::vector<Store> stores;
  Route route = largestRoute(stores);
  const RouteStore store(dir / "routes");
  store.persist(route);

  const std::size_t months = route.steps.size();
  monthsTimed = std::clamp<std::size_t>(monthsTimed, 1, months);
  std::vector<bool> timed(months, false);
  for (std::size_t k = 0; k < monthsTimed; ++k) timed[months - 1 - k * months / monthsTimed] = true;

  std::mt19937 random(42);
  std::vector<double> millis;
  std::vector<double> bytes;
  route.phase = RoutePhase::Running;
  route.startedAt = isoNow();
  for (std::size_t m = 0; m < months; ++m) {
    Step& step = route.steps[m];
    step.phase = StepPhase::Running;
    step.startedAt = isoNow();
    for (Row& row : step.results) {
      fill(row, random);
      if (!timed[m]) continue;
      const auto start = std::chrono::steady_clock::now();
      store.persist(route, step);
      const auto stop = std::chrono::steady_clock::now();
      millis.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
      const fs::path folder = store.folderOf(route.id);
      bytes.push_back(
          static_cast<double>(fs::file_size(folder / "route.json") + fs::file_size(folder / step.filename)));
    }
    step.phase = StepPhase::Done;
    step.finishedAt = isoNow();
  }
  route.phase = RoutePhase::Done;

  const fs::path folder = store.folderOf(route.id);
  const auto finalJson = fs::file_size(folder / "route.json");
  const auto finalCsv = fs::file_size(folder / route.steps.back().filename);
  double totalBytes = 0;
  for (double b : bytes) totalBytes += b;

  std::printf("route-persist: %zu months x %zu stores, %zu persists timed (%zu months)\n", months,
              route.storeIds.size(), millis.size(), monthsTimed);
  std::printf("persist + CSV: median %.2f ms, p95 %.2f ms, max %.2f ms (target < 40 ms)\n",
              percentile(millis, 0.5), percentile(millis, 0.95), percentile(millis, 1.0));
  const auto slow = std::count_if(millis.begin(), millis.end(), [](double ms) { return ms >= 40.0; });
  std::printf("persists at 40 ms or more: %td of %zu\n", slow, millis.size());
  std::printf("bytes written per store: mean %.0f, max %.0f (full route.json %ju, month CSV %ju)\n",
              totalBytes / static_cast<double>(bytes.size()), percentile(bytes, 1.0),
              static_cast<std::uintmax_t>(finalJson), static_cast<std::uintmax_t>(finalCsv));

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
