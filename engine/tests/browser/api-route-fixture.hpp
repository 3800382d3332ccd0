#pragma once

// Routes driven over the engine's HTTP API, as the pages drive them: a real engine process,
// its own Chromium (a visible window under Xvfb) and the simulated Hiboutik back office.
// The test plays the user's part in Chrome (log in, open Synthèses > Stock) through a
// DevTools connection of its own.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "browser-support.hpp"
#include "chrome-hand.hpp"
#include "sim-thread.hpp"
#include "cloud-sim-thread.hpp"
#include "engine-process.hpp"
#include "hiboutik-sim.hpp"
#include "browser/cdp.hpp"
#include "http-client.hpp"
#include "routes/route-store.hpp"
#include "util/json-file.hpp"
#include "util/url.hpp"

namespace tolvenar::apiroutetest {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EngineProcess;
using testing_support::get;
using testing_support::HttpResponse;
using testing_support::postJson;
using testing_support::TempDir;

inline const Json DEMO_EDITOR = {{"email", "editeur@demo.tolvenar.fr"}, {"password", "demo-editeur"}};

class ApiRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimOptions options;
    options.delivery = sim::ReportDelivery::FetchHtml;
    sim_ = std::make_unique<SimThread>(options);
    cloud_ = std::make_unique<cloudsim::CloudSimThread>();
    startEngine();
  }

  void TearDown() override {
    closeChrome();
    engine_.reset();
    sim_.reset();
    cloud_.reset();
  }

  // `extra` adds to the environment (a test-set bound).
  void startEngine(const EngineProcess::Env& extra = {}) {
    // The Windows engine (under Wine) starts the Chromium of the tests through chrome.exe, a
    // script that turns its Windows paths into Linux ones.
    const bool windows = EngineProcess::isWindowsEngine();
    const fs::path chromeExe = fs::path(TOLVENAR_SOURCE_DIR) / "testing" / "chrome" / "chrome.exe";
    EngineProcess::Env env{{"HIBOUTIK_BROWSER", windows ? windowsPath(chromeExe) : testing_browser::chromeWrapper()},
                           {"TOLVENAR_HIBOUTIK_URL", sim_->baseUrl()},
                           {"TOLVENAR_SUPABASE_URL", cloud_->baseUrl()},
                           {"TOLVENAR_SUPABASE_KEY", "sb_publishable_simulation"},
                           {"HOME", home_.path().string()},
                           {"LOCALAPPDATA", std::nullopt},
                           {"TOLVENAR_TRAY_TOKEN", std::string(64, 'b')}};
    for (const auto& [name, value] : extra) env[name] = value;
    engine_ = std::make_unique<EngineProcess>(data_.path(), env);
  }

  // A Linux path as a Windows program under Wine names it (drive Z: is the root).
  static std::string windowsPath(const fs::path& path) {
    std::string text = "Z:" + fs::absolute(path).string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
  }

  // Wine gives its programs the LOCALAPPDATA of its prefix, whatever the environment says.
  fs::path profileDir() const {
    if (!EngineProcess::isWindowsEngine()) return home_.path() / ".config" / "Ambrelot" / "browser-profile-chrome";
    const char* prefix = std::getenv("WINEPREFIX");
    const passwd* user = getpwuid(getuid());
    if (!prefix || !user) throw std::runtime_error("WINEPREFIX and the user name locate the Windows profile");
    return fs::path(prefix) / "drive_c" / "users" / user->pw_name / "AppData" / "Local" / "Ambrelot" /
           "browser-profile-chrome";
  }

  HttpResponse command(const std::string& path, const Json& body = Json::object()) {
    return postJson(engine_->port(), path, jsonText(body));
  }
  // Virtual: a suite may keep what each read shows.
  virtual Json state() { return get(engine_->port(), "/api/state").json(); }
  // The tray's reading of the engine, with the token the engine was started with.
  Json trayStatus() {
    testing_support::HttpRequest request;
    request.method = "GET";
    request.target = "/tray/status";
    request.headers = {{"X-Tolvenar-Tray", std::string(64, 'b')}};
    return testing_support::send(engine_->port(), request).json();
  }

  // Polls the state until `done` holds or the time is over; returns the last state.
  template <typename F>
  Json waitState(F done, std::chrono::seconds limit, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Json last = state();
    while (!done(last)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "waiting for " << what << ", last state: " << last.dump(1);
        return last;
      }
      std::this_thread::sleep_for(100ms);
      last = state();
    }
    return last;
  }

  // The user's hand in the engine's Chrome: runs a script in the Hiboutik tab.
  void inChrome(const std::string& script) { hand_.run(profileDir(), *originOf(sim_->baseUrl()), script); }
  void closeChrome() { hand_.close(); }

  // Connect, log in, open Stock and analyse, as a user does it the first time.
  void openHiboutikAndAnalyse() {
    // A Chrome closed just before may still hold its profile for a moment.
    HttpResponse reply = command("/api/connect");
    for (int i = 0; i < 5 && reply.status != 200; ++i) {
      std::this_thread::sleep_for(1s);
      reply = command("/api/connect");
    }
    ASSERT_EQ(reply.status, 200) << reply.body;
    inChrome("() => { username.value = 'demo'; password.value = 'demo'; login_form.submit(); }");
    // Ventes is shown: the analysis asks for the Stock page.
    reply = command("/api/discover");
    EXPECT_EQ(reply.error(), "Ouvre la page Synthèses > Stock dans le navigateur Hiboutik puis clique sur « Analyser ».");
    inChrome("() => document.querySelector('form.menu-form').submit()");
    reply = command("/api/discover");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["registrySource"], "unavailable");
  }

  // After an engine that ended without closing its Chrome (killed, or interrupted): the next
  // one takes that Chrome over as it is, the Stock page still shown, with no hand in it.
  void reconnectAndAnalyse() {
    const HttpResponse reply = command("/api/connect");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["message"], "Google Chrome ouvert : connecte-toi à Hiboutik puis ouvre Synthèses > Stock.");
    const HttpResponse analysis = command("/api/discover");
    ASSERT_EQ(analysis.status, 200) << analysis.body;
  }

  Json waitEnd(std::chrono::seconds limit) {
    return waitState(
        [](const Json& s) {
          return !s["busy"].get<bool>() && s["run"].is_object() && s["run"]["phase"] != "running" &&
                 s["run"]["phase"] != "waiting" && s["run"]["phase"] != "ready";
        },
        limit, "the end of the route");
  }

  std::string csvOf(const std::string& id, const std::string& step) {
    const RouteStore store(data_.path() / "routes");
    const auto route = store.load(id);
    return monthCsv(*route, *route->findStep(step));
  }

  double value(const std::string& store, const std::string& date, const std::string& method = "fifo") {
    return static_cast<double>(sim::valuationCents(sim::SimOptions{}, sim::StockQuery{store, date, method, "1"})) / 100;
  }

  TempDir data_;
  TempDir home_;
  std::unique_ptr<SimThread> sim_;
  std::unique_ptr<cloudsim::CloudSimThread> cloud_;
  std::unique_ptr<EngineProcess> engine_;
  asio::io_context io_;
  testing_browser::ChromeHand hand_{io_};
};

inline Json request(const Json& storeIds, const std::string& from, const std::string& to) {
  Json r = Json::object();
  r["kind"] = "monthly";
  r["fromMonth"] = from;
  r["toMonth"] = to;
  r["storeIds"] = storeIds;
  r["workers"] = 2;
  r["groupId"] = "global";
  r["groupName"] = "Tous les magasins";
  r["method"] = "fifo";
  r["hide"] = "1";
  return r;
}

}  // namespace tolvenar::apiroutetest
