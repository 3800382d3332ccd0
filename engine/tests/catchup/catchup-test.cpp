/*
 * Runs the catch-up from preview to launch against a simulated cloud: which store and month pairs
 * have sales but no stored stock value, which can be filled from this PC's own routes, and which
 * need a new calculation. A test seeds the cloud, calls preview, which keeps its preparation in
 * the fixture, then calls start with the token it was shown. Launches, validations and journal
 * lines are recorded by callbacks instead of being carried out. Client, queue and simulated cloud
 * share one io_context, so work advances only while a test drives it.
 */
#include "catchup/catchup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>

#include "cloud-sim.hpp"
#include "publication/publish-queue.hpp"
#include "platform/https.hpp"
#include "routes/route-store.hpp"
#include "util/errors.hpp"
#include "util/ids.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The five stores in the simulated cloud, this PC's routes folder and publication queue, and
// the service's side recorded: what it was asked to validate, launch and journal.
class CatchupFlow : public ::testing::Test {
 protected:
  // The random suffix gives each fixture its own folder. The order in the body matters: the
  // simulated cloud must listen and know the account before the login at the end.
  CatchupFlow()
      : dir_(fs::temp_directory_path() / ("tolvenar-catchup-" + randomHex(8))), sim_(io_), http_(io_),
        routes_(dir_ / "routes") {
    fs::create_directories(dir_ / "routes");
    sim_.listen();
    sim_.addAccount({"editeur@demo.tolvenar.fr", "demo-editeur", {"editor"}});
    sim_.seed("stores", Json::parse(R"([
      {"id":"1","name":"Lyon 10","segment":"SUCCURSALES","opened":"","closed":""},
      {"id":"2","name":"lyon 9","segment":"LICENCES","opened":"2024-02-10","closed":""},
      {"id":"3","name":"Entrepôt","segment":"TECHNIQUE","opened":"","closed":""},
      {"id":"4","name":"Annecy","segment":"LICENCES","opened":"","closed":""},
      {"id":"5","name":"Évian","segment":"LICENCES","opened":"","closed":"2024-01-15"}])"));
    // Over January to March these rows make four active pairs: store 1 in January and February,
    // store 2 in February, store 4 in March. Store 1 in February counts through its 2 transactions
    // although its amount is unreadable, while its all-zero March does not. Store 2 drops out in
    // January, before it opened, and in March, which is partial. Store 3 is TECHNIQUE and store 5
    // closed in January, so neither contributes; store 5's last three rows also carry a partial
    // flag that is null, a string or absent.
    sales_ = Json::parse(R"([
      {"store_id":"1","month":"2024-01-01","ca_cents":50000,"transactions":4,"products":9,"partial":false},
      {"store_id":"1","month":"2024-02-01","ca_cents":"abc","transactions":2,"products":0,"partial":false},
      {"store_id":"2","month":"2024-01-01","ca_cents":9000,"transactions":1,"products":1,"partial":false},
      {"store_id":"2","month":"2024-02-01","ca_cents":7000,"transactions":3,"products":3,"partial":false},
      {"store_id":"3","month":"2024-02-01","ca_cents":7000,"transactions":3,"products":3,"partial":false},
      {"store_id":"4","month":"2024-03-01","ca_cents":100,"transactions":1,"products":1,"partial":false},
      {"store_id":"5","month":"2024-02-01","ca_cents":8000,"transactions":1,"products":1,"partial":false},
      {"store_id":"1","month":"2024-03-01","ca_cents":0,"transactions":0,"products":0,"partial":false},
      {"store_id":"2","month":"2024-03-01","ca_cents":4000,"transactions":5,"products":5,"partial":true},
      {"store_id":"5","month":"2024-01-01","ca_cents":4000,"transactions":5,"products":5,"partial":null},
      {"store_id":"5","month":"2024-01-01","ca_cents":4000,"transactions":5,"products":5,"partial":"false"},
      {"store_id":"5","month":"2024-01-01","ca_cents":4000,"transactions":5,"products":5}])");
    sim_.seed("sales", sales_);
    // Covers store 1 in January, so three of the four active pairs are still missing a value.
    sim_.seed("stock", Json::parse(R"([
      {"store_id":"1","month":"2024-01-01","basis":"TDB","amount_cents":100,"stock_option":"oui"}])"));
    cloud_ = std::make_unique<SupabaseClient>(http_, CloudOptions{sim_.baseUrl(), sim_.options().apiKey, 5000ms, {}});
    queue_ = std::make_unique<PublishQueue>(
        *cloud_, routes_, dir_, [](const std::string&) {}, io_.get_executor(), PublishQueueOptions{});
    run(cloud_->login("editeur@demo.tolvenar.fr", "demo-editeur"));
  }
  ~CatchupFlow() override {
    // The queue refers to the route store and its folder, so it goes before the folder is deleted.
    // The error code overload keeps a failed removal from throwing out of the destructor.
    queue_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Drives one coroutine to its end on the test's own thread and returns its value or rethrows its
  // exception. Other work queued on the same context, such as the publish queue's, may advance
  // meanwhile.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      done = true;
      failure = e;
      // When the coroutine throws, the value passed here is only a default-constructed T, so it is
      // kept only without an exception.
      if (!e) out = std::move(value);
    });
    // A context that ran out of work stays stopped, and run_one_for would then return at once
    // without doing anything. The 100 ms slices let the loop look at the deadline even when no
    // handler is ready.
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < deadline) io_.run_one_for(100ms);
    if (!done) throw std::runtime_error("still running");
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) {
    // An optional cannot hold void, so the task is wrapped in one that returns a bool and goes
    // through the template above. It is passed as a parameter rather than captured, so that it
    // lives in the coroutine's own frame.
    run([](asio::awaitable<void> t) -> asio::awaitable<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }

  // Only a UserError becomes text. Another exception, such as the timeout of run, goes through and
  // fails the test, and the placeholder returned on success matches no expected message.
  std::string failure(asio::awaitable<Json> task) {
    try {
      run(std::move(task));
    } catch (const UserError& error) {
      return error.what();
    }
    return "(no failure)";
  }

  // Built anew for each call from the current fixture fields, so a test that edits hides_ between
  // preview and start presents changed options to the start. Store 4 is in the cloud directory but
  // left out of the analysis, which is what makes its March pair unavailable. The month is fixed
  // at 2024-04, so March 2024 is the last closed month whatever the real date.
  CatchupHost host() {
    StockAnalysis analysis{.methods = methods_, .hides = hides_, .stores = {{"1", "Lyon 10"}, {"2", "lyon 9"}, {"3", "Entrepôt"}, {"5", "Évian"}}};
    return CatchupHost{.cloud = *cloud_,
                       .routes = routes_,
                       .queue = *queue_,
                       .analysis = std::move(analysis),
                       .readiness = [this] { return CatchupReadiness{true, cloud_->status().connected, working_}; },
                       .currentMonth = [] { return std::string("2024-04"); },
                       .validate = [this](const Route&) { ++validated_; },
                       .launch = [this](std::shared_ptr<Route> route) { launched_.push_back(route); },
                       .journal = [this](const std::string& text) { journal_.push_back(text); }};
  }

  // The host is a local of the coroutine and the input is taken by value, so both outlive the
  // suspensions. The token is assigned here, after the preparation, and only the latest
  // preparation is kept; if preparing throws, the earlier one stays.
  asio::awaitable<Json> preview(Json input) {
    CatchupHost h = host();
    Preparation prepared = co_await prepareCatchup(h, input);
    prepared.token = randomUuid();
    kept_ = std::make_shared<Preparation>(prepared);
    co_return publicCatchup(prepared);
  }
  asio::awaitable<Json> start(std::string token) {
    CatchupHost h = host();
    const CatchupStart started = co_await startCatchup(h, kept_, std::move(token));
    co_return toJson(started);
  }

  // Keys in extra replace the defaults or add to them, so a test states only what differs from
  // January to March 2024.
  static Json range(Json extra = Json::object()) {
    Json input = {{"from", "2024-01"}, {"to", "2024-03"}};
    for (const auto& [k, v] : extra.items()) input[k] = v;
    return input;
  }

  // A finished FIFO / Oui route of this PC holding a verified February value for store 1.
  void storeLocalRoute(std::int64_t cents) {
    Json request = {{"kind", "catchup"}, {"fromMonth", "2024-02"}, {"toMonth", "2024-02"}, {"workers", 1},
                    {"storeIds", {"1"}}, {"method", "fifo"}, {"methodLabel", "FIFO"}, {"hide", "1"},
                    {"hideLabel", "Oui"}, {"targets", {{{"id", "1"}, {"date", "2024-02-29"}}}}};
    // The plan has a single target, hence one step with one row. No calculation runs here, so the
    // row and the phase are completed by hand before the route is saved where the preview will
    // look for it.
    Route route = buildPlan(request, {{"1", "Lyon 10"}});
    Row& row = route.steps[0].results[0];
    row.status = RowStatus::Ok;
    row.valueCents = cents;
    row.verification = "total verifie";
    route.phase = RoutePhase::Done;
    routes_.persist(route);
  }

  // Matches by prefix, so query strings do not matter.
  std::size_t requests(const std::string& path) {
    std::size_t n = 0;
    for (const auto& entry : sim_.log()) n += entry.target.starts_with(path);
    return n;
  }

  fs::path dir_;
  // Declared before the objects that run on it, so it is destroyed after them.
  asio::io_context io_;
  cloudsim::CloudSim sim_;
  platform::HttpsClient http_;
  RouteStore routes_;
  std::unique_ptr<SupabaseClient> cloud_;
  std::unique_ptr<PublishQueue> queue_;
  Json sales_;
  // The choices a request may name. Tests rely on "lifo" being absent and on hide "0" being a
  // valid choice that is local only.
  std::vector<FormOption> methods_{{"fifo", "FIFO"}, {"pa", "Prix d'achat"}};
  std::vector<FormOption> hides_{{"1", "Oui"}, {"0", "Non"}};
  bool working_ = false;
  std::shared_ptr<Preparation> kept_;
  int validated_ = 0;
  std::vector<std::shared_ptr<Route>> launched_;
  std::vector<std::string> journal_;
};

