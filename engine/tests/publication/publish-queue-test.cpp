// The publication queue's sending against the simulated project: batches, results and archives,
// conflicts, and failures retried or suspended by class.

#include "publication/publish-queue.hpp"

#include <gtest/gtest.h>

#include "publish-queue-fixture.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cloudsim::Fault;
using publishtest::BASE;
using publishtest::EXPORTS;
using publishtest::fifoRoute;
using publishtest::fileBytes;
using publishtest::LONG;
using publishtest::PUBLISH;
using publishtest::PublishQueueTest;
using publishtest::stockRow;

// --- Rules ---------------------------------------------------------------------------------------

TEST(PublishQueueRules, FailureClassesAndDelays) {
  using F = PublishFailure;
  struct Case {
    const char* message;
    F kind;
    std::vector<std::chrono::milliseconds> delays;  // after failures 1, 2, 3, 4 with the 5-minute base
  };
  const auto m = [](int minutes) { return std::chrono::milliseconds(std::chrono::minutes(minutes)); };
  const std::vector<Case> cases = {
      {"Supabase (503) : indisponible", F::Transient, {m(5), m(15), m(15), m(15)}},
      {"Délai dépassé (45 s)", F::Transient, {m(5), m(15), m(15), m(15)}},
      {"Accusé FIFO invalide.", F::Transient, {m(5), m(15), m(15), m(15)}},
      {"Supabase (429) : trop de requêtes", F::RateLimit, {m(15), m(15), m(15), m(15)}},
      {"Supabase (429) : quota", F::Quota, {}},
      {"Supabase (400) : Limite préventive archives Tolvenar", F::Quota, {}},
      {"STOCKAGE SATURÉ", F::Quota, {}},
      {"Supabase (401) : jeton expiré", F::Auth, {}},
      {"Supabase (403) : permission denied", F::Auth, {}},
      {"JWT EXPIRED", F::Auth, {}},
      {"Token is invalid", F::Auth, {}},
      {"invalid token", F::Transient, {}},
      // A refused refresh: the session is over, the next login resumes.
      {"Supabase (400) : Invalid Refresh Token: Refresh Token Not Found", F::Auth, {}},
      {"Supabase (409) : duplicate key", F::Refusal, {}},
      {"Supabase (400) : Lot FIFO trop volumineux", F::Refusal, {}},
      {"Supabase (4xx) : ?", F::Transient, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyPublishFailure(c.message), c.kind) << c.message;
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      EXPECT_EQ(publishRetryDelay(c.kind, static_cast<int>(i + 1), m(5)), c.delays[i])
          << c.message << " #" << i + 1;
    }
  }
  // A base longer than the rate-limit wait wins; the growing delay never passes 15 minutes.
  EXPECT_EQ(publishRetryDelay(F::RateLimit, 1, m(20)), m(20));
  EXPECT_EQ(publishRetryDelay(F::Transient, 4, 1000ms), 27000ms);
  EXPECT_EQ(publishRetryDelay(F::Transient, 9, 1000ms), 27000ms);
}

// --- Sending -------------------------------------------------------------------------------------

TEST_F(PublishQueueTest, RowsQueuedLoggedOutGoInBatchesOfAHundredAfterLogin) {
  open();
  std::vector<StockRow> rows;
  for (int i = 0; i < 413; ++i) {
    const std::string month = "2020-0" + std::to_string(i / 50 + 1) + "-01";
    rows.push_back(stockRow(std::to_string(i % 50 + 1), month, 1000 + i));
  }
  EXPECT_EQ(queue_->addStock(rows), 413u);
  queue_->kick();
  settle();
  EXPECT_EQ(calls(PUBLISH), 0u);
  EXPECT_EQ(queue_->status().stockPending, 413);

  login();
  settle();
  EXPECT_EQ(calls(PUBLISH), 5u);
  EXPECT_EQ(queue_->status().stockSent, 413);
  EXPECT_EQ(sim_.rows("stock").size(), 413u);
  EXPECT_EQ(queue_->status().message, "Valorisations publiées · 0 en attente");

  EXPECT_EQ(queue_->addStock(rows), 0u);
  queue_->kick();
  settle();
  EXPECT_EQ(calls(PUBLISH), 5u);
}

