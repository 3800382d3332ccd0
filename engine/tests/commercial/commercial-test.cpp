// The commercial collection's own rules, with the annual report scripted and the cloud simulated
// over real HTTP: which stored report may stand in for a reading, the busy wait, the state file.

#include "commercial/commercial.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <map>

#include "cloud-sim.hpp"
#include "platform/https.hpp"
#include "report/inventory-busy.hpp"
#include "routes/route-store.hpp"
#include "activity/keep-awake.hpp"
#include "util/json-file.hpp"
#include "util/time.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

FormOption option(const std::string& value, const std::string& text) { return FormOption{value, text}; }

AnnualList list(int i, std::vector<FormOption> options) {
  AnnualList out;
  out.i = i;
  out.options = std::move(options);
  return out;
}

// Synthèses > Annuelle as the collection sees it: a ready form, and reports made to order.
class ScriptedAnnual : public AnnualSource {
 public:
  // Point of sale 12 has the text that storeState() writes for store 2. The two must stay alike,
  // because a stored report whose label has changed is read again.
  ScriptedAnnual() {
    snap.annualHeading = true;
    snap.store = list(0, {option("0", "Tous"), option("12", "QRN | Ostrel 1"), option("21", "QZL | Brumefort")});
    snap.year = list(1, {option("2024", "2024"), option("2025", "2025"), option("2026", "2026")});
    snap.month = list(2, {option("1", "janvier")});
    snap.type = list(3, {option("total", "Total")});
    snap.button = AnnualButton{0, "valider"};
  }

  // One tab is returned and it is null. The overrides below ignore their tab argument, so no
  // browser is needed.
  asio::awaitable<std::vector<std::shared_ptr<cdp::Tab>>> pages() override {
    co_return std::vector<std::shared_ptr<cdp::Tab>>{nullptr};
  }
  asio::awaitable<AnnualSnapshot> read(std::shared_ptr<cdp::Tab>) override { co_return snap; }
  bool closed(const std::shared_ptr<cdp::Tab>&) const override { return tabClosed; }
  asio::awaitable<AnnualResult> report(std::shared_ptr<cdp::Tab>, std::string, int year, std::string id,
                                       std::string month) override {
    // Counted before any outcome is chosen, so calls that fail, come back empty or find the report
    // busy are included.
    ++reports;
    if (delay > 0ms) {
      // The wait suspends only this coroutine. Other work on the same io_context, such as the
      // keep-awake timer, goes on meanwhile.
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (!failure.empty()) throw UserError(failure);
    if (empty) co_return AnnualResult{};
    // Each busy answer uses up one unit: with busy = 2 the first two calls throw and the third
    // returns the year. failure and empty, by contrast, stay in force until a test resets them.
    if (busy > 0) {
      --busy;
      throw InventoryBusyError();
    }
    co_return fullYear(id, year, month);
  }

  // Every month of the year up to `now`, the current one provisional.
  static AnnualResult fullYear(const std::string& id, int year, const std::string& now) {
    AnnualResult result;
    for (int m = 1; m <= 12; ++m) {
      const std::string month = std::to_string(year) + "-" + (m < 10 ? "0" : "") + std::to_string(m);
      // Zero-padded "YYYY-MM" texts sort in date order, so comparing them as text is enough. For a
      // year before that of `now` the loop runs through all twelve months.
      if (month > now) break;
      SaleRow row;
      row.storeId = id;
      row.month = month + "-01";
      // The amounts differ by month yet stay consistent: for March, 100003 − 60000 = 40003, which
      // is the margin.
      row.caCents = 100000 + m;
      row.ttcCents = 120000 + m;
      row.costCents = 60000;
      row.marginCents = 40000 + m;
      row.transactions = 10;
      row.products = 20;
      row.partial = month == now;
      row.source = "Hiboutik annuel";
      result.rows.push_back(row);
    }
    return result;
  }

  AnnualSnapshot snap;
  int reports = 0;
  int busy = 0;
  bool tabClosed = false;
  bool empty = false;
  std::string failure;
  std::chrono::milliseconds delay{0};  // how long each report takes to come
};

// The simulated cloud, its client and the collection share one io_context and one thread. Nothing
// moves unless run(), finish() or a loop in the test drives it, which lets a test look at the
// state between start() and the first reading.
class CommercialService : public ::testing::Test {
 protected:
  // The client is created only after listen(), since its options take the simulator's address and
  // key. Logging in goes through run(), which rethrows, so a failed login stops the test before
  // its body.
  CommercialService() : sim_(io_), http_(io_), routes_(dir_ / "routes") {
    fs::create_directories(dir_ / "routes");
    sim_.seedDemo();
    sim_.listen();
    CloudOptions options;
    options.baseUrl = sim_.baseUrl();
    options.apiKey = sim_.options().apiKey;
    cloud_ = std::make_unique<SupabaseClient>(http_, options);
    run(cloud_->login("editeur@demo.tolvenar.fr", "demo-editeur"));
  }
  ~CommercialService() override { fs::remove_all(dir_); }