TEST_F(CatchupFlow, PreviewThenStartPublishesLocalAndComputesTheRest) {
  storeLocalRoute(12345);
  const Json shown = run(preview(range()));
  // Three missing pairs split three ways: store 1 in February is reused from the local route,
  // store 2 in February is to be calculated, and store 4 in March is unavailable. With the covered
  // January pair of store 1 they add up to the four active ones.
  EXPECT_EQ(shown["total"], 3);
  EXPECT_EQ(shown["active"], 4);
  EXPECT_EQ(shown["covered"], 1);
  EXPECT_EQ(shown["reuse"], 1);
  EXPECT_EQ(shown["calculations"], 1);
  EXPECT_EQ(shown["conflicts"], Json::array());
  EXPECT_EQ(shown["unavailable"], Json::parse(R"([{"id":"4","name":"Annecy","month":"2024-03","date":"2024-03-31"}])"));
  EXPECT_EQ(shown["tasks"], Json::parse(R"([{"id":"2","name":"lyon 9","month":"2024-02","date":"2024-02-29"}])"));
  // February lacks two values but needs one calculation, since the other is reused. March is not
  // listed, its only missing pair being unavailable.
  EXPECT_EQ(shown["months"], Json::parse(R"([{"month":"2024-02","missing":2,"calculations":1}])"));
  EXPECT_EQ(shown["options"], Json::parse(R"({"method":"fifo","methodLabel":"FIFO","hide":"1","hideLabel":"Oui","localOnly":false})"));
  EXPECT_EQ(shown["filters"], Json::parse(R"({"from":"2024-01","to":"2024-03","scope":"all","storeIds":null,"method":"fifo","hide":"1","reuseLocal":true})"));
  // Comparing vectors checks the order of the fields as well as their names.
  std::vector<std::string> fields;
  for (const auto& [k, v] : shown.items()) fields.push_back(k);
  EXPECT_EQ(fields, (std::vector<std::string>{"token", "options", "filters", "active", "covered", "total", "reuse",
                                              "conflicts", "unavailable", "calculations", "months", "tasks"}));

  // A wrong token is refused without using up the kept analysis: the right one still works just
  // after.
  EXPECT_EQ(failure(start("autre")), "Analyse d’abord les manquants.");
  const Json started = run(start(shown["token"].get<std::string>()));
  EXPECT_EQ(started["started"], true);
  EXPECT_EQ(started["message"], "1 résultat(s) local(aux) mis en file · 1 calcul(s) ciblé(s) · FIFO / Oui.");
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(validated_, 1);
  const Route& route = *launched_[0];
  EXPECT_EQ(started["id"], route.id);
  EXPECT_EQ(route.kind, RouteKind::Catchup);
  EXPECT_EQ(route.groupName, "RATTRAPAGE · all");
  // Store 1 is not in the route, because its February value is published from the local result.
  EXPECT_EQ(route.storeIds, std::vector<std::string>{"2"});
  ASSERT_EQ(route.steps.size(), 1u);
  EXPECT_EQ(route.steps[0].date, "2024-02-29");
  // The first 19 characters are the fixed prefix and the month; the rest of the name is left
  // unchecked.
  EXPECT_EQ(route.steps[0].filename.substr(0, 19), "RATTRAPAGE_2024-02_");
  ASSERT_EQ(route.steps[0].results.size(), 1u);
  EXPECT_EQ(route.steps[0].results[0].id, "2");

  // The local row reaches the cloud; the token served once.
  io_.restart();
  // The start returns without waiting for the publication, so the context is driven until the
  // request shows up, for at most 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (requests("/rest/v1/rpc/zqt_vl_publish_fifo") == 0 && std::chrono::steady_clock::now() < deadline) {
    io_.run_one_for(100ms);
  }
  EXPECT_EQ(requests("/rest/v1/rpc/zqt_vl_publish_fifo"), 1u);
  EXPECT_EQ(failure(start(shown["token"].get<std::string>())), "Analyse d’abord les manquants.");
}

