// The scheduler between the page and the launch: what « Lancer maintenant » refuses without
// answering the month, and the next run the panel shows.

#include "unattended/scheduler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <random>

#include "util/errors.hpp"
#include "util/time.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A random number in the name keeps runs apart from one another's files. Removal takes an
// error_code because a destructor must not throw, so a folder that cannot be deleted is simply
// left behind.
struct Folder {
  Folder() : path(fs::temp_directory_path() / ("tolvenar-planif-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The world around one scheduler: its folder, loop, clock and journal. The callbacks given out by
// make() hold `this`, so the bench must stay in place and outlive the scheduler, hence its
// declaration first in the test.
struct Bench {
  Folder folder;
  asio::io_context io;
  bool busy = false;
  int starts = 0;
  std::vector<std::string> journal;
  // 3 March 2027, 10:00 in Paris.
  std::chrono::system_clock::time_point now = *parseIsoTime("2027-03-03T09:00:00.000Z");

  // `busy` and `now` are read through callbacks at each call, not copied here, so a test can
  // change them after the scheduler is built.
  Scheduler make() {
    ScheduledLaunchHost launch{[]() -> asio::awaitable<void> { co_return; },
                               [](const std::string&) { return std::optional<ScheduledGroup>(ScheduledGroup{"Nord", {"1"}}); },
                               [this](const Json&) {
                                 ++starts;
                                 return std::string("r-" + std::to_string(starts));
                               }};
    return Scheduler(io.get_executor(), folder.path,
                     SchedulerHost{launch, [this] { return busy; }, [this](const std::string& t) { journal.push_back(t); },
                                   nullptr, [this] { return now; }});
  }

  std::string runNow(Scheduler& scheduler) {
    auto done = asio::co_spawn(io, scheduler.runNow(), asio::use_future);
    // A loop that has run out of work stays stopped. Without restart(), the second runNow() would
    // find run() returning at once, and get() would then wait forever.
    io.restart();
    io.run();
    // A refusal arrives as an exception; turning it into text with the prefix "refus : " lets a
    // test compare launches and refusals the same way.
    try {
      return done.get().message;
    } catch (const std::exception& e) {
      return std::string("refus : ") + e.what();
    }
  }
};

const Json SCHEDULE = {{"enabled", true}, {"day", 5}, {"time", "02:00"}, {"groupId", "nord"}, {"method", "fifo"}, {"hide", "1"}};

TEST(Scheduler, LaunchNowWaitsForOtherWorkAndTheNextRunSkipsAMonthAlreadyLaunched) {
  Bench bench;
  Scheduler scheduler = bench.make();
  // 02:00 on 5 March in Paris is winter time, one hour ahead of UTC, hence 01:00Z. The 5 April run
  // below falls in summer time, two hours ahead, hence 00:00Z.
  EXPECT_EQ(scheduler.save(SCHEDULE)["next"], "2027-03-05T01:00:00.000Z");

  // Other work: refused, and the month is not answered.
  bench.busy = true;
  EXPECT_EQ(bench.runNow(scheduler), "refus : Un traitement est en cours : lance la route automatique à sa fin.");
  EXPECT_TRUE(scheduler.status()["planification"]["lastRun"].is_null());
  EXPECT_EQ(bench.starts, 0);

  // Free: February is launched, and the 5 March trigger (February's) is no longer the next run.
  bench.busy = false;
  EXPECT_EQ(bench.runNow(scheduler), "Route automatique de fin février 2027 lancée : Nord, 1 magasin.");
  EXPECT_EQ(bench.starts, 1);
  const Json status = scheduler.status();
  EXPECT_EQ(status["planification"]["monthsDone"], Json::array({"2027-02"}));
  EXPECT_EQ(status["next"], "2027-04-05T00:00:00.000Z");  // summer time
  // rfind with position 0 looks at the start of the text alone, so this checks a prefix and leaves
  // the rest of the message free.
  EXPECT_EQ(bench.runNow(scheduler).rfind("refus : La fin février 2027 a déjà été lancée", 0), 0u);
}

}  // namespace
}  // namespace tolvenar