TEST_F(PublishQueueTest, ARouteIsPublishedResultByResultAndEachMonthArchivedOnce) {
  open();
  login();
  Route route = fifoRoute({"1", "2"}, {"2024-01", "2024-02"});
  Route running = route;
  for (Step& step : running.steps) {
    step.phase = StepPhase::Pending;
    for (Row& row : step.results) row.status = RowStatus::Pending;
  }
  std::size_t expected = 0;
  for (std::size_t s = 0; s < route.steps.size(); ++s) {
    for (std::size_t r = 0; r < route.steps[s].results.size(); ++r) {
      running.steps[s].results[r] = route.steps[s].results[r];
      routes_.persist(running, running.steps[s]);
      queue_->saved(running, running.steps[s], &running.steps[s].results[r]);
      settle();
      EXPECT_EQ(calls(PUBLISH), ++expected);
      EXPECT_FALSE(storedStock(route.steps[s].results[r].id, route.steps[s].month + "-01").is_null());
    }
    running.steps[s].phase = StepPhase::Done;
    routes_.persist(running, running.steps[s]);
    queue_->saved(running, running.steps[s], nullptr);
    settle();
    EXPECT_EQ(calls(EXPORTS), s + 1);
  }
  const Json archived = sim_.rows("exports");
  ASSERT_EQ(archived.size(), 2u);
  EXPECT_EQ(archived[0]["complete"], true);
  EXPECT_EQ(archived[0]["success"], 2);
  EXPECT_EQ(archived[0]["group_name"], "Sélection manuelle");
  EXPECT_EQ(archived[0]["csv_text"].get<std::string>(), fileBytes(routes_.fileFor(running, "1")->file));
  EXPECT_EQ(queue_->status().message, "CSV archivé · 0 en attente");
  EXPECT_FALSE(file()["archives"].begin().value().contains("csv"));

  EXPECT_EQ(queue_->addRun(running), 0u);
  queue_->kick();
  settle();
  EXPECT_EQ(calls(PUBLISH), 4u);
  EXPECT_EQ(calls(EXPORTS), 2u);
}

TEST_F(PublishQueueTest, ConflictsAreSetAsideForReview) {
  open();
  login();
  // A different value for a month already sent goes out and comes back as a conflict.
  queue_->addStock({stockRow("1", "2024-01-01", 100)});
  settle();
  queue_->addStock({stockRow("1", "2024-01-01", 200)});
  // A store the directory does not hold.
  queue_->addStock({stockRow("99", "2024-01-01", 300)});
  queue_->kick();
  settle();
  EXPECT_EQ(storedStock("1", "2024-01-01")["amount_cents"], 100);
  Json stock = file()["stock"];
  EXPECT_EQ(stock[stockKey(stockRow("1", "2024-01-01", 200))]["error"],
            "Valorisation différente déjà présente");
  EXPECT_EQ(stock[stockKey(stockRow("99", "2024-01-01", 300))]["error"], "Magasin inconnu");
  EXPECT_EQ(queue_->status().message, "Valorisations publiées · 0 en attente · 2 à vérifier");

  // Two local values for one month, before sending: both held back, nothing sent.
  cloud_->logout();
  queue_->addStock({stockRow("2", "2024-01-01", 100)});
  queue_->addStock({stockRow("2", "2024-01-01", 101), stockRow("2", "2024-01-01", 100, "non")});
  login();
  settle();
  stock = file()["stock"];
  for (const auto& row : {stockRow("2", "2024-01-01", 100), stockRow("2", "2024-01-01", 101),
                          stockRow("2", "2024-01-01", 100, "non")}) {
    EXPECT_EQ(stock[stockKey(row)]["status"], "review");
    EXPECT_EQ(stock[stockKey(row)]["error"], "Sources locales différentes pour le même mois");
  }
  EXPECT_TRUE(storedStock("2", "2024-01-01").is_null());

  // A row of the batch under way is not moved by a conflicting addition: the new row waits
  // and the cloud settles it.
  sim_.addFault(Fault{.path = PUBLISH, .kind = "delay", .ms = 300});
  queue_->addStock({stockRow("3", "2024-01-01", 100)});
  queue_->kick();
  io_.restart();
  io_.run_for(100ms);  // the request is out, its answer held back
  ASSERT_TRUE(queue_->busy());
  EXPECT_EQ(queue_->addStock({stockRow("3", "2024-01-01", 150)}), 1u);
  stock = file()["stock"];
  EXPECT_EQ(stock[stockKey(stockRow("3", "2024-01-01", 150))]["status"], "pending");
  EXPECT_EQ(stock[stockKey(stockRow("3", "2024-01-01", 100))]["status"], "pending");
  settle();
  stock = file()["stock"];
  EXPECT_EQ(stock[stockKey(stockRow("3", "2024-01-01", 100))]["status"], "sent");
  EXPECT_EQ(stock[stockKey(stockRow("3", "2024-01-01", 150))]["error"],
            "Valorisation différente déjà présente");
  EXPECT_EQ(storedStock("3", "2024-01-01")["amount_cents"], 100);
}

