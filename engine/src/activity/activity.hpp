#pragma once

// "May this run now?" is answered here only: the endpoints' guards, the commands that wait for a
// route, a test or a sending, the tray's and the portal's busy flags and the PC's sleep all read
// the same counts, so that no two of them can disagree about what runs.

#include <functional>
#include <optional>
#include <string_view>

#include "activity/finished-work.hpp"
#include "activity/keep-awake.hpp"

namespace tolvenar {

enum class Origin { Local, Remote };

// Checks that refuse a command before its handler runs, in this order.
enum Guard : unsigned {
  NO_GUARD = 0,
  NOT_PREPARING_CATCHUP = 1,  // "Préparation du rattrapage en cours."
  NO_WORK = 2,                // no collection, valuation or test (commercial commands)
  NO_COLLECTION = 4,          // no commercial collection (valuation commands)
  // A remote command waits for no other: while one is processed the next is refused. Stop
  // requests go through, so that a route can always be stopped from the portal.
  ONE_REMOTE = 8,
};

// The commands that are refused while some work runs, each with its own French refusal.
enum class Command {
  Connect,        // the Hiboutik session
  Discover,       // the Stock analysis
  EditGroups,
  Test,           // a calibration test
  Start,          // a new route
  Resume,         // a stored route resumed or its errors retried
  Launch,         // any route handed to the runner
  Stop,           // refused when no route runs
  ImportHistory,  // the old routes offered to the publication queue
  CloudAccount,   // login and logout
  SyncFifo,
};

class Activity {
 public:
  // What the service's long-lived workers say of themselves.
  struct Probes {
    std::function<bool()> runnerBusy;          // the runner holds a route
    std::function<bool()> collectionActive;    // a commercial test, collection or FIFO synchronisation
    std::function<bool()> collectionBusy;      // the same, or the store links read or saved
    std::function<bool()> publicationSending;  // the publication queue sends
  };

  // Counts one piece of work for as long as it lives, however the work ends.
  class Hold {
   public:
    explicit Hold(int& count) : count_(&count) { ++*count_; }
    Hold(Hold&& other) noexcept : count_(other.count_) { other.count_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() { release(); }
    void release() {
      if (count_) --*count_;
      count_ = nullptr;
    }

   private:
    int* count_;
  };

  explicit Activity(Probes probes) : probes_(std::move(probes)) {}

  // Throws the command's refusal (UserError, 400) while work that blocks it runs.
  void admit(Command command) const;
  // Throws the first refusal among `guards` (ONE_REMOTE aside, which `remoteCommand` answers).
  void checkGuards(unsigned guards) const;

  [[nodiscard]] Hold test() { return Hold(tests_); }
  [[nodiscard]] Hold catchupPreparation() { return Hold(catchupPreparations_); }
  // Connect and discover replace the session's tab and form: nothing may start meanwhile.
  [[nodiscard]] Hold sessionOperation() { return Hold(sessionOperations_); }
  // None while another remote command is processed.
  [[nodiscard]] std::optional<Hold> remoteCommand();
  [[nodiscard]] Hold localCommand() { return Hold(localCommands_); }
  // Between a launch and the runner taking the route no other route may slip in.
  void launchStarted() { launching_ = true; }
  void launchTaken() { launching_ = false; }

  // The runner holds a route, or one is being handed to it.
  bool routeBusy() const;
  bool testing() const { return tests_ > 0; }
  bool preparingCatchup() const { return catchupPreparations_ > 0; }
  bool collectionActive() const { return probes_.collectionActive(); }
  bool publicationSending() const { return probes_.publicationSending(); }
  // A catch-up may not be analysed nor started meanwhile: a route, a test, a collection, or a
  // connect or discover replacing the tab and the form the analysis relies on.
  bool blocksCatchup() const;
  // Long work: route, collection, test, catch-up preparation (the portal's busy flag).
  bool workBusy() const;
  // The tray's: long work, publication sending, commands being processed.
  bool trayBusy() const;
  WorkInProgress workInProgress() const;

  // What ended last, beside what runs now: the tray reads both in one place.
  FinishedWorkRecord& finished() { return finished_; }
  const FinishedWorkRecord& finished() const { return finished_; }

 private:
  // The work running now, as the bits the refusal tables name.
  unsigned running() const;

  Probes probes_;
  bool launching_ = false;
  int tests_ = 0;
  int catchupPreparations_ = 0;
  int sessionOperations_ = 0;
  int remoteCommands_ = 0;
  int localCommands_ = 0;
  FinishedWorkRecord finished_;
};

}  // namespace tolvenar
