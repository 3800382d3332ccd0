/*
 * Checks the run policy of a route through tables: which failure texts deserve another attempt or
 * mean a lost login, and how an exception becomes an OutcomeKind, a reply status and a thrown
 * error again. The text rules, isRetryable and isSessionLost, are tested alone first, then
 * classifyFailure, which looks at an exception's class or code before its words. throwFailure is
 * tested as the way back from a kind to an exception. The tests share no state, so their order
 * does not matter.
 */
#include "routes/run-policy.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "report/inventory-busy.hpp"

namespace tolvenar {
namespace {

// Three attempts leave two waits between them, which are the two checked here: retryWait counts
// from zero, so the first wait is 1,000 ms and the second 2,000 ms. The wait for a busy lock is a
// separate, much longer constant.
TEST(RunPolicy, OneCalculationAtATimeAndThreeAttempts) {
  EXPECT_EQ(MAX_IN_FLIGHT, 1);
  EXPECT_EQ(MAX_ATTEMPTS, 3);
  EXPECT_EQ(RETRY_BUSY_MS.count(), 45000);
  EXPECT_EQ(retryWait(0).count(), 1000);
  EXPECT_EQ(retryWait(1).count(), 2000);
}

TEST(RunPolicy, RetryableFailures) {
  // Letter case must not matter, as "hiboutik http 503." and "TIMED OUT" show. Among the HTTP
  // rows, 429 and the 5xx statuses are worth another attempt while 400 and 404 are not, and "HTTP
  // 5" fails because one digit is no full status. A text that matches nothing is not retryable, so
  // an unknown error ends the attempts.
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
  // Accents and case must not matter: "expirée", "expiree" and "EXPIRED" all count. The order of
  // words does: "Connexion Hiboutik" is a lost login, "Hiboutik connexion" is not.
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

// A failure told with its kind keeps it whatever its words; only what arrives as text (Chrome's
// errors, a page's, a transport's) is read by its words.
TEST(RunPolicy, AFailureIsReadByItsKindAndOnlyTextByItsWords) {
  // A tab left on a page whose address holds login words, after "Hiboutik" later in the text.
  const std::string offStock =
      "Worker 1 : rubrique Synthèses > Stock introuvable après navigation. La page affichée est probablement "
      "Ventes "
      "(https://boutique.hiboutik.com/historique_connexions/). Aucune valorisation n'a démarré. Ouvre Stock "
      "dans le "
      "navigateur Hiboutik, clique sur Analyser et réessaie.";
  // Failures are held as exception_ptr so that one table can mix error classes, plain runtime
  // errors and even a thrown int.
  const struct {
    const char* name;
    std::exception_ptr failure;
    OutcomeKind kind;
  } cases[] = {
      {"an error of the store whose text reads as a lost login",
       std::make_exception_ptr(ValuationError(OutcomeKind::Failed, offStock)), OutcomeKind::Failed},
      {"a lost login in any words",
       std::make_exception_ptr(ValuationError(OutcomeKind::SessionLost, "Worker 2 : connexion demandée.")),
       OutcomeKind::SessionLost},
      {"worth another attempt in any words",
       std::make_exception_ptr(ValuationError(OutcomeKind::Retryable, "Calcul abandonné.")),
       OutcomeKind::Retryable},
      {"the lock", std::make_exception_ptr(InventoryBusyError()), OutcomeKind::Busy},
      {"a lost browser", std::make_exception_ptr(BrowserLostError("Onglet fermé.")),
       OutcomeKind::BrowserLost},
      {"the lock's code without its class",
       std::make_exception_ptr(UserError("x", 400, InventoryBusyError::CODE)), OutcomeKind::Busy},
      {"Chrome's words for a time-out",
       std::make_exception_ptr(std::runtime_error("Runtime.evaluate timed out")), OutcomeKind::Retryable},
      {"a page's words for the lock",
       std::make_exception_ptr(std::runtime_error("An inventory process is already running")),
       OutcomeKind::Busy},
      {"words of a lost login from outside", std::make_exception_ptr(UserError("Session expirée")),
       OutcomeKind::SessionLost},
      {"an untold error", std::make_exception_ptr(UserError("Champ Hiboutik absent : Magasin")),
       OutcomeKind::Failed},
      {"nothing at all", std::make_exception_ptr(42), OutcomeKind::Failed},
  };
  // Keeps the first row meaningful. The text has "connexion" followed further on by "Hiboutik",
  // the order isSessionLost accepts, so the expected Failed can come only from the kind carried by
  // the ValuationError. If the wording changed and this no longer held, that row would prove
  // nothing.
  EXPECT_TRUE(isSessionLost(offStock)) << "the words alone would stop the route";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FailureClass found = classifyFailure(c.failure);
    EXPECT_EQ(found.kind, c.kind);
    // The class carries the cleaned text of failureMessage, not the raw what(), so both functions
    // must agree on any failure, the thrown int included.
    EXPECT_EQ(found.message, failureMessage(c.failure));
  }
}

// Every kind's error reply: 400 as any failed request, the lock and a lost browser named by
// their codes; thrown again, a failure keeps its kind, its text and the class callers catch.
TEST(RunPolicy, EachKindHasItsReplyAndItsError) {
  const struct {
    OutcomeKind kind;
    int status;
    std::string code;
  } cases[] = {
      {OutcomeKind::Busy, 400, InventoryBusyError::CODE},
      {OutcomeKind::BrowserLost, 400, BrowserLostError::CODE},
      {OutcomeKind::SessionLost, 400, ""},
      {OutcomeKind::Retryable, 400, ""},
      {OutcomeKind::Failed, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(httpStatus(c.kind), c.status);
    // The exception is caught once whatever its class and kept, so that the blocks below can throw
    // the same object again and try different handlers on it.
    std::exception_ptr thrown;
    try {
      throwFailure(FailureClass{c.kind, "Texte pour l’utilisateur."});
    } catch (...) {
      thrown = std::current_exception();
    }
    try {
      std::rethrow_exception(thrown);
    } catch (const ValuationError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_STREQ(e.what(), "Texte pour l’utilisateur.");
    }
    EXPECT_EQ(isInventoryBusy(thrown), c.kind == OutcomeKind::Busy);
    // Checks the class and not just the kind: a handler for BrowserLostError must catch the lost
    // browser and none of the other four kinds.
    bool lost = false;
    try {
      std::rethrow_exception(thrown);
    } catch (const BrowserLostError&) {
      lost = true;
    } catch (...) {
    }
    EXPECT_EQ(lost, c.kind == OutcomeKind::BrowserLost);
  }
}

TEST(RunPolicy, FailureMessagesAreCleanedAndCut) {
  // A null pointer, a thrown value that is no std::exception and an empty what() share one
  // fallback text, so a caller gets something to show in each case.
  EXPECT_EQ(failureMessage(nullptr), "Erreur inconnue");
  EXPECT_EQ(failureMessage(std::make_exception_ptr(42)), "Erreur inconnue");
  EXPECT_EQ(failureMessage(std::make_exception_ptr(std::runtime_error(""))), "Erreur inconnue");
  // The line break and the tab each become a space, which keeps the message on one line.
  EXPECT_EQ(failureMessage(std::make_exception_ptr(std::runtime_error("ligne 1\nligne\t2"))),
            "ligne 1 ligne 2");
  // 500 characters are cut to 400. size() counts bytes, which equal characters here because the
  // text is plain ASCII.
  EXPECT_EQ(failureMessage(std::make_exception_ptr(std::runtime_error(std::string(500, 'x')))).size(), 400u);
  EXPECT_EQ(failureMessage(std::make_exception_ptr(InventoryBusyError())),
            InventoryBusyError::DEFAULT_MESSAGE);
}

// route.json is rewritten within a month only after five minutes, and only for a journal worth it.
TEST(RunPolicy, FullWriteDueAfterFiveMinutesOfAWeightyJournal) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Both conditions must hold, and both limits are inclusive. Exactly five minutes is enough, but
  // 4 min 59 s is not, even with a 16 MB journal. Against a route.json of 1,000,000 bytes, 62,500
  // bytes of journal are enough and 62,499 are not, even after thirty minutes.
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