TEST_F(CatchupFlow, StartRefusesMoreThanShownAndAcceptsLess) {
  const Json shown = run(preview(range()));
  ASSERT_EQ(shown["calculations"], 2);

  // A new final month with activity: refused, and the shown token no longer serves.
  Json more = sales_;
  // Store 1 in March now has an amount, which is enough for activity without any transactions
  // field. That makes three calculations where two were shown.
  more.push_back(Json::parse(R"({"store_id":"1","month":"2024-03-01","ca_cents":500,"partial":false})"));
  sim_.seed("sales", more);
  EXPECT_EQ(failure(start(shown["token"].get<std::string>())),
            "Les données ont changé depuis l’analyse. Clique de nouveau Analyser les manquants.");
  // The refusal leaves a preparation in place under another token, so retrying with the old one
  // gets the message for a missing analysis.
  ASSERT_TRUE(kept_);
  EXPECT_NE(kept_->token, shown["token"]);
  EXPECT_EQ(failure(start(shown["token"].get<std::string>())), "Analyse d’abord les manquants.");
  EXPECT_TRUE(launched_.empty());

  // A pair stored elsewhere meanwhile: the start goes ahead without it.
  sim_.seed("sales", sales_);
  const Json again = run(preview(range()));
  // Store 2 in February is now covered, which leaves one of the two calculations shown, store 1 in
  // February.
  sim_.seed("stock", Json::parse(R"([
    {"store_id":"1","month":"2024-01-01","basis":"TDB","amount_cents":100,"stock_option":"oui"},
    {"store_id":"2","month":"2024-02-01","basis":"TDB","amount_cents":100,"stock_option":"oui"}])"));
  const Json started = run(start(again["token"].get<std::string>()));
  EXPECT_EQ(started["message"], "0 résultat(s) local(aux) mis en file · 1 calcul(s) ciblé(s) · FIFO / Oui.");
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0]->storeIds, std::vector<std::string>{"1"});
}

