// A night's route at a realistic size: the engine (its own process, its own Chromium) values
// MONTHS x STORES stores against the simulated back office whose Stock reports list thousands of
// products, once in `navigateur` mode (no test: every store through the form) and once in
// `rapide` mode (a test first, non-FIFO). For each it prints stores per minute, the engine's peak
// memory and its growth over the route, the bytes the engine wrote per store, its processor time
// per store beside Chromium's (which reads the report), and Chromium's memory (every process the
// engine started, summed) after the first month, at its peak and at the end, and its growth.
// `--soak` is a whole night: 36 months x 40 stores (1,440 stores) of 5,000-line reports.
// `--mode navigateur` or `--mode rapide` runs one mode only.
// Run under a display:
//   xvfb-run -a build/release/bench/route-night [--months 12] [--stores 20] [--products 5000]
//       [--mode navigateur|rapide] [--soak]

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench-support.hpp"
#include "engine-process.hpp"
#include "http-client.hpp"
#include "sim-thread.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace tolvenar;
using namespace std::chrono_literals;
using testing_support::EngineProcess;
using testing_support::get;
using testing_support::postJson;
using testing_support::TempDir;

namespace {

// The two figures are of different kinds: rssKb is a level at the moment of reading, cpuMs a
// running total since the process began. That is why runMode subtracts an earlier cpuMs but uses
// rssKb as it stands.
struct ProcessFigures {
  long rssKb = 0;
  double cpuMs = 0;
};

// utime + stime of /proc/PID/stat, in milliseconds.
double cpuMs(const std::string& pid) {
  const std::string text = bench::procText("/proc/" + pid + "/stat");
  // The program's name stands in parentheses as the second field and may itself hold blanks or
  // parentheses. Cutting after the last ')' keeps the split on blanks right, and the first word
  // read is then field 3, hence the count from 3 below.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
    if (i == 15) break;
  }
  // The kernel counts in clock ticks: 250 ticks at 100 a second give 2500 ms.
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The parent is field 4, right after the state letter. A text without ')' gives -1, which ends the
// climb in descendants.
long parentOf(const std::string& pid) {
  const std::string text = bench::procText("/proc/" + pid + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  long parent = -1;
  fields >> state >> parent;
  return parent;
}

// Every process below `root` (Chromium and its helpers, started by the engine).
ProcessFigures descendants(long root) {
  // The whole pid-to-parent table is read first, because Chromium's helpers can be children of
  // children and are recognised only by climbing from each process towards the root.
  std::map<long, long> parents;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      const long pid = std::strtol(entry->d_name, nullptr, 10);
      // Names that are not numbers, such as "self", convert to 0 and are passed over.
      if (pid > 0) parents[pid] = parentOf(entry->d_name);
    }
    closedir(dir);
  }
  ProcessFigures sum;
  for (const auto& [pid, parent] : parents) {
    long up = parent;
    // With root 100, a helper 140 whose parent is 120, itself a child of 100, climbs 120 then 100
    // and is counted. A parent absent from the table gives -1 and stops the climb, and the depth
    // limit ends it even if the table held a loop. The root itself is not counted.
    for (int depth = 0; up > 1 && up != root && depth < 16; ++depth) {
      const auto it = parents.find(up);
      up = it == parents.end() ? -1 : it->second;
    }
    if (up != root) continue;
    const long rss = bench::statusKb("VmRSS:", std::to_string(pid));
    if (rss > 0) sum.rssKb += rss;
    sum.cpuMs += cpuMs(std::to_string(pid));
  }
  return sum;
}

// write_bytes of /proc/PID/io: what the process sent to the disk.
double writtenBytes(const std::string& pid) {
  std::istringstream in(bench::procText("/proc/" + pid + "/io"));
  for (std::string line; std::getline(in, line);) {
    // The match must be at the start of the line, otherwise "cancelled_write_bytes:" would do as
    // well; 12 is the length of the label.
    if (line.rfind("write_bytes:", 0) == 0) return std::strtod(line.c_str() + 12, nullptr);
  }
  return 0;
}

// Index 0 gives 2024-01 and index 14 gives 2025-03.
std::string monthOf(int index) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d", 2024 + index / 12, index % 12 + 1);
  return text;
}

