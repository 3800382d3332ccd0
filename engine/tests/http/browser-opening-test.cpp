// On Windows an engine started by hand opens the user's browser once it listens; one
// started by the connector (valid tray token) does not. Under Wine, scripts/test-windows
// points the browser at a script that records each address in TOLVENAR_TEST_BROWSER_LOG.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "engine-process.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> recordedAddresses(const fs::path& log) {
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool opened(const std::vector<std::string>& lines, const std::string& address) {
  // Wine's browser hand-over adds the root path to a bare origin.
  for (const auto& line : lines) {
    if (line == address || line == address + "/") return true;
  }
  return false;
}

TEST(FrameStart, BrowserOpensOnlyForAnEngineStartedByHand) {
  const char* log = std::getenv("TOLVENAR_TEST_BROWSER_LOG");
  if (!EngineProcess::isWindowsEngine() || !log || !*log) {
    GTEST_SKIP() << "the engine opens a browser only on Windows, checked under Wine by scripts/test-windows";
  }
  std::random_device random;
  const std::string portal = "https://portail-" + std::to_string(random()) + ".example.fr";
  TempDir a, b, c;
  EngineProcess byHand(a.path(), {{"TOLVENAR_PORTAL_ORIGIN", portal}});
  EngineProcess local(b.path(), {{"TOLVENAR_LOCAL", "1"}});
  EngineProcess connector(
      c.path(), {{"TOLVENAR_LOCAL", "1"},
                 {"TOLVENAR_TRAY_TOKEN", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}});
  const std::string localPage = "http://127.0.0.1:" + std::to_string(local.port());
  const std::string connectorPage = "http://127.0.0.1:" + std::to_string(connector.port());

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto lines = recordedAddresses(log);
  while (!(opened(lines, portal + "/collectes.html") && opened(lines, localPage)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    lines = recordedAddresses(log);
  }
  EXPECT_TRUE(opened(lines, portal + "/collectes.html"));
  EXPECT_TRUE(opened(lines, localPage));
  // The connector's engine had as long as the others to open one.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(opened(recordedAddresses(log), connectorPage));
}

}  // namespace
}  // namespace testing_support