TEST_F(PublishQueueTest, OnlyCertifiedTotalsAreSentAndLocalRoutesGiveArchivesOnly) {
  open();
  login();
  Route route = fifoRoute({"1", "2"}, {"2024-01"});
  route.steps[0].results[1].verification = "somme des lignes";
  EXPECT_EQ(queue_->addRun(route), 2u);  // one row, one archive
  settle();
  PublicationStatus s = queue_->status();
  EXPECT_EQ(s.stockSent, 1);
  EXPECT_EQ(s.stockUnverified, 1);
  EXPECT_TRUE(storedStock("2", "2024-01-01").is_null());
  EXPECT_EQ(file()["unverified"][route.id + "|1|2"],
            (Json{{"store", "Magasin 2"},
                  {"month", "2024-01"},
                  {"reason", "Total non certifié : somme des lignes"}}));
  // Certified on a later attempt: out of the register.
  route.steps[0].results[1].verification = "Total vérifié";
  EXPECT_FALSE(queue_->markUnverified(route, route.steps[0], route.steps[0].results[1]));
  EXPECT_EQ(queue_->status().stockUnverified, 0);
  // Not a FIFO route: nothing to register.
  Route other = route;
  other.methodLabel = "Prix d’achat";
  other.steps[0].results[1].verification.reset();
  EXPECT_FALSE(queue_->markUnverified(other, other.steps[0], other.steps[0].results[1]));

  Route local = fifoRoute({"3"}, {"2024-01"});
  local.localOnly = true;
  EXPECT_EQ(queue_->addRun(local), 0u);
  EXPECT_EQ(queue_->addRun(local, false, true), 1u);
  queue_->kick();
  settle();
  EXPECT_EQ(calls(PUBLISH), 1u);
  EXPECT_EQ(calls(EXPORTS), 2u);
  EXPECT_TRUE(storedStock("3", "2024-01-01").is_null());
}

// The register of totals kept local reads the verification as publication does: a total it
// publishes is never also listed as not certified.
TEST_F(PublishQueueTest, ATotalPublishedIsNotRegisteredAsUncertified) {
  open();
  Route route = fifoRoute({"1"}, {"2024-01"});
  route.steps[0].results[0].verification = "Total : vérifié";
  ASSERT_EQ(fifoRows(route, "2026-12").size(), 1u);
  EXPECT_EQ(queue_->markUnverified(route), 0u);
  EXPECT_EQ(queue_->status().stockUnverified, 0);

  // The register covers the routes that publish: a FIFO label padded with a no-break space too.
  Route padded = fifoRoute({"1"}, {"2024-02"});
  padded.methodLabel = "FIFO\u00a0";
  padded.steps[0].results[0].verification = "somme des lignes";
  ASSERT_TRUE(publishesFifo(padded));
  EXPECT_EQ(queue_->markUnverified(padded), 1u);
}

