/*
 * Decides whether a submitted form has produced its report, failed, or must still be waited for.
 * Network events, dialogs and page readings feed one shared state: the requests by id, the last
 * noted problem and a final decision that, once set, is not replaced. A network report is accepted
 * at once, while one read from the page must first stay the same for a while and pass
 * canAcceptReport. The caller polls decide with the time elapsed, and failureOf turns the decision
 * into an outcome.
 */
#include "report/submission-watch.hpp"

#include <cmath>

#include "report/inventory-busy.hpp"
#include "report/report-freshness.hpp"

namespace tolvenar {

namespace {

// From this age the page is read even with a request still in flight, so a lock shown there can
// end the wait early.
constexpr milliseconds LOCK_READ_AFTER{2500};

}  // namespace

SubmissionWatch::SubmissionWatch(std::optional<parser::ValuationResult> previous, milliseconds limit)
    : previous_(std::move(previous)), limit_(limit) {}

// An id seen again keeps its flags, since try_emplace leaves an existing entry alone.
void SubmissionWatch::submissionSeen(const std::string& requestId) { submissions_.try_emplace(requestId); }

void SubmissionWatch::answered(const std::string& requestId, SubmissionAnswer answer) {
  const auto it = submissions_.find(requestId);
  // Answers to requests not registered through submissionSeen are ignored, as is anything after
  // the final decision.
  if (it == submissions_.end() || final_) return;
  // The lock first: Hiboutik sends it with any status.
  if (answer.kind == AnswerKind::Lock) return end(Verdict::Busy);
  if (answer.status >= 400) {
    return end(Verdict::Fail,
               "Hiboutik HTTP " + std::to_string(answer.status) +
                   " : aucun rapport verifiable pour cette soumission.",
               OutcomeKind::Retryable);
  }
  // A redirect such as 302 ends nothing: it is noted for the deadline message and the wait goes
  // on.
  if (answer.status < 200 || answer.status > 299) {
    return note("Hiboutik HTTP " + std::to_string(answer.status) + ".", OutcomeKind::Failed);
  }
  switch (answer.kind) {
    case AnswerKind::LoginPage:
      return end(Verdict::SessionLost, SESSION_EXPIRED);
    case AnswerKind::Report:
      if (answer.report) {
        final_ = Decision{Verdict::Accept, *answer.report, "reponse reseau formulaire", {}};
        return;
      }
      break;
    case AnswerKind::Other:
      // Lets canAcceptReport take an unchanged amount from the page; an unreadable answer does not
      // set it.
      it->second.completed = true;
      break;
    case AnswerKind::Unreadable:
    case AnswerKind::Lock:
      break;
  }
  if (!answer.detail.empty()) note(answer.detail, answer.detailKind);
}

void SubmissionWatch::finished(const std::string& requestId) {
  if (const auto it = submissions_.find(requestId); it != submissions_.end()) it->second.settled = true;
}

// A failed request stops blocking page reports, but does not count as completed.
void SubmissionWatch::failed(const std::string& requestId) { finished(requestId); }

void SubmissionWatch::navigated() { navigated_ = true; }

void SubmissionWatch::dialog(std::string_view message) {
  if (isInventoryBusy(message)) end(Verdict::Busy);
}

void SubmissionWatch::browserLost(std::string message) { end(Verdict::BrowserLost, std::move(message)); }

// True as well when no request was seen, so a page that changes without one can still be judged.
bool SubmissionWatch::settled() const {
  for (const auto& [id, submission] : submissions_) {
    if (!submission.settled) return false;
  }
  return true;
}

bool SubmissionWatch::completed() const {
  for (const auto& [id, submission] : submissions_) {
    if (submission.completed) return true;
  }
  return false;
}

bool SubmissionWatch::pageReadDue(milliseconds elapsed) const { return settled() || elapsed >= LOCK_READ_AFTER; }

bool SubmissionWatch::reportReadDue(milliseconds elapsed) const { return settled() && elapsed >= MIN_ELAPSED_MS; }

void SubmissionWatch::page(const PageReading& reading, milliseconds elapsed) {
  if (final_) return;
  // Only text shown since the click is read for the lock: one left by an earlier attempt
  // is not this submission's.
  if (reading.lock) return end(Verdict::Busy);
  // A login page says more than the failure its reading gave.
  if (!reading.failure.empty()) note(reading.failure, reading.failureKind);
  // Noted after the reading's failure because note keeps only the latest text.
  if (reading.loginPage) {
    // After a navigation the page is this submission's answer.
    if (navigated_) return end(Verdict::SessionLost, SESSION_EXPIRED);
    note(SESSION_EXPIRED, OutcomeKind::SessionLost);
  }
  if (!reading.report || !reportReadDue(elapsed)) {
    // A reading without a usable report breaks the run, so stability is counted afresh from the
    // next one.
    stableKey_.reset();
    return;
  }
  const parser::ValuationResult& shown = *reading.report;
  const bool changed = !previous_ || previous_->products != shown.products ||
                       previous_->amountCents != shown.amountCents;
  changedEver_ = changedEver_ || changed;
  // The mark is part of the key: a new table with the same amount and count starts its own stable
  // period.
  const Key key{shown.amountCents, shown.products, reading.tableMarked};
  if (!stableKey_ || !(*stableKey_ == key)) {
    stableKey_ = key;
    // First seen at 2000 ms, the same key gives 600 ms of stability at 2600, too little, and 1200
    // at 3200, just enough.
    stableSince_ = elapsed;
    return;
  }
  FreshnessFacts facts;
  facts.changed = changed;
  facts.completedSubmission = completed();
  facts.navigated = navigated_;
  facts.controlsMatch = reading.controlsMatch;
  facts.pending = !settled();
  facts.stableFor = elapsed - stableSince_;
  facts.elapsed = elapsed;
  // The table on screen before the click, untouched, is never this submission's report,
  // whatever its amount and whatever came back.
  if (reading.tableMarked || !canAcceptReport(facts)) return;
  std::string source = "page modifiee";
  if (facts.completedSubmission) {
    source = "page apres soumission";
  } else if (navigated_) {
    source = "page apres navigation";
  }
  final_ = Decision{Verdict::Accept, shown, std::move(source), {}};
}

// A decision already reached wins over the deadline, even when polled after the limit.
Decision SubmissionWatch::decide(milliseconds elapsed) const {
  if (final_) return *final_;
  if (elapsed >= limit_) {
    Decision deadline;
    deadline.verdict = Verdict::Fail;
    deadline.message = deadlineMessage(elapsed);
    // The last noted problem sets the failure kind; without one, Decision's default stays.
    if (!noted_.empty()) deadline.failure = notedKind_;
    return deadline;
  }
  return Decision{};
}

// Wait gives Ok just as Accept does, so Ok alone does not mean that a report was obtained.
FailureClass failureOf(const Decision& decision) {
  switch (decision.verdict) {
    case Verdict::Busy:
      return FailureClass{OutcomeKind::Busy, InventoryBusyError::DEFAULT_MESSAGE};
    case Verdict::SessionLost:
      return FailureClass{OutcomeKind::SessionLost, decision.message};
    case Verdict::BrowserLost:
      return FailureClass{OutcomeKind::BrowserLost, decision.message};
    case Verdict::Fail:
      return FailureClass{decision.failure, decision.message};
    case Verdict::Wait:
    case Verdict::Accept:
      break;
  }
  return FailureClass{OutcomeKind::Ok, {}};
}

void SubmissionWatch::note(std::string text, OutcomeKind kind) {
  noted_ = std::move(text);
  notedKind_ = kind;
}

// The first decision stands: a lost browser reported after a lock still leaves Busy.
void SubmissionWatch::end(Verdict verdict, std::string message, OutcomeKind failure) {
  if (final_) return;
  Decision decision;
  decision.verdict = verdict;
  decision.message = std::move(message);
  decision.failure = failure;
  final_ = std::move(decision);
}

std::string SubmissionWatch::deadlineMessage(milliseconds elapsed) const {
  // Rounded to the nearest minute, halves up: 80 s reads as 1 and 90 s as 2.
  const long long minutes = std::llround(static_cast<double>(elapsed.count()) / 60000.0);
  std::string message = "Hiboutik n'a pas fini le calcul en " + std::to_string(minutes) +
                        " min (rapport FIFO/non-FIFO non confirmé). Soumissions détectées : " +
                        std::to_string(submissions_.size()) + "; navigation : " + (navigated_ ? "oui" : "non") +
                        "; rapport changé : " + (changedEver_ ? "oui" : "non") +
                        ". L'application refuse un montant potentiellement ancien.";
  if (!noted_.empty()) message += " Détail : " + noted_;
  return message;
}

}  // namespace tolvenar
