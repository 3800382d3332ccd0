/*
 * Replays scripted browser events against a SubmissionWatch and checks what it decides at a chosen
 * time after the click. Small factories wrap the calls to the watch in Event closures; a Case
 * lists them in order, and replay feeds them to a fresh watch before a single call to decide. The
 * tests cover acceptance, waiting, early ends and the deadline, then how failureOf turns a
 * decision into the kind and message the runner gets. Time is passed in as milliseconds, so
 * nothing sleeps and limits can be checked to the millisecond.
 */
#include "report/submission-watch.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <functional>
#include <vector>

#include "report/inventory-busy.hpp"
#include "routes/run-policy.hpp"

namespace tolvenar {
namespace {

using std::chrono::milliseconds;
using Event = std::function<void(SubmissionWatch&)>;

// Amounts are written in euros and held in cents. llround keeps a product that lands just under a
// whole cent from being cut to the cent below; 1234.5 becomes 123450.
parser::ValuationResult report(double amount, int products = 3) {
  parser::ValuationResult r;
  r.amountCents = std::llround(amount * 100);
  r.products = products;
  r.verification = "total verifie";
  return r;
}

// The result known before the click. A table showing 1234.5 again cannot be told from the old one
// by its amount, so those cases rest on the mark, the answer or a navigation; 55 and 77 are plain
// changes.
const parser::ValuationResult PREVIOUS = report(1234.5);
const milliseconds LIMIT{90000};

// The closure copies the pointer and not the text, so the id must outlive the event. The string
// literals used below do.
Event seen(const char* id) {
  return [=](SubmissionWatch& w) { w.submissionSeen(id); };
}
Event answer(const char* id, int status, AnswerKind kind, std::optional<parser::ValuationResult> r = std::nullopt,
             std::string detail = {}) {
  return [=](SubmissionWatch& w) {
    // answered gives the status and content, finished closes the request. A case that needs a
    // request still in flight adds a second id with seen() alone.
    w.answered(id, SubmissionAnswer{status, kind, r, detail});
    w.finished(id);
  };
}
Event failed(const char* id) {
  return [=](SubmissionWatch& w) { w.failed(id); };
}
Event navigated() {
  return [](SubmissionWatch& w) { w.navigated(); };
}
Event dialog(const char* message) {
  return [=](SubmissionWatch& w) { w.dialog(message); };
}
Event lost(const char* message) {
  return [=](SubmissionWatch& w) { w.browserLost(message); };
}
// A reading of the page at `at` ms after the click.
Event page(int at, PageReading reading) {
  // The reading is copied into the closure, and `at` is on the same scale as Case::decidedAt, so a
  // case's last reading must not be later than its decision.
  return [=](SubmissionWatch& w) { w.page(reading, milliseconds(at)); };
}
// marked = true stands for the table that was already on screen at the click, false for one drawn
// since. controlsMatch = false means the form no longer holds the request that was submitted.
PageReading shown(double amount, bool marked, bool controlsMatch = true) {
  PageReading r;
  r.report = report(amount);
  r.tableMarked = marked;
  r.controlsMatch = controlsMatch;
  return r;
}
PageReading lockShown() {
  PageReading r;
  r.lock = true;
  return r;
}
// Sets the failure text but leaves failureKind at its default; a deadline reached after this
// reading is still expected to be of kind SessionLost.
PageReading loginShown() {
  PageReading r;
  r.loginPage = true;
  r.failure = SESSION_EXPIRED;
  return r;
}

// One scripted run and its expected decision. Messages are compared only over the length of
// sourceOrMessage, so leaving it empty accepts any message. The amount is in euros, as in
// report().
struct Case {
  const char* name;
  std::vector<Event> events;
  int decidedAt;  // ms after the click
  Verdict verdict;
  std::string sourceOrMessage = {};  // the source of an acceptance, else the start of the message
  double amount = 0;
};

// The case's events fed in order, then the decision at its time.
Decision replay(const Case& c) {
  // A new watch for each case, since the events change its state. decide is called once, after the
  // last event, so an end reached halfway has to be remembered by the watch.
  SubmissionWatch watch(PREVIOUS, LIMIT);
  for (const auto& event : c.events) event(watch);
  return watch.decide(milliseconds(c.decidedAt));
}

TEST(SubmissionWatch, AcceptsOnlyAReportThatComesFromThisSubmission) {
  // An answer that holds the report is enough by itself at 400 ms. Without one, the same new table
  // has to be read twice, here at 1900 and 3200 ms, and the source names what ties it to the
  // click: the answer, a navigation, or, with neither, an amount other than PREVIOUS (55 against
  // 1234.5).
  const Case cases[] = {
      {"this form's answer holds the report",
       {seen("a"), answer("a", 200, AnswerKind::Report, report(88))}, 400, Verdict::Accept, "reponse reseau formulaire", 88},
      {"answered, then a new table shown and stable",
       {seen("a"), answer("a", 200, AnswerKind::Other), page(1900, shown(77, false)), page(3200, shown(77, false))},
       3200, Verdict::Accept, "page apres soumission", 77},
      {"two stores with equal amounts: a new table after the answer is this one's",
       {seen("a"), answer("a", 200, AnswerKind::Other), page(1900, shown(1234.5, false)), page(3200, shown(1234.5, false))},
       3200, Verdict::Accept, "page apres soumission", 1234.5},
      {"after a navigation, the new page's table",
       {navigated(), page(1900, shown(1234.5, false)), page(3200, shown(1234.5, false))},
       3200, Verdict::Accept, "page apres navigation", 1234.5},
      {"no submission seen, a new table with another amount",
       {page(1900, shown(55, false)), page(3200, shown(55, false))}, 3200, Verdict::Accept, "page modifiee", 55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = replay(c);
    // ASSERT leaves the whole test at the first wrong verdict, as source and amount mean nothing
    // then; the trace above names the case.
    ASSERT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.source, c.sourceOrMessage);
    EXPECT_EQ(d.valuation.amountCents, std::llround(c.amount * 100));
  }
}

// The decision falls at 3200 ms, far below LIMIT, so Wait here is never a deadline in disguise.
// The two cases at 77 differ from the accepted one above by a single fact: the controls no longer
// match, or a second submission "b" has not been answered.
TEST(SubmissionWatch, NeverAcceptsTheTableLeftOnScreen) {
  // Each ends waiting: the table read is the one shown before the click, or nothing proves
  // that a new one belongs to this submission.
  const Case cases[] = {
      {"login page answered by the page's own request: table untouched",
       {seen("a"), page(1900, shown(1234.5, true)), page(3200, shown(1234.5, true))}, 3200, Verdict::Wait},
      {"an answer that only starts the job, old table untouched",
       {seen("a"), answer("a", 200, AnswerKind::Other, {}, "Tableau de valorisation introuvable"),
        page(1900, shown(1234.5, true)), page(3200, shown(1234.5, true))},
       3200, Verdict::Wait},
      {"an unreadable answer is no completion",
       {seen("a"), answer("a", 200, AnswerKind::Unreadable, {}, "No resource"), page(1900, shown(1234.5, false)),
        page(3200, shown(1234.5, false))},
       3200, Verdict::Wait},
      {"a redirect answer is no completion",
       {seen("a"), answer("a", 302, AnswerKind::Other), page(1900, shown(1234.5, false)), page(3200, shown(1234.5, false))},
       3200, Verdict::Wait},
      {"a new table read once is not stable yet",
       {seen("a"), answer("a", 200, AnswerKind::Other), page(1900, shown(1234.5, true)), page(3200, shown(1234.5, false))},
       3200, Verdict::Wait},
      {"the form no longer holds this request",
       {seen("a"), answer("a", 200, AnswerKind::Other), page(1900, shown(77, false, false)), page(3200, shown(77, false, false))},
       3200, Verdict::Wait},
      {"a submission still in flight",
       {seen("a"), seen("b"), answer("a", 200, AnswerKind::Other), page(1900, shown(77, false)), page(3200, shown(77, false))},
       3200, Verdict::Wait},
      {"a failed request proves nothing",
       {seen("a"), failed("a"), page(1900, shown(1234.5, false)), page(3200, shown(1234.5, false))}, 3200, Verdict::Wait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replay(c).verdict, c.verdict);
  }
}

TEST(SubmissionWatch, EndsEarlyOnLockLostLoginErrorsAndALostBrowser) {
  // The lock outranks the HTTP status, so a 500 that carries it is Busy and not Fail. A dialog
  // ends the wait only when its text tells of the lock. Once an end is reached, later events do
  // not replace it: a lock followed by a lost browser stays Busy.
  const Case cases[] = {
      {"lock in the answer", {seen("a"), answer("a", 200, AnswerKind::Lock)}, 400, Verdict::Busy},
      {"lock in an answer of status 500", {seen("a"), answer("a", 500, AnswerKind::Lock)}, 400, Verdict::Busy},
      {"lock in a dialog", {seen("a"), dialog("Une valorisation est déjà en cours")}, 400, Verdict::Busy},
      {"lock shown since the click", {seen("a"), page(2600, lockShown())}, 2600, Verdict::Busy},
      {"login page in this submission's answer", {seen("a"), answer("a", 200, AnswerKind::LoginPage)}, 400,
       Verdict::SessionLost, SESSION_EXPIRED},
      {"login page after the tab navigated", {navigated(), page(2000, loginShown())}, 2000, Verdict::SessionLost,
       SESSION_EXPIRED},
      {"HTTP 404", {seen("a"), answer("a", 404, AnswerKind::Other)}, 400, Verdict::Fail, "Hiboutik HTTP 404 : "},
      {"HTTP 500", {seen("a"), answer("a", 500, AnswerKind::Other)}, 400, Verdict::Fail, "Hiboutik HTTP 500 : "},
      {"Chrome gone", {seen("a"), lost("Google Chrome s’est fermé")}, 400, Verdict::BrowserLost, "Google Chrome s’est fermé"},
      {"an ordinary dialog", {seen("a"), dialog("Voulez-vous quitter ?")}, 400, Verdict::Wait},
      {"the first end stays", {seen("a"), answer("a", 200, AnswerKind::Lock), lost("Chrome")}, 400, Verdict::Busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = replay(c);
    EXPECT_EQ(d.verdict, c.verdict);
    // substr from 0 never throws, even on a shorter message, so a missing text shows up as a plain
    // mismatch.
    EXPECT_EQ(d.message.substr(0, c.sourceOrMessage.size()), c.sourceOrMessage);
  }
}

TEST(SubmissionWatch, HttpErrorsAreRetriedByTheRunner) {
  for (const int status : {400, 404, 429, 500, 503}) {
    SubmissionWatch watch(PREVIOUS, LIMIT);
    watch.submissionSeen("a");
    // finished is left out: the error status alone must end the wait. isRetryable works on the
    // message text, so rewording that message can change what is retried.
    watch.answered("a", SubmissionAnswer{status, AnswerKind::Other, std::nullopt, {}});
    EXPECT_TRUE(isRetryable(watch.decide(milliseconds(400)).message)) << status;
  }
}

TEST(SubmissionWatch, DeadlineSaysWhatWasSeenAndTheLastFailure) {
  SubmissionWatch watch(PREVIOUS, LIMIT);
  watch.submissionSeen("a");
  // No navigation was reported, so this login page does not end the wait as it does after
  // navigated(). It is only kept as the last failure, to be quoted at the deadline.
  watch.page(loginShown(), milliseconds(3000));
  EXPECT_EQ(watch.decide(milliseconds(89999)).verdict, Verdict::Wait);

  // The limit is inclusive: 89999 ms still waits, 90000 ms fails. The 90 s appear as "2 min" in
  // the text.
  const Decision d = watch.decide(milliseconds(90000));
  EXPECT_EQ(d.verdict, Verdict::Fail);
  EXPECT_EQ(d.message,
            "Hiboutik n'a pas fini le calcul en 2 min (rapport FIFO/non-FIFO non confirmé). Soumissions détectées : 1; "
            "navigation : non; rapport changé : non. L'application refuse un montant potentiellement ancien. Détail : "
            "Session Hiboutik expiree : reconnecte-toi.");
  // The runner reads the lost login in that detail.
  EXPECT_TRUE(isSessionLost(d.message));
}

// The kind each end carries to the runner; at the deadline, the last failure seen decides.
TEST(SubmissionWatch, EachEndCarriesTheKindTheRunnerActsOn) {
  // A page reading that itself failed, with an explicit kind. It shows that the kind of the last
  // failure, and not only its text, reaches the deadline decision.
  PageReading unreadable;
  unreadable.failure = "Runtime.evaluate timed out";
  unreadable.failureKind = OutcomeKind::Retryable;
  // At the deadline the verdict is Fail in all these cases, and only the kind tells them apart.
  // With nothing seen, or only a redirect, it is Failed; a login page at 3000 ms gives
  // SessionLost, but an unreadable page at 6000 ms after it turns that into Retryable.
  const struct {
    Case c;
    OutcomeKind kind;
  } cases[] = {
      {{"lock",
        {seen("a"), answer("a", 200, AnswerKind::Lock)},
        400,
        Verdict::Busy,
        InventoryBusyError::DEFAULT_MESSAGE},
       OutcomeKind::Busy},
      {{"login page in the answer",
        {seen("a"), answer("a", 200, AnswerKind::LoginPage)},
        400,
        Verdict::SessionLost,
        SESSION_EXPIRED},
       OutcomeKind::SessionLost},
      {{"HTTP 404",
        {seen("a"), answer("a", 404, AnswerKind::Other)},
        400,
        Verdict::Fail,
        "Hiboutik HTTP 404 : "},
       OutcomeKind::Retryable},
      {{"Chrome gone",
        {seen("a"), lost("Google Chrome s’est fermé")},
        400,
        Verdict::BrowserLost,
        "Google Chrome"},
       OutcomeKind::BrowserLost},
      {{"deadline, nothing seen", {seen("a")}, 90000, Verdict::Fail, "Hiboutik n'a pas fini"},
       OutcomeKind::Failed},
      {{"deadline after a login page",
        {seen("a"), page(3000, loginShown())},
        90000,
        Verdict::Fail,
        "Hiboutik n'a pas fini"},
       OutcomeKind::SessionLost},
      {{"deadline after a redirect",
        {seen("a"), answer("a", 302, AnswerKind::Other)},
        90000,
        Verdict::Fail,
        "Hiboutik n'a pas fini"},
       OutcomeKind::Failed},
      {{"deadline after a reading Chrome could not finish",
        {seen("a"), page(3000, unreadable)},
        90000,
        Verdict::Fail,
        "Hiboutik n'a pas fini"},
       OutcomeKind::Retryable},
      {{"deadline, a login page then a later failure",
        {seen("a"), page(3000, loginShown()), page(6000, unreadable)},
        90000,
        Verdict::Fail,
        "Hiboutik n'a pas fini"},
       OutcomeKind::Retryable},
  };
  for (const auto& [c, kind] : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = replay(c);
    ASSERT_EQ(d.verdict, c.verdict);
    const FailureClass failure = failureOf(d);
    EXPECT_EQ(failure.kind, kind);
    EXPECT_EQ(failure.message.substr(0, c.sourceOrMessage.size()), c.sourceOrMessage);
    // For a lock, only the start of the message is fixed, by DEFAULT_MESSAGE. For the other
    // verdicts failureOf must pass the decision's message on unchanged.
    if (c.verdict != Verdict::Busy) {
      EXPECT_EQ(failure.message, d.message);
    }
  }
}

TEST(SubmissionWatch, ReadsThePageForTheLockEarlyAndForTheReportOnceSettled) {
  SubmissionWatch watch(PREVIOUS, LIMIT);
  watch.submissionSeen("a");
  // While the submission is unanswered, the page is read from 2500 ms on, for the lock only: even
  // at 5000 ms the report is not due.
  EXPECT_FALSE(watch.pageReadDue(milliseconds(2499)));
  EXPECT_TRUE(watch.pageReadDue(milliseconds(2500)));
  EXPECT_FALSE(watch.reportReadDue(milliseconds(5000)));
  watch.answered("a", SubmissionAnswer{200, AnswerKind::Other, std::nullopt, {}});
  watch.finished("a");
  // Once the request is answered and finished, a page read is due at once, but the report only
  // from 1800 ms. The times asked for go back from 5000 to 100, so the result must depend on the
  // time passed in and not on an earlier call.
  EXPECT_TRUE(watch.pageReadDue(milliseconds(100)));
  EXPECT_FALSE(watch.reportReadDue(milliseconds(1799)));
  EXPECT_TRUE(watch.reportReadDue(milliseconds(1800)));
}

}  // namespace
}  // namespace tolvenar