TEST_F(PublishQueueTest, FailuresRetryOrSuspendByClass) {
  open();
  login();
  const auto failOnce = [this](Fault fault) {
    fault.path = PUBLISH;
    sim_.addFault(fault);
  };
  int month = 0;
  const auto addOne = [&] {
    char text[16];
    std::snprintf(text, sizeof text, "2023-%02d-01", ++month);
    queue_->addStock({stockRow("1", text, 100)});
    queue_->kick();
  };

  // 5xx: retried after the base delay, then three times it; success resets the count.
  failOnce(Fault{.count = 2, .status = 503, .message = "indisponible"});
  addOne();
  until([this] { return queue_->pendingRetry().has_value(); });
  EXPECT_EQ(*queue_->pendingRetry(), BASE);
  EXPECT_EQ(queue_->status().message,
            "Envoi différé, nouvel essai automatique : Supabase (503) : indisponible");
  until([this] { return queue_->pendingRetry() == std::chrono::milliseconds(3 * BASE); });
  settle();
  EXPECT_EQ(queue_->status().stockSent, 1);
  EXPECT_TRUE(queue_->status().enabled);

  // Three network failures, then the network is back: sent, never suspended.
  failOnce(Fault{.count = 3, .kind = "close"});
  addOne();
  settle();
  EXPECT_EQ(queue_->status().stockSent, 2);
  EXPECT_TRUE(queue_->status().enabled);
  EXPECT_FALSE(queue_->status().suspension);

  // A malformed acknowledgement is transient.
  failOnce(Fault{.kind = "bad-ack"});
  addOne();
  until([this] { return queue_->pendingRetry().has_value(); });
  EXPECT_EQ(queue_->status().message, "Envoi différé, nouvel essai automatique : Accusé FIFO invalide.");
  settle();
  EXPECT_EQ(queue_->status().stockSent, 3);

  // Rate limit: the long wait each time, suspended at the third failed loop.
  failOnce(Fault{.count = 3, .status = 429, .message = "trop de requêtes"});
  addOne();
  until([this] { return queue_->pendingRetry() == LONG; });
  until([this] { return !queue_->status().enabled; });
  EXPECT_EQ(queue_->status().suspension, "rate-limit");
  EXPECT_EQ(queue_->status().preference, "auto");
  EXPECT_FALSE(queue_->pendingRetry());
  EXPECT_EQ(queue_->status().stockPending, 1);

  // Quota: at once; later additions wait and no call is made.
  failOnce(Fault{.status = 429, .message = "quota"});
  queue_->setEnabled(true);
  settle();
  EXPECT_EQ(queue_->status().suspension, "quota");
  EXPECT_EQ(queue_->status().message,
            "Publication suspendue : Supabase (429) : quota · données locales conservées.");
  const std::size_t before = calls(PUBLISH);
  addOne();
  settle();
  EXPECT_EQ(calls(PUBLISH), before);
  EXPECT_EQ(queue_->status().stockPending, 2);

  // An expired login: suspended until the next login.
  failOnce(Fault{.status = 401, .message = "jeton expiré"});
  queue_->setEnabled(true);
  settle();
  EXPECT_EQ(queue_->status().suspension, "auth");
  login();
  EXPECT_EQ(queue_->status().message, "Compte reconnecté : reprise des publications en attente.");
  settle();
  EXPECT_EQ(queue_->status().stockPending, 0);
  EXPECT_TRUE(queue_->status().enabled);

  // The same after a pause: the login leaves sending off.
  failOnce(Fault{.status = 401, .message = "jeton expiré"});
  addOne();
  settle();
  EXPECT_EQ(queue_->status().suspension, "auth");
  queue_->setEnabled(false);
  login();
  settle();
  EXPECT_FALSE(queue_->status().enabled);
  EXPECT_EQ(queue_->status().preference, "manual-pause");
  EXPECT_EQ(queue_->status().stockPending, 1);

  // Any other refusal.
  failOnce(Fault{.status = 409, .message = "doublon"});
  queue_->setEnabled(true);
  settle();
  EXPECT_EQ(queue_->status().suspension, "refus");

  // Only the suspensions are told as stopped sendings, each with the message the page shows;
  // the retried failures go through by themselves.
  std::vector<std::string> causes;
  for (const auto& [cause, message] : stops_) causes.push_back(cause);
  EXPECT_EQ(causes, (std::vector<std::string>{"rate-limit", "quota", "auth", "auth", "refus"}));
  EXPECT_EQ(stops_[1].second, "Publication suspendue : Supabase (429) : quota · données locales conservées.");
}

TEST_F(PublishQueueTest, PausingCancelsTheRetry) {
  open();
  login();
  sim_.addFault(Fault{.path = PUBLISH, .status = 500});
  queue_->addStock({stockRow("1", "2024-01-01", 100)});
  queue_->kick();
  until([this] { return queue_->pendingRetry().has_value(); });
  queue_->setEnabled(false);
  EXPECT_FALSE(queue_->pendingRetry());
  io_.restart();
  io_.run_for(3 * BASE);
  EXPECT_EQ(calls(PUBLISH), 1u);
  EXPECT_EQ(queue_->status().message, "Publication en pause. Résultats conservés sur ce PC.");
  queue_->setEnabled(true);
  settle();
  EXPECT_EQ(queue_->status().stockSent, 1);
}

