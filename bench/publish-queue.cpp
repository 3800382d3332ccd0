// The publication queue with 20,000 items: one addStock of 20,000 distinct rows into an empty
// queue, one row added to it, one persist of its file (20 times) and loading it.
//
//   publish-queue [--rows N] [--dir FOLDER]
//
// Every addStock saves the file once; the persist alone is measured through setEnabled, which
// changes nothing but the message and saves, so "in memory" is the call less that persist. The
// work of one row without its save shows as re-adding rows already queued (nothing is saved).
// On a machine shared with builds every figure moves: run it on a quiet machine.

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench-support.hpp"
#include "publication/publish-queue.hpp"
#include "platform/https.hpp"
#include "util/ids.hpp"

namespace fs = std::filesystem;
using namespace tolvenar;
using bench::Clock;
using bench::ms;

namespace {

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Distinct stores and months, one row each, as a long history of routes would give.
std::vector<StockRow> rows(std::size_t count, std::mt19937& random) {
  std::vector<StockRow> out;
  out.reserve(count);
  const std::string source = "Ambrelot · " + randomUuid();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t month = i % 120;
    char text[16];
    std::snprintf(text, sizeof text, "%04zu-%02zu-01", 2016 + month / 12, month % 12 + 1);
    out.push_back(StockRow{std::to_string(1000 + i / 120), text, "FIFO",
                           std::uniform_int_distribution<std::int64_t>(0, 50'000'000)(random), "oui",
                           source});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 20000;
  fs::path dir =
      fs::temp_directory_path() / ("tolvenar-publish-queue-" + std::to_string(std::random_device{}()));
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--rows") count = std::strtoul(argv[i + 1], nullptr, 10);
    if (option == "--dir") dir = argv[i + 1];
  }
  fs::create_directories(dir);

  boost::asio::io_context io;
  platform::HttpsClient http(io);
  SupabaseClient cloud(http, CloudOptions{"https://127.0.0.1:9", "bench", std::chrono::milliseconds(1000), {}});
  RouteStore routes(dir / "routes");
  std::mt19937 random(42);
  constexpr int SINGLES = 20;
  const std::vector<StockRow> many = rows(count + SINGLES, random);
  const std::vector<StockRow> bulk(many.begin(), many.end() - SINGLES);

  // The digests alone, the floor of any addition.
  auto keysStart = Clock::now();
  std::size_t keyBytes = 0;
  for (const StockRow& row : bulk) keyBytes += stockKey(row).size();
  const double keys = ms(Clock::now() - keysStart);

  // The same addition into a queue of its own first, cold: a fresh process takes its memory
  // from the system page by page; the engine that has run for a while has it at hand.
  double addCold = 0;
  {
    const fs::path other = dir / "cold";
    fs::create_directories(other);
    PublishQueue queue(cloud, routes, other, {}, io.get_executor());
    const auto start = Clock::now();
    queue.addStock(bulk);
    addCold = ms(Clock::now() - start);
  }

  std::vector<double> persists;
  double addMany = 0;
  std::vector<double> addOne;  // one row, with its save
  double readd = 0;
  {
    PublishQueue queue(cloud, routes, dir, {}, io.get_executor());
    auto start = Clock::now();
    const std::size_t added = queue.addStock(bulk);
    addMany = ms(Clock::now() - start);
    if (added != bulk.size()) {
      std::fprintf(stderr, "added %zu of %zu rows\n", added, bulk.size());
      return 1;
    }
    for (int i = 0; i < 20; ++i) {
      start = Clock::now();
      queue.setEnabled(true);
      persists.push_back(ms(Clock::now() - start));
    }
    for (int i = 0; i < SINGLES; ++i) {
      start = Clock::now();
      queue.addStock({many[count + static_cast<std::size_t>(i)]});
      addOne.push_back(ms(Clock::now() - start));
    }
    // Every row already queued: the checks of each row, without a save.
    start = Clock::now();
    if (queue.addStock(bulk) != 0) return 1;
    readd = ms(Clock::now() - start);
  }
  const auto bytes = fs::file_size(dir / PUBLICATION_FILE);

  std::vector<double> loads;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    PublishQueue queue(cloud, routes, dir, {}, io.get_executor());
    loads.push_back(ms(Clock::now() - start));
    if (queue.status().stockPending != static_cast<std::int64_t>(count + SINGLES)) {
      std::fprintf(stderr, "loaded %lld pending items\n",
                   static_cast<long long>(queue.status().stockPending));
      return 1;
    }
  }

  const double persist = percentile(persists, 0.5);
  std::printf("publish-queue: %zu stock items, file %.1f MB\n", count, static_cast<double>(bytes) / 1e6);
  std::printf(
      "addStock of %zu rows into an empty queue: %.1f ms with its save, about %.1f ms in memory (target <= "
      "100 ms)\n",
      count, addMany, addMany - persist);
  std::printf("  the same in a fresh process, first use of its memory: %.1f ms with its save\n", addCold);
  std::printf("  of which the %zu stock keys (SHA-256): %.1f ms\n", keyBytes / 64, keys);
  std::printf(
      "addStock of one more row: median %.2f ms over %d with its save (persist alone: median %.2f ms)\n",
      percentile(addOne, 0.5), SINGLES, persist);
  std::printf(
      "  its work in memory: re-adding the %zu queued rows takes %.1f ms, %.2f us a row (target <= 1 ms)\n",
      count, readd, 1000 * readd / static_cast<double>(count));
  std::printf(
      "persist of the file: median %.1f ms, p95 %.1f ms, max %.1f ms over 20 (target median <= 40 ms)\n",
      persist, percentile(persists, 0.95), percentile(persists, 1.0));
  std::printf("load of the file: median %.1f ms, max %.1f ms over 5 (target <= 200 ms)\n",
              percentile(loads, 0.5), percentile(loads, 1.0));

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