TEST_F(CatchupFlow, StartWithNothingToComputeOrChangedOptions) {
  storeLocalRoute(12345);
  // Within SUCCURSALES the only missing pair is store 1 in February, which the local route fills.
  // Store 4 is a licence, hence the 0 pairs to check in the message.
  Json shown = run(preview(range({{"scope", "SUCCURSALES"}})));
  EXPECT_EQ(shown["calculations"], 0);
  const Json started = run(start(shown["token"].get<std::string>()));
  EXPECT_EQ(started, Json::parse(R"({"message":"1 valorisation(s) locale(s) mise(s) en file ; aucun nouveau calcul. 0 couple(s) à vérifier.","started":false})"));
  EXPECT_TRUE(launched_.empty());

  shown = run(preview(range()));
  // Only the label changes, not the value "1", and that is enough to refuse the start.
  hides_[0].text = "Oui, tous";
  EXPECT_EQ(failure(start(shown["token"].get<std::string>())), "Les options Hiboutik ont changé. Relance l’analyse.");
  EXPECT_EQ(kept_->token, shown["token"]);  // the analysis is kept
}

TEST_F(CatchupFlow, LocalOnlySettingsReuseNothing) {
  storeLocalRoute(12345);
  // Hide "0" makes the run local only, which overrides the explicit reuseLocal: the stored FIFO /
  // Oui value is not used and both February pairs are calculated.
  const Json shown = run(preview(range({{"method", "fifo"}, {"hide", "0"}, {"reuseLocal", true}})));
  EXPECT_EQ(shown["options"]["localOnly"], true);
  EXPECT_EQ(shown["filters"]["reuseLocal"], false);
  EXPECT_EQ(shown["reuse"], 0);
  EXPECT_EQ(shown["calculations"], 2);
  const Json started = run(start(shown["token"].get<std::string>()));
  EXPECT_EQ(started["message"], "0 résultat(s) local(aux) mis en file · 2 calcul(s) ciblé(s) · FIFO / Non · LOCAL UNIQUEMENT.");
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0]->groupName, "RATTRAPAGE · all · LOCAL");
  EXPECT_EQ(launched_[0]->localOnly, std::optional<bool>(true));
}