TEST_F(PublishQueueTest, ArchiveCapBlocksArchivesButNotRows) {
  open();
  login();
  sim_.options().archiveCap = 1;
  sim_.seed("exports", Json::array({Json{{"route_id", "x"}, {"step_id", "1"}, {"sha256", "y"}}}));
  const Route route = fifoRoute({"1"}, {"2024-01", "2024-02"});
  EXPECT_EQ(queue_->addRun(route), 4u);
  settle();
  EXPECT_EQ(calls(EXPORTS), 1u);
  PublicationStatus s = queue_->status();
  EXPECT_TRUE(s.archivesBlocked);
  EXPECT_EQ(s.archivePending, 2);
  EXPECT_EQ(s.stockSent, 2);
  EXPECT_EQ(s.message, "Plafond des archives atteint : CSV conservés sur le PC.");
  EXPECT_EQ(file()["archivesBlocked"], true);

  queue_->addStock({stockRow("2", "2024-01-01", 100)});
  queue_->setEnabled(true);  // does not lift the cap
  settle();
  s = queue_->status();
  EXPECT_EQ(s.stockSent, 3);
  EXPECT_EQ(calls(EXPORTS), 1u);
  EXPECT_TRUE(s.archivesBlocked);

  // A file above 512 KiB is never sent.
  Route big = fifoRoute({"1"}, {"2024-03"});
  big.steps[0].results[0].detail = std::string(600 * 1024, 'x');
  EXPECT_TRUE(queue_->addArchive(big, &big.steps[0], false));
  const Json item = file()["archives"].back();
  EXPECT_EQ(item["status"], "review");
  EXPECT_EQ(item["error"], "CSV trop volumineux : conservé localement.");
  EXPECT_FALSE(item.contains("csv"));
  // Months that are not finished wait, unless asked for as partial.
  Route unfinished = fifoRoute({"1", "2"}, {"2024-04"});
  unfinished.steps[0].results[1].status = RowStatus::Pending;
  EXPECT_FALSE(queue_->addArchive(unfinished, &unfinished.steps[0], false));
  EXPECT_TRUE(queue_->addArchive(unfinished, &unfinished.steps[0], true));
  EXPECT_FALSE(queue_->addArchive(unfinished, &unfinished.steps[0], true));
  EXPECT_EQ(file()["archives"].back()["meta"]["complete"], false);
  EXPECT_FALSE(queue_->addArchive(unfinished, nullptr, true));
}

TEST_F(PublishQueueTest, AFailureEscapingTheLoopIsJournalledAndFreesTheQueue) {
  open();
  queue_->addStock({stockRow("1", "2024-01-01", 100)});
  // The file cannot be replaced any more.
  fs::remove(queueFile());
  fs::create_directory(queueFile());
  login();
  settle();
  ASSERT_FALSE(notices_.empty());
  // In French, naming the file (each system has its own reason for refusing the rename), the
  // system's words left to the log.
  const std::string& notice = notices_.back();
  EXPECT_TRUE(notice.starts_with("Publication locale : ")) << notice;
  EXPECT_NE(notice.find("« "), std::string::npos) << notice;
  EXPECT_NE(notice.find("tolvenar-publication-v1.json »"), std::string::npos) << notice;
  for (const char* system : {"filesystem", "directory", "denied", "MoveFile"}) {
    EXPECT_EQ(notice.find(system), std::string::npos) << notice;
  }
  EXPECT_EQ(queue_->status().stockPending + queue_->status().stockSent, 1);
  EXPECT_FALSE(queue_->busy());
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0], std::make_pair(std::string("locale"), notice));
  fs::remove(queueFile());
  queue_->addStock({stockRow("1", "2024-02-01", 100)});
  queue_->kick();
  settle();
  EXPECT_EQ(queue_->status().stockSent, 2);
}

TEST_F(PublishQueueTest, MessagesAreCutOnACharacterBoundary) {
  open();
  login();
  std::string detail;
  for (int i = 0; i < 200; ++i) detail += "😀";
  sim_.addFault(Fault{.path = PUBLISH, .status = 503, .message = detail});
  queue_->addStock({stockRow("1", "2024-01-01", 100)});
  queue_->kick();
  until([this] { return queue_->pendingRetry().has_value(); });
  const std::string message = queue_->status().message;
  EXPECT_GE(utf16Length(message), 299u);
  EXPECT_LE(utf16Length(message), 300u);
  EXPECT_EQ(toValidUtf8(message), message);
  EXPECT_EQ(file()["message"], message);
  EXPECT_EQ(notices_.back(), message);
  settle();
}

}  // namespace
}  // namespace tolvenar