  // Drives the shared loop until this one task ends and returns its value or rethrows its
  // exception. Other work stays queued for the next call. The completion handler takes a value, so
  // T cannot be void.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) out = std::move(value);
    });
    // An io_context that has run out of work stays stopped, and run_one() would return 0 at once
    // without this restart.
    io_.restart();
    while (!out && !failure && io_.run_one() > 0) {
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  // Each call builds a new service on the same state file, so calling it again acts like a restart
  // of the program. The source is shared with the fixture, which lets a test change the script
  // while the service is alive. The 1 ms busy step keeps the busy wait short.
  std::unique_ptr<Commercial> service() {
    CommercialOptions options;
    options.stateFile = dir_ / "commercial-v33.json";
    options.now = [this] { return now_; };
    options.busyStep = 1ms;
    options.ended = [this](const CollectionEnd& end) { ends_.push_back(end); };
    return std::make_unique<Commercial>(*cloud_, source_, routes_, io_.get_executor(), options);
  }

  // Runs the loop until the collection is over.
  void finish(Commercial& commercial) {
    // Needed for the same reason as in run(). The loop also stops when no work is left, even if
    // the collection still says it is active.
    io_.restart();
    while (commercial.active() && io_.run_one() > 0) {
    }
  }

  // Writes the file that the service reads back, so tests call it before service(). Store 2 is the
  // only one linked here; tests that need a store without a link rely on that.
  void storeState(const Json& cache, const Json& plan = nullptr) {
    const Json mapping = {{"2", {{"value", "12"}, {"text", "QRN | Ostrel 1"}, {"stockName", "Ostrel 1 Stock | QRN"}}}};
    atomicJson(dir_ / "commercial-v33.json", Json{{"mapping", mapping}, {"cache", cache}, {"plan", plan}});
  }

  // Declared before routes_, which is built from it: members are initialized in the order of their
  // declaration. The test's name in the path keeps the tests of one run apart.
  const fs::path dir_ = fs::temp_directory_path() / ("commercial-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  asio::io_context io_;
  cloudsim::CloudSim sim_;
  platform::HttpsClient http_;
  RouteStore routes_;
  std::unique_ptr<SupabaseClient> cloud_;
  ScriptedAnnual source_;
  // Kept by the fixture, not by the service, so entries pile up across the services of one test
  // until they are cleared.
  std::vector<CollectionEnd> ends_;  // as the service hands them to the tray
  // The clock stands still in the middle of December 2026. That makes 2026 the current year, with
  // 2026-12 as its current month, and 2025 a closed one.
  system_clock::time_point now_ = *parseIsoTime("2026-12-15T12:00:00.000Z");
};

TEST_F(CommercialService, AStoredReportStandsInOnlyWhenFreshCompleteAndStillTheSame) {
  // `reads` is how often the source must be asked: 0 means that the stored report was used, 1 that
  // it was read again.
  struct Case {
    std::string name;
    std::string year;
    std::chrono::minutes age;
    std::function<void(Json&)> change;
    int reads;
  };
  // The current year's report expires somewhere between 29 and 31 minutes. A closed year has no
  // such limit: 60 * 24 * 30min is thirty days and it still stands in. A skipped, missing or
  // provisional month, or a changed label, forces a new reading whatever the age.
  const std::vector<Case> cases = {
      {"this year, 29 min, complete", "2026", 29min, nullptr, 0},
      {"this year, 31 min", "2026", 31min, nullptr, 1},
      {"this year, a red month", "2026", 5min,
       [](Json& r) { r["skipped"] = Json::array({"2026-03 : mois signalé à vérifier dans Hiboutik"}); }, 1},
      {"this year, a missing month", "2026", 5min, [](Json& r) { r["missing"] = Json::array({"2026-01"}); }, 1},
      {"last year, read long ago", "2025", 60 * 24 * 30min, nullptr, 0},
      {"last year, December still provisional", "2025", 60 * 24 * 30min,
       [](Json& r) { r["rows"][11]["partial"] = true; }, 1},
      {"another label since", "2025", 5min, [](Json& r) { r["saleName"] = "QRN | Ostrel 1 (ancien)"; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommercialReport stored;
    stored.result = ScriptedAnnual::fullYear("2", std::stoi(c.year), c.year == "2026" ? "2026-12" : "2025-12");
    // fullYear() marks the month equal to its `now` as provisional, which is December for both
    // years here. Clearing it gives each case a complete report, and the December case sets it
    // again on purpose.
    stored.result.rows.back().partial = false;
    stored.id = "2";
    stored.year = c.year;
    stored.saleName = "QRN | Ostrel 1";
    stored.stockName = "Ostrel 1 Stock | QRN";
    // Both dates come from the fixed clock, so the age is exact and does not depend on how fast
    // the test runs.
    stored.obtainedAt = isoTime(now_ - c.age);
    Json entry = toJson(stored);
    if (c.change) c.change(entry);
    // The cache key joins the store and the year, for example "2|2025".
    storeState(Json{{"2|" + c.year, entry}});
    source_.reports = 0;

    auto commercial = service();
    // The analysis comes first, because the collection works from the form it found.
    run(commercial->detect());
    commercial->start(false, {"2"}, {c.year});
    finish(*commercial);
    EXPECT_EQ(source_.reports, c.reads);
    const Json status = commercial->status();
    // The item must end as done either way, whether its rows came from the cache or from a new
    // reading.
    EXPECT_EQ(status["plan"]["items"][0]["status"], "done") << status.dump();
    // Empties the simulated sales table, so the next case does not meet the rows sent by this one.
    sim_.seed("sales", Json::array());
  }
}

TEST_F(CommercialService, ABusyHiboutikIsWaitedOutThenTheYearIsRead) {
  storeState(Json::object());
  // Two busy answers and then the year make three calls to report() in all.
  source_.busy = 2;
  auto commercial = service();
  run(commercial->detect());
  commercial->start(false, {"2"}, {"2025"});
  // start() returns before anything is read. The loop has not been driven yet, so the collection
  // is active with no report asked for.
  EXPECT_TRUE(commercial->active());
  finish(*commercial);
  EXPECT_EQ(source_.reports, 3);
  const Json status = commercial->status();
  EXPECT_EQ(status["plan"]["phase"], "done");
  // The year 2025 lies wholly before the current month, so it gives twelve final rows, and all of
  // them are new to the cloud.
  EXPECT_EQ(status["plan"]["items"][0]["note"], "12 ajouté(s), 0 actualisé(s), 0 identique(s), 0 conflit(s), 0 signalé(s)");
}

// A real collection watched as the service watches it: the PC is held awake from its start to
// its end, however it ends.
TEST_F(CommercialService, TheCollectionKeepsThePcAwakeUntilItEndsFailsOrIsStopped) {
  struct Case {
    const char* name;
    std::string failure;
    bool stop;
  };
  const std::vector<Case> cases = {
      {"done", "", false}, {"failed", "Session Hiboutik expirée.", false}, {"stopped", "", true}};
  const std::map<std::string, std::string> notes = {
      {"done",
       "Collecte terminée · 0 année(s) sans données (hors activité présumée) · 0 rapport(s) à vérifier. Aucun zéro "
       "artificiel."},
      {"failed", "Session Hiboutik expirée."},
      {"stopped", "Collecte suspendue. Les résultats restent sauvegardés."}};
  // Each report lasts about twenty periods of the 1 ms watch below, long enough for the collection
  // to be seen as active before it ends.
  source_.delay = 20ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing kept from the case before, locally or in the cloud: every year is read again.
    storeState(Json::object());
    sim_.seed("sales", Json::array());
    source_.failure = c.failure;
    auto commercial = service();
    run(commercial->detect());
    std::string requests;
    // Logs each request as one letter, P to prevent sleep and A to allow it. It answers
    // Unavailable every time, so the expected "PA" also requires that such an answer does not lead
    // to repeated requests.
    const auto record = [&](platform::SystemSleep sleep) {
      requests += sleep == platform::SystemSleep::Prevented ? 'P' : 'A';
      return platform::SleepControl::Unavailable;
    };
    KeepAwake keepAwake(io_.get_executor(), [&] { return WorkInProgress{.collection = commercial->active()}; }, record,
                        1ms);
    keepAwake.start();
    // Unlike finish(), this loop has a deadline: the keep-awake timer may keep the loop supplied
    // with work, so a condition that never changes would otherwise hang the test.
    const auto runWhile = [&](auto condition) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      io_.restart();
      while (condition() && std::chrono::steady_clock::now() < deadline && io_.run_one() > 0) {
      }
    };
    io_.restart();
    // Lets the watch run for a while with no collection: it must not ask for anything.
    io_.run_for(20ms);
    EXPECT_EQ(requests, "");

    commercial->start(false, {"2"}, {"2024", "2025"});
    // Waits until the watch has noticed the collection. Stopping sooner could end it before P was
    // ever requested.
    runWhile([&] { return !keepAwake.held(); });
    EXPECT_EQ(requests, "P");
    if (c.stop) commercial->stop();
    finish(*commercial);
    EXPECT_FALSE(commercial->active());
    // The release comes with a later pass of the watch, not at the moment the collection ends, so
    // it has to be waited for.
    runWhile([&] { return keepAwake.held(); });
    EXPECT_EQ(requests, "PA");
    EXPECT_EQ(commercial->status()["plan"]["phase"], c.failure.empty() && !c.stop ? "done" : "interrupted");
    // Its end is told once, with the note the page shows.
    ASSERT_EQ(ends_.size(), 1u);
    EXPECT_EQ(ends_[0].phase, commercial->status()["plan"]["phase"]);
    EXPECT_EQ(ends_[0].plan, commercial->status()["plan"]["createdAt"]);
    EXPECT_EQ(ends_[0].note, notes.at(c.name));
    EXPECT_EQ(ends_[0].total, 2);
    // The number of years done is known only for a collection that ran to its end. After a failure
    // or a stop it is left open, while the total stays at the two years asked for.
    EXPECT_EQ(ends_[0].done, c.failure.empty() && !c.stop ? 2 : ends_[0].done);
    // The next case uses the same list and expects exactly one entry in it.
    ends_.clear();
  }
}

// Runs the task; its failure's text, or "" when it succeeded.
template <class F>
std::string failureOf(F&& task) {
  // Catches any std::exception, so an error thrown directly by start() and one rethrown by run()
  // are reported alike.
  try {
    task();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(CommercialService, ReadingsAndResumesThatCannotGoOnSayWhy) {
  // The plan names stores 2 and 3, but storeState() links only store 2. That gap is what the
  // resume below runs into.
  storeState(Json::object(), Json{{"phase", "interrupted"},
                                  {"createdAt", "2026-12-01T00:00:00.000Z"},
                                  {"items", Json::array({Json{{"id", "2"}, {"year", "2025"}, {"status", "pending"}, {"note", ""}},
                                                         Json{{"id", "3"}, {"year", "2025"}, {"status", "pending"}, {"note", ""}}})}});
  auto commercial = service();
  run(commercial->detect());

  // A store of the plan lost its link: the resume says so instead of launching.
  const std::string lost = "Correspondance non confirmée : 3 — vérifie-la dans Magasins & groupes.";
  // With true the stored plan is resumed, so the lists of stores and years stay empty.
  EXPECT_EQ(failureOf([&] { commercial->start(true, {}, {}); }), lost);
  EXPECT_EQ(commercial->status()["note"], lost);
  EXPECT_FALSE(commercial->active());

  // A test year without any line.
  source_.empty = true;
  EXPECT_EQ(failureOf([&] { run(commercial->test("2", "2025")); }),
            "Aucun mois exploitable pour ce test. Choisis un magasin et une année avec des ventes.");
  // A failed test must leave the service idle, or it would stand in the way of the collection
  // started further down.
  EXPECT_FALSE(commercial->active());
  source_.empty = false;

  // The annual tab closed since the analysis.
  source_.tabClosed = true;
  // The analysis succeeded earlier, but that is not enough: closed() is consulted again and now
  // answers true.
  EXPECT_EQ(failureOf([&] { run(commercial->test("2", "2025")); }), "Ouvre et analyse la synthèse annuelle.");
  source_.tabClosed = false;

  // Hiboutik's session expired during a collection: interrupted, the item to collect again.
  source_.failure = "Session Hiboutik expirée.";
  // A new start replaces the interrupted plan, so items[0] below is the single item for store 2 in
  // 2025. The script still fails, and the reason must reach both the general note and that item.
  commercial->start(false, {"2"}, {"2025"});
  finish(*commercial);
  const Json status = commercial->status();
  EXPECT_EQ(status["plan"]["phase"], "interrupted");
  EXPECT_EQ(status["note"], "Session Hiboutik expirée.");
  EXPECT_EQ(status["plan"]["items"][0]["status"], "pending");
  EXPECT_EQ(status["plan"]["items"][0]["note"], "Session Hiboutik expirée.");
}

TEST_F(CommercialService, NetworkLinksWinAndAStaleOneBlocksNoSave) {
  // The network links store 2 to a point of sale the report no longer lists, and store 3 to the
  // one this PC had kept for store 5.
  sim_.seed("ca_mappings", Json::array({Json{{"store_id", "2"}, {"sale_value", "99"}, {"sale_text", "QRN | Ancien"}},
                                        Json{{"store_id", "3"}, {"sale_value", "12"}, {"sale_text", "QRN | Ostrel 1"}}}));
  // Written directly instead of through storeState(), which would link store 2 on this PC and not
  // store 5.
  const Json mapping = {{"5", {{"value", "12"}, {"text", "QRN | Ostrel 1"}, {"stockName", "Brumefort"}}}};
  atomicJson(dir_ / "commercial-v33.json", Json{{"mapping", mapping}, {"cache", Json::object()}, {"plan", nullptr}});
  auto commercial = service();
  const Json detection = run(commercial->detect());
  std::map<std::string, Json> saved;
  for (const Json& store : detection["stores"]) saved[store["id"].get<std::string>()] = store["saved"];
  EXPECT_EQ(saved["2"]["value"], "99");
  EXPECT_EQ(saved["3"]["value"], "12");
  EXPECT_EQ(saved["5"], nullptr);  // its point of sale serves store 3 in the network
  // Analysing changes nothing in the network: the two seeded links are still the only ones.
  EXPECT_EQ(sim_.rows("ca_mappings").size(), 2u);

  // "99" is not among the points of sale the form offers, yet it is sent back unchanged for store
  // 2 and must not hold up the others. Store 5 gets 21, which no other store uses.
  const Json reply = run(commercial->saveMappings(Json{{"2", "99"}, {"3", "12"}, {"5", "21"}}));
  EXPECT_EQ(reply["count"], 3);
  std::map<std::string, std::string> central;
  for (const Json& row : sim_.rows("ca_mappings")) central[row["store_id"]] = row["sale_value"];
  // Comparing the whole map also shows that the two earlier links kept their values when the third
  // was added.
  EXPECT_EQ(central, (std::map<std::string, std::string>{{"2", "99"}, {"3", "12"}, {"5", "21"}}));
}

TEST_F(CommercialService, TheStateFileIsReadBackAndAnUnreadableOneGivesAnEmptyState) {
  // A waiting phase with a running item is what a program closed in the middle of a collection
  // leaves behind.
  storeState(Json::object(), Json{{"phase", "waiting"},
                                  {"createdAt", "2026-12-01T00:00:00.000Z"},
                                  {"items", Json::array({Json{{"id", "2"}, {"year", "2025"}, {"status", "running"}, {"note", ""}}})}});
  // No collection can still be running in a new service, so loading the file is enough to turn the
  // plan into an interrupted one.
  Json status = service()->status();
  EXPECT_EQ(status["plan"]["phase"], "interrupted");
  // The correction is written to the file as well, not just held in memory.
  EXPECT_EQ(readJson(dir_ / "commercial-v33.json", Json())["plan"]["phase"], "interrupted");

  // Cuts the JSON short. The temporary stream is destroyed at the end of the statement, so the
  // text is on disk before the next service reads it.
  std::ofstream(dir_ / "commercial-v33.json") << "{\"plan\": [";
  status = service()->status();
  // Kept aside, not written over.
  std::size_t aside = 0;
  // rfind(…, 0) == 0 tests whether the name begins with the prefix, and each match adds 1. The
  // rest of the name is not checked.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    aside += entry.path().filename().string().rfind("commercial-v33.illisible-", 0) == 0;
  }
  EXPECT_EQ(aside, 1u);
  EXPECT_FALSE(fs::exists(dir_ / "commercial-v33.json"));
  // The empty state has no plan, no cached report and no analysis, and it raises no error towards
  // the caller.
  EXPECT_EQ(status["plan"], nullptr);
  EXPECT_EQ(status["cacheCount"], 0);
  EXPECT_EQ(status["detected"], false);
  EXPECT_EQ(status["active"], false);
}

}  // namespace
}  // namespace tolvenar
