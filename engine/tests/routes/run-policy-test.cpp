/*
 * Checks the run policy as tables of inputs and expected answers: which failure texts earn another
 * attempt, which mean the session is gone, how an exception becomes one short line, and when a
 * full write is due. The functions are called directly with no fixture, so no state passes from
 * one case to the next.
 */
#include "routes/run-policy.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "report/inventory-busy.hpp"

namespace tolvenar {
namespace {

TEST(RunPolicy, OneCalculationAtATimeAndThreeAttempts) {
  EXPECT_EQ(MAX_IN_FLIGHT, 1);
  EXPECT_EQ(MAX_ATTEMPTS, 3);
  EXPECT_EQ(RETRY_BUSY_MS.count(), 45000);
  // Three attempts leave two gaps between them, so these are the two ordinary waits: 1 s after
  // index 0, then 2 s after index 1.
  EXPECT_EQ(retryWait(0).count(), 1000);
  EXPECT_EQ(retryWait(1).count(), 2000);
}

TEST(RunPolicy, RetryableFailures) {
  // Matching ignores case, as "hiboutik http 503." and "TIMED OUT" show. Status 429 and the 5xx
  // codes are retried, other 4xx codes are not, and an unknown text counts as final.
  const struct {
    const char* message;
    bool retryable;
  } cases[] = {
      {"Hiboutik HTTP 429.", true},
      {"Hiboutik HTTP 500.", true},
      {"hiboutik http 503.", true},
      {"Hiboutik HTTP 404.", false},
      {"Hiboutik HTTP 400.", false},
      {"HTTP 5", false},
      {"Navigation timeout of 30000 ms exceeded", true},
      {"Request TIMED OUT", true},
      {"time out", true},
      {"timedout", true},
      {"time  out", false},  // one white-space character at most
      {"Network error", true},
      {"Failed to fetch", true},
      {"The operation was aborted", true},
      {"Tableau de valorisation introuvable dans la page.", true},
      {"Aucun rapport verifiable.", true},
      {"Execution context was destroyed, most likely because of a navigation.", true},
      {"net::ERR_CONNECTION_REFUSED", true},
      {"read ECONNRESET", true},
      {"socket hang up", true},
      {"Le total du rapport (100,00) diffère de la somme des lignes (90,00).", false},
      {"Champ Hiboutik absent : Magasin", false},
      {"Erreur inconnue", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRetryable(c.message), c.retryable) << c.message;
}

TEST(RunPolicy, LostSessionWords) {
  // Both "expirée" and "expiree" must match, and word order counts: "Connexion Hiboutik requise."
  // is a lost session while "Hiboutik connexion" is not.
  const struct {
    const char* message;
    bool lost;
  } cases[] = {
      {"Session expirée", true},
      {"Session Hiboutik expiree : reconnecte-toi.", true},
      {"SESSION has EXPIRED", true},
      {"Reconnecte-toi à Hiboutik.", true},
      {"Connexion Hiboutik requise.", true},
      {"Page Stock ou session Hiboutik perdue.", true},
      {"expiration de la session", false},  // "expir" must come after "session"
      {"Hiboutik connexion", false},
      {"Hiboutik HTTP 500.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSessionLost(c.message), c.lost) << c.message;
}

TEST(RunPolicy, FailureMessagesAreCleanedAndCut) {
  // A null pointer, a thrown value that is no std::exception and an empty text all end in the same
  // fallback.
  EXPECT_EQ(failureMessage(nullptr), "Erreur inconnue");
  EXPECT_EQ(failureMessage(std::make_exception_ptr(42)), "Erreur inconnue");
  EXPECT_EQ(failureMessage(std::make_exception_ptr(std::runtime_error(""))), "Erreur inconnue");
  EXPECT_EQ(failureMessage(std::make_exception_ptr(std::runtime_error("ligne 1\nligne\t2"))),
            "ligne 1 ligne 2");
  EXPECT_EQ(failureMessage(std::make_exception_ptr(std::runtime_error(std::string(500, 'x')))).size(), 400u);
  EXPECT_EQ(failureMessage(std::make_exception_ptr(InventoryBusyError())),
            InventoryBusyError::DEFAULT_MESSAGE);
}

// route.json is rewritten within a month only after five minutes, and only for a journal worth it.
TEST(RunPolicy, FullWriteDueAfterFiveMinutesOfAWeightyJournal) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Both limits are inclusive: exactly five minutes passes, and so does a journal of exactly
  // 1,000,000 / 16 = 62,500 bytes. Meeting one limit alone is not enough.
  const struct {
    std::chrono::steady_clock::duration since;
    std::size_t journal;
    bool due;
  } cases[] = {
      {minutes(5), 1'000'000, true},
      {minutes(4) + seconds(59), 16'000'000, false},
      {minutes(30), 62'499, false},  // route.json of 1 MB: a sixteenth is 62,500 bytes
      {minutes(30), 62'500, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fullWriteDue(c.since, c.journal, 1'000'000), c.due)
        << std::chrono::duration_cast<seconds>(c.since).count() << " s, " << c.journal << " bytes";
  }
}

}  // namespace
}  // namespace tolvenar