struct Options {
  int months = 12;
  int stores = 20;
  int products = 5000;
  std::string mode;  // empty: both
};

// Each call builds its own simulator, folders and engine, so one mode leaves nothing to the next.
// A refused connect, discover or start throws, which main turns into exit code 1.
void runMode(const Options& o, bool fast) {
  sim::SimOptions options;
  options.requireLogin = false;
  options.stockHome = true;
  options.delivery = sim::ReportDelivery::FetchHtml;
  options.reportProducts = o.products;
  // The entry "0" goes to the simulator only; the ids sent with the route run from 1 to the number
  // of stores.
  options.stores = {{"0", "Tous"}};
  for (int i = 1; i <= o.stores; ++i) options.stores.emplace_back(std::to_string(i), "Boutique " + std::to_string(i));
  SimThread hiboutik(options);

  // The folders and the simulator are declared before the engine, so they are destroyed after it.
  TempDir data;
  TempDir home;
  EngineProcess engine(data.path(),
                       EngineProcess::Env{{"HIBOUTIK_BROWSER",
                                           (fs::path(TOLVENAR_SOURCE_DIR) / "testing/chrome/google-chrome").string()},
                                          {"TOLVENAR_HIBOUTIK_URL", hiboutik.baseUrl()},
                                          {"HOME", home.path().string()},
                                          {"TOLVENAR_TRAY_TOKEN", std::string(64, 'b')}});
  const auto port = engine.port();
  auto command = [port](const std::string& path, const Json& body) {
    return postJson(port, path, jsonText(body));
  };
  if (command("/api/connect", Json::object()).status != 200) throw std::runtime_error("connect");
  std::this_thread::sleep_for(2s);
  auto analysed = command("/api/discover", Json::object());
  // After the first refusal, discover is tried up to ten more times, one second apart.
  for (int i = 0; i < 10 && analysed.status != 200; ++i) {
    std::this_thread::sleep_for(1s);
    analysed = command("/api/discover", Json::object());
  }
  if (analysed.status != 200) throw std::runtime_error("discover: " + analysed.body);

  Json ids = Json::array();
  for (int i = 1; i <= o.stores; ++i) ids.push_back(std::to_string(i));
  const std::string firstDate = monthOf(0) + "-31";
  // The test uses the method and hide values of the route below, on store 1 alone. An answer
  // without a mode does not stop the run: its body is printed instead.
  if (fast) {
    Json test = Json::object();
    test["date"] = firstDate;
    test["method"] = "pamp";
    test["hide"] = "1";
    test["storeIds"] = Json::array({"1"});
    const auto reply = command("/api/test", test);
    std::printf("  test: %s\n", reply.json().value("mode", reply.body).c_str());
  }

  Json route = Json::object();
  route["kind"] = "monthly";
  route["fromMonth"] = monthOf(0);
  route["toMonth"] = monthOf(o.months - 1);
  route["storeIds"] = ids;
  route["workers"] = 1;
  route["groupId"] = "global";
  route["groupName"] = "Nuit";
  route["method"] = "pamp";
  route["hide"] = "1";

  const std::string pid = std::to_string(engine.pid());
  // These readings come after connect, discover and the test, so their cost stays out of the
  // per-store figures.
  const double writtenBefore = writtenBytes(pid);
  const double engineCpuBefore = cpuMs(pid);
  const double chromeCpuBefore = descendants(engine.pid()).cpuMs;
  const auto start = bench::Clock::now();
  const auto started = command("/api/start", route);
  if (started.status != 200) throw std::runtime_error("start: " + started.body);

  const int total = o.months * o.stores;
  // -1 means that the first month has not been reached yet.
  long firstMonthRss = -1;
  long chromeFirstMonthKb = -1;
  long chromePeakKb = 0;
  long chromeEndKb = 0;
  int completed = 0;
  std::string phase;
  while (true) {
    std::this_thread::sleep_for(1s);
    const Json state = get(port, "/api/state").json();
    const Json& run = state["run"];
    completed = run.is_object() ? run.value("completed", 0) : 0;
    phase = run.is_object() ? run.value("phase", "") : "";
    const long chromeKb = descendants(engine.pid()).rssKb;
    // Taken once, at the first poll that sees a month's worth of stores done, so a few more may
    // already be finished.
    if (firstMonthRss < 0 && completed >= o.stores) {
      firstMonthRss = bench::statusKb("VmRSS:", pid);
      chromeFirstMonthKb = chromeKb;
    }
    // This peak is the highest of the one-second samples, whereas the engine's comes from VmHWM,
    // the high-water mark kept by the kernel.
    chromePeakKb = std::max(chromePeakKb, chromeKb);
    chromeEndKb = chromeKb;
    // An engine that is not busy is not enough to stop: the phase must also be none of these
    // three. No run at all gives an empty phase, which counts as over.
    if (!state.value("busy", false) && phase != "running" && phase != "waiting" && phase != "ready") break;
  }
  const double minutes = std::chrono::duration<double>(bench::Clock::now() - start).count() / 60.0;
  const long endRss = bench::statusKb("VmRSS:", pid);
  const long peakRss = bench::statusKb("VmHWM:", pid);
  const double written = writtenBytes(pid) - writtenBefore;
  const double engineCpu = cpuMs(pid) - engineCpuBefore;
  const double chromeCpu = descendants(engine.pid()).cpuMs - chromeCpuBefore;

  std::printf("%s: %d of %d stores (%s) in %.1f min: %.1f stores a minute\n", fast ? "rapide" : "navigateur", completed,
              total, phase.c_str(), minutes, completed / minutes);
  // Growth is counted from the end of the first month, which leaves the warm-up out.
  std::printf("  engine memory: peak %.1f MB, %.1f MB after the first month, %.1f MB at the end: growth %.2f MB"
              " (target < 2 MB)\n",
              peakRss / 1024.0, firstMonthRss / 1024.0, endRss / 1024.0, (endRss - firstMonthRss) / 1024.0);
  // The floor of 1 avoids dividing by zero when no store was completed.
  std::printf("  bytes written by the engine per store: %.0f (target <= 65536)\n", written / std::max(1, completed));
  std::printf("  processor time per store: engine %.1f ms, Chromium %.1f ms: engine %.1f%% of it (target < 10%%)\n",
              engineCpu / std::max(1, completed), chromeCpu / std::max(1, completed),
              chromeCpu > 0 ? 100.0 * engineCpu / chromeCpu : 0.0);
  // For 12 months of 20 stores all completed, the growth is spread over 240 - 20 = 220 stores.
  std::printf("  Chromium memory (all its processes): %.0f MB after the first month, peak %.0f MB, %.0f MB at the end:"
              " growth %.0f MB over %d stores (target < 300 MB)\n",
              chromeFirstMonthKb / 1024.0, chromePeakKb / 1024.0, chromeEndKb / 1024.0,
              (chromeEndKb - chromeFirstMonthKb) / 1024.0, completed - o.stores);
  engine.interrupt();
  engine.waitExit(30s);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // This option takes no value and applies where it stands: a later --stores 10 still changes
    // the count, an earlier one is overwritten.
    if (option == "--soak") {
      o.months = 36;
      o.stores = 40;
      o.products = 5000;
      continue;
    }
    if (i + 1 >= argc) break;
    // The value is consumed even when the option is unknown.
    const std::string text = argv[++i];
    if (option == "--mode") o.mode = text;
    // Text that is not a number gives 0, which the clamps below raise to 1.
    const int value = std::atoi(text.c_str());
    if (option == "--months") o.months = std::clamp(value, 1, 36);
    if (option == "--stores") o.stores = std::clamp(value, 1, 500);
    if (option == "--products") o.products = std::clamp(value, 1, sim::MAX_REPORT_PRODUCTS);
  }
  std::printf("route-night: %d months x %d stores, reports of %d to %d products\n", o.months, o.stores,
              o.products * 3 / 4, o.products);
  try {
    // Text other than the two mode names runs both, like an empty mode. If the first run throws,
    // the second is not started.
    if (o.mode != "rapide") runMode(o, false);
    if (o.mode != "navigateur") runMode(o, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "route-night: %s\n", e.what());
    return 1;
  }
  return 0;
}