TEST_F(CatchupFlow, RefusedInputsReadNothing) {
  const std::string selection = "Sélectionne au moins un magasin (500 maximum).";
  const std::string closed = "Choisis des mois clôturés depuis janvier 2024.";
  Json many = Json::array();
  // All 501 entries name the same known store, so it is the length of the list that is refused,
  // with repeats counted.
  for (int i = 0; i < 501; ++i) many.push_back("1");
  // Store 4 counts as unknown because the Stock analysis lacks it, although the cloud has it. The
  // month cases cover absent values, numbers instead of text, the current month 2024-04, and
  // 2023-12, one month before the earliest allowed.
  const struct {
    Json input;
    std::string expected;
  } cases[] = {
      {range({{"storeIds", "1"}}), selection},
      {range({{"storeIds", Json::array()}}), selection},
      {range({{"storeIds", many}}), selection},
      {range({{"storeIds", {"1", "4"}}}), "La sélection contient un magasin inconnu."},
      {range({{"reuseLocal", "true"}}), "Option de réutilisation invalide."},
      {range({{"scope", "x"}}), "Périmètre invalide."},
      {range({{"method", "lifo"}}), "Option méthode invalide ou introuvable. Analyse à nouveau la page Stock."},
      {Json::object(), closed},
      {{{"from", 202401}, {"to", 202403}}, closed},
      {{{"from", "2024-01"}, {"to", "2024-04"}}, closed},
      {{{"from", "2023-12"}, {"to", "2024-02"}}, closed},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(preview(c.input)), c.expected) << c.input.dump();
  working_ = true;
  EXPECT_EQ(failure(preview(range())), "Un traitement est déjà actif.");
  // Neither the invalid inputs nor the busy state got as far as reading the sales.
  EXPECT_EQ(requests("/rest/v1/zqt_vl_sales"), 0u);
}

