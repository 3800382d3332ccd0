// When the engine asks the system to stay awake: from the service's busy state to the requests
// the platform receives, recorded here instead of reaching the system. The real Windows call is
// checked by PlatformSleep under Wine.

#include "activity/keep-awake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::SleepControl;
using platform::SystemSleep;

// The requests in order: 'P' for a hold (sleep prevented), 'A' for a release (sleep allowed).
struct Recorder {
  std::string requests;
  SleepControl answer = SleepControl::Done;

  SleepSetter setter() {
    return [this](SystemSleep sleep) {
      requests += sleep == SystemSleep::Prevented ? 'P' : 'A';
      return answer;
    };
  }
};

// The log's lines while it lives.
struct LogCapture {
  LogCapture() {
    logging::setSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { logging::setSink(nullptr); }
  std::vector<std::string> lines;
};

const WorkInProgress IDLE{};
const WorkInProgress ROUTE{.route = true};
const WorkInProgress TEST{.test = true};
const WorkInProgress COLLECTION{.collection = true};
const WorkInProgress CATCHUP{.catchup = true};
const WorkInProgress PUBLICATION{.publication = true};
const WorkInProgress ROUTE_AND_PUBLICATION{.route = true, .publication = true};
const WorkInProgress CATCHUP_AND_ROUTE{.route = true, .catchup = true};

TEST(KeepAwake, HeldOnceWhileWorkRunsReleasedWhenTheLastWorkEnds) {
  struct Case {
    const char* name;
    std::vector<WorkInProgress> checks;
    // The request made at each check: 'P' hold, 'A' release, '.' none.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"idle", {IDLE, IDLE, IDLE}, "..."},
      {"a route runs for several checks, then ends", {IDLE, ROUTE, ROUTE, ROUTE, IDLE, IDLE}, ".P..A."},
      {"a calibration test", {TEST, IDLE}, "PA"},
      {"a commercial collection", {COLLECTION, COLLECTION, IDLE}, "P.A"},
      {"a catch-up analysis", {CATCHUP, IDLE}, "PA"},
      {"a publication send", {PUBLICATION, IDLE}, "PA"},
      {"a route then its publication, overlapping",
       {ROUTE, ROUTE_AND_PUBLICATION, PUBLICATION, PUBLICATION, IDLE}, "P...A"},
      {"a catch-up start hands over to its route", {CATCHUP, CATCHUP_AND_ROUTE, ROUTE, IDLE}, "P..A"},
      {"a route stopped, later a collection", {ROUTE, IDLE, IDLE, COLLECTION, IDLE}, "PA.PA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Recorder recorder;
    WorkInProgress now;
    KeepAwake keepAwake(io.get_executor(), [&] { return now; }, recorder.setter());
    std::string made;
    for (const WorkInProgress& work : c.checks) {
      now = work;
      const std::size_t before = recorder.requests.size();
      keepAwake.check();
      made += recorder.requests.size() == before ? '.' : recorder.requests.back();
      EXPECT_EQ(keepAwake.held(), work.any());
    }
    EXPECT_EQ(made, c.expected);
    // No request beyond one per change.
    std::string changes = c.expected;
    std::erase(changes, '.');
    EXPECT_EQ(recorder.requests, changes);
  }
}

// Runs the loop until `done` holds, two seconds at most.
template <class F>
void runUntil(asio::io_context& io, F done) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(2ms);
  }
}

// Nobody calls check: the watch alone sees the work begin and end, and after the release at exit
// nothing is held again though the route still runs (it is found interrupted at the next start).
TEST(KeepAwake, TheWatchFollowsTheWorkAloneAndTheExitReleasesForGood) {
  asio::io_context io;
  Recorder recorder;
  WorkInProgress now;
  KeepAwake keepAwake(io.get_executor(), [&] { return now; }, recorder.setter(), 1ms);
  keepAwake.start();
  io.run_for(20ms);
  EXPECT_EQ(recorder.requests, "");

  now = COLLECTION;
  runUntil(io, [&] { return keepAwake.held(); });
  EXPECT_EQ(recorder.requests, "P");
  now = IDLE;
  runUntil(io, [&] { return !keepAwake.held(); });
  EXPECT_EQ(recorder.requests, "PA");

  now = ROUTE;
  runUntil(io, [&] { return keepAwake.held(); });
  keepAwake.release();
  EXPECT_EQ(recorder.requests, "PAPA");
  io.restart();
  io.run_for(20ms);
  keepAwake.check();
  EXPECT_EQ(recorder.requests, "PAPA");
  EXPECT_FALSE(keepAwake.held());
}

TEST(KeepAwake, AHoldStillTakenIsReleasedWhenTheServiceGoes) {
  asio::io_context io;
  Recorder recorder;
  {
    KeepAwake keepAwake(io.get_executor(), [] { return PUBLICATION; }, recorder.setter(), 1ms);
    keepAwake.start();
    EXPECT_EQ(recorder.requests, "P");
  }
  EXPECT_EQ(recorder.requests, "PA");
  // The watch, still waiting in the loop, ends without touching what is gone.
  io.run_for(20ms);
  EXPECT_EQ(recorder.requests, "PA");
}

// moteur.log tells why a PC stayed on, or why it may have slept; Linux, where nothing is
// done, says nothing.
TEST(KeepAwake, TheLogSaysWhatTheSystemAnswered) {
  struct Case {
    SleepControl answer;
    std::vector<std::string> lines;  // each line's end, after its time stamp
  };
  const std::vector<Case> cases = {
      {SleepControl::Done,
       {"INFO service : Mise en veille de Windows suspendue pendant le travail en cours.",
        "INFO service : Mise en veille de Windows de nouveau permise."}},
      {SleepControl::Refused,
       {"ATTENTION service : Windows refuse de suspendre sa mise en veille : le PC peut s’endormir pendant le "
        "travail en cours.",
        "ATTENTION service : Windows refuse de permettre de nouveau sa mise en veille."}},
      {SleepControl::Unavailable, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    asio::io_context io;
    Recorder recorder;
    recorder.answer = c.answer;
    WorkInProgress now = ROUTE;
    LogCapture log;
    KeepAwake keepAwake(io.get_executor(), [&] { return now; }, recorder.setter());
    keepAwake.check();
    keepAwake.check();
    now = IDLE;
    keepAwake.check();
    EXPECT_EQ(recorder.requests, "PA");
    ASSERT_EQ(log.lines.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const std::string& line = log.lines[i];
      EXPECT_NE(line.find(c.lines[i]), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace tolvenar
