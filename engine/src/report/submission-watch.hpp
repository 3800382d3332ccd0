#pragma once

// The decision of one Stock form submission, apart from any browser: the query's coroutine
// feeds it what the tab's network and page showed since the click, and applies its answer.
// No amount is accepted unless it provably comes from this submission: its own successful
// answer, or a table the page showed after the click once that answer came back.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "report/parser.hpp"
#include "report/valuation-failure.hpp"

namespace tolvenar {

using std::chrono::milliseconds;

// What this submission's answer turned out to be, its body read.
enum class AnswerKind {
  Report,      // a report that the rules certified
  Lock,        // Hiboutik's lock, in the raw body or in a text value of its JSON
  LoginPage,   // a login page instead of a report
  Other,       // anything else (a page script's data, a job started): not a report by itself
  Unreadable,  // the body could not be read
};

struct SubmissionAnswer {
  int status = 0;
  AnswerKind kind = AnswerKind::Other;
  std::optional<parser::ValuationResult> report;  // with Report
  std::string detail;                             // why no report, for the final message
  OutcomeKind detailKind = OutcomeKind::Failed;   // what that detail means, should it be the last
};

// One reading of the tab after the click, against the mark set before it.
struct PageReading {
  bool lock = false;       // a lock phrase among the texts shown since the click
  bool loginPage = false;  // a password field and no report
  std::optional<parser::ValuationResult> report;
  bool tableMarked = false;    // the report's table is the one shown before the click, untouched
  bool controlsMatch = false;  // the form still holds this request's values
  std::string failure;         // why no report could be read
  OutcomeKind failureKind = OutcomeKind::Failed;
};

enum class Verdict {
  Wait,
  Accept,       // `valuation` and `source`
  Busy,         // another inventory calculation runs: wait and retry
  SessionLost,  // the Hiboutik login is gone: `message`
  BrowserLost,  // Chrome, the tab or its renderer is gone: `message`
  Fail,         // `message`, and what it means: `failure`
};

struct Decision {
  Verdict verdict = Verdict::Wait;
  parser::ValuationResult valuation;
  std::string source;
  std::string message;
  // With Fail: an HTTP error is worth another attempt; at the deadline, the last failure seen
  // on the way decides (a lost login stops the route), else it is an error of the store.
  OutcomeKind failure = OutcomeKind::Failed;
};

// The failure that a verdict ending without a report stands for, as the runner acts on it.
FailureClass failureOf(const Decision& decision);

class SubmissionWatch {
 public:
  // `previous`: the report on screen before the click, if one parsed. `limit`: the waiting limit.
  SubmissionWatch(std::optional<parser::ValuationResult> previous, milliseconds limit);

  // Times are counted from the click.
  void submissionSeen(const std::string& requestId);  // a request carrying this form's values
  bool isSubmission(const std::string& requestId) const { return submissions_.count(requestId) > 0; }
  void answered(const std::string& requestId, SubmissionAnswer answer);
  void finished(const std::string& requestId);
  void failed(const std::string& requestId);
  void navigated();
  void dialog(std::string_view message);
  void browserLost(std::string message);

  // Whether the next round should read the page, and whether with its tables.
  bool pageReadDue(milliseconds elapsed) const;
  bool reportReadDue(milliseconds elapsed) const;
  void page(const PageReading& reading, milliseconds elapsed);

  // The first end reached stays the answer; without one, the waiting limit decides.
  Decision decide(milliseconds elapsed) const;

 private:
  struct Submission {
    bool settled = false;
    bool completed = false;  // a 2xx answer that is neither a lock nor a login page
  };
  bool settled() const;
  bool completed() const;
  void note(std::string text, OutcomeKind kind);
  void end(Verdict verdict, std::string message = {}, OutcomeKind failure = OutcomeKind::Failed);
  std::string deadlineMessage(milliseconds elapsed) const;

  std::optional<parser::ValuationResult> previous_;
  milliseconds limit_;
  std::map<std::string, Submission> submissions_;
  bool navigated_ = false;
  bool changedEver_ = false;
  std::string noted_;
  OutcomeKind notedKind_ = OutcomeKind::Failed;
  struct Key {
    long long cents;
    int products;
    bool marked;
    bool operator==(const Key&) const = default;
  };
  std::optional<Key> stableKey_;
  milliseconds stableSince_{0};
  std::optional<Decision> final_;
};

}  // namespace tolvenar
