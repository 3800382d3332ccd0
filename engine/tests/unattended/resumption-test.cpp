// The route a restart cut short, taken up again by the engine once: which route, the record
// that keeps it to once, and what the journal says of each outcome.

#include "unattended/resumption.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <random>

#include "util/errors.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct Folder {
  Folder() : path(fs::temp_directory_path() / ("tolvenar-reprise-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(Resumption, OnlyTheNewestRouteFoundRunningAndNeverTwice) {
  Folder folder;
  ResumedRoutes resumed(folder.path / "reprise-automatique.json");
  resumed.add("r-old");
  const struct {
    const char* name;
    std::vector<std::string> recovered;
    std::optional<std::string> newest;
    std::optional<std::string> expected;
  } cases[] = {
      {"found running", {"r-2"}, "r-2", "r-2"},
      {"an older route found running, the newest not", {"r-1"}, "r-2", std::nullopt},
      {"nothing found running (stopped, lost login, done)", {}, "r-2", std::nullopt},
      {"no route at all", {}, std::nullopt, std::nullopt},
      {"resumed this way before", {"r-old"}, "r-old", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(routeToResume(c.recovered, c.newest, resumed), c.expected) << c.name;
}

TEST(Resumption, TheRecordOutlivesTheEngineAndKeepsTheLatestRoutes) {
  Folder folder;
  const fs::path file = folder.path / "reprise-automatique.json";
  {
    ResumedRoutes resumed(file);
    for (int i = 0; i < 60; ++i) resumed.add("r-" + std::to_string(i));
    resumed.add("r-59");
  }
  const ResumedRoutes again(file);
  EXPECT_TRUE(again.contains("r-59"));
  EXPECT_TRUE(again.contains("r-10"));
  EXPECT_FALSE(again.contains("r-9"));  // the oldest dropped: never the newest route again
  // An unreadable record resumes nothing it cannot vouch for, and is replaced by a sound one.
  std::ofstream(file, std::ios::trunc) << "{pas du json";
  ResumedRoutes broken(file);
  EXPECT_FALSE(broken.contains("r-59"));
  broken.add("r-60");
  EXPECT_TRUE(ResumedRoutes(file).contains("r-60"));
}

struct Attempt {
  std::vector<std::string> journal;
  std::vector<std::string> steps;

  void go(ResumedRoutes& resumed, std::function<void()> analyse, std::function<void()> resume) {
    asio::io_context io;
    ResumptionHost host{
        [this, analyse]() -> asio::awaitable<void> {
          steps.push_back("ouverture");
          analyse();
          co_return;
        },
        [this, resume](const std::string& id) -> asio::awaitable<void> {
          steps.push_back("reprise " + id);
          resume();
          co_return;
        },
        [this](const std::string& text) { journal.push_back(text); }};
    auto done = asio::co_spawn(io, resumeAfterRestart(host, resumed, "r-7"), asio::use_future);
    io.run();
    done.get();
  }
};

TEST(Resumption, EachOutcomeIsSaidAndTheRouteIsTriedOnce) {
  Folder folder;
  const fs::path file = folder.path / "reprise-automatique.json";
  {
    ResumedRoutes resumed(file);
    Attempt run;
    run.go(resumed, [] {}, [] {});
    EXPECT_EQ(run.steps, (std::vector<std::string>{"ouverture", "reprise r-7"}));
    EXPECT_EQ(run.journal, (std::vector<std::string>{
                               "Reprise automatique après redémarrage : ouverture de Hiboutik pour la route r-7…",
                               "Reprise automatique après redémarrage : route r-7 reprise, seuls les magasins encore en "
                               "attente sont recalculés."}));
  }
  {
    // A login page: nothing resumed, the route waits; the attempt counts as the one.
    fs::remove(file);
    ResumedRoutes resumed(file);
    Attempt run;
    run.go(resumed, [] { throw UserError("Connecte-toi à Hiboutik puis ouvre Synthèses > Stock."); }, [] {});
    EXPECT_EQ(run.steps, (std::vector<std::string>{"ouverture"}));
    ASSERT_EQ(run.journal.size(), 2u);
    EXPECT_EQ(run.journal[1],
              "Reprise automatique après redémarrage impossible : Connecte-toi à Hiboutik puis ouvre Synthèses > "
              "Stock. La route attend : reprends-la depuis cette page une fois connecté à Hiboutik.");
    EXPECT_TRUE(ResumedRoutes(file).contains("r-7"));
  }
  {
    // A record that cannot be written: nothing is tried, so that a crash cannot loop.
    std::ofstream(folder.path / "fichier") << "x";  // a file where the folder should be
    ResumedRoutes resumed(folder.path / "fichier" / "reprise-automatique.json");
    Attempt run;
    run.go(resumed, [] {}, [] {});
    EXPECT_TRUE(run.steps.empty());
    ASSERT_EQ(run.journal.size(), 1u);
    EXPECT_EQ(run.journal[0].rfind("Reprise automatique après redémarrage impossible : ", 0), 0u) << run.journal[0];
  }
}

}  // namespace
}  // namespace tolvenar
