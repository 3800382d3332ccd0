#pragma once

// What the browser tests of the API share about the engine they drive: its environment (the
// test Chromium, both simulators, a home of its own), the Chrome profile it opens there, and
// polling one of its reads until a condition holds.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "browser-support.hpp"
#include "engine-process.hpp"
#include "util/json.hpp"

namespace tolvenar::testing_browser {

struct SimulatedWorld {
  std::string hiboutikUrl;
  std::string cloudUrl;
  std::filesystem::path home;
  std::string trayToken;
  std::optional<std::string> portal;
};

// An engine started by hand on this PC, pointed at the simulators.
inline testing_support::EngineProcess::Env engineEnv(const SimulatedWorld& world) {
  testing_support::EngineProcess::Env env{{"HIBOUTIK_BROWSER", chromeWrapper()},
                                          {"TOLVENAR_HIBOUTIK_URL", world.hiboutikUrl},
                                          {"TOLVENAR_SUPABASE_URL", world.cloudUrl},
                                          {"TOLVENAR_SUPABASE_KEY", "sb_publishable_simulation"},
                                          {"HOME", world.home.string()},
                                          {"LOCALAPPDATA", std::nullopt},
                                          {"TOLVENAR_TRAY_TOKEN", world.trayToken}};
  if (world.portal) env["TOLVENAR_PORTAL_ORIGIN"] = *world.portal;
  return env;
}

// The Chrome profile a Linux engine opens under that home.
inline std::filesystem::path chromeProfile(const std::filesystem::path& home) {
  return home / ".config" / "Ambrelot" / "browser-profile-chrome";
}

// Reads again every `pause` until `done` holds or the time is over; the last reading.
inline Json pollUntil(const std::function<Json()>& read, const std::function<bool(const Json&)>& done,
                      std::chrono::milliseconds limit, const std::string& what,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(100)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Json last = read();
  while (!done(last)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "waiting for " << what << ", last reading: " << last.dump(1);
      break;
    }
    std::this_thread::sleep_for(pause);
    last = read();
  }
  return last;
}

}  // namespace tolvenar::testing_browser