TEST_F(CatchupFlow, CloudFailureReachesTheUser) {
  // The stores reply is held back 600 ms while the sales read is refused, and the refusal must
  // still be what the user sees. Each fault serves once.
  sim_.addFault({.path = "/rest/v1/zqt_vl_stores", .count = 1, .kind = "delay", .ms = 600});
  sim_.addFault({.path = "/rest/v1/zqt_vl_sales", .count = 1, .kind = "status", .status = 503, .message = "indisponible"});
  const std::string text = failure(preview(range()));
  EXPECT_EQ(text.rfind("Supabase (503) : ", 0), 0u) << text;
  // The next analysis reads again from the start.
  EXPECT_EQ(run(preview(range()))["total"], 3);
}

TEST_F(CatchupFlow, ResumeCheckMarksPairsStoredMeanwhile) {
  Json request = {{"kind", "catchup"}, {"fromMonth", "2024-02"}, {"toMonth", "2024-03"}, {"workers", 1},
                  {"storeIds", {"1", "2"}}, {"method", "fifo"}, {"hide", "1"},
                  {"targets", {{{"id", "1"}, {"date", "2024-02-29"}}, {{"id", "2"}, {"date", "2024-02-29"}},
                               {{"id", "1"}, {"date", "2024-03-31"}}}}};
  // The targets fall in two months. Step 0 is February with stores 1 and 2 in that order, which
  // the row indexes below depend on.
  Route route = buildPlan(request, {{"1", "Lyon 10"}, {"2", "lyon 9"}});
  route.phase = RoutePhase::Interrupted;
  routes_.persist(route);
  sim_.seed("stock", Json::parse(R"([
    {"store_id":"2","month":"2024-02-01","basis":"TDB","amount_cents":100,"stock_option":"oui"}])"));

  CatchupHost h = host();
  run(checkCatchupResume(h, route, false));
  EXPECT_EQ(journal_, std::vector<std::string>{"1 couple(s) désormais présent(s) : recalcul évité."});
  // Reloaded from disk, so this shows that the check saved the new status. Only store 2 is marked;
  // store 1 still has to be calculated.
  const auto stored = routes_.load(route.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->steps[0].results[1].status, RowStatus::AlreadyPresent);
  EXPECT_EQ(stored->steps[0].results[0].status, RowStatus::Pending);
  EXPECT_TRUE(fs::exists(routes_.folderOf(route.id) / stored->steps[0].filename));

  // Another kind of route is left alone, without a read.
  const std::size_t reads = requests("/rest/v1/zqt_vl_stock");
  // Same id and rows with only the kind changed, so an unchanged count of stock reads comes from
  // the kind alone.
  Route monthly = route;
  monthly.kind = RouteKind::Monthly;
  run(checkCatchupResume(h, monthly, false));
  EXPECT_EQ(requests("/rest/v1/zqt_vl_stock"), reads);
}

}  // namespace
}  // namespace tolvenar
