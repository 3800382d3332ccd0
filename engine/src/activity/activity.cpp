/*
 * Decides whether a command may begin while other work is running, and answers the different
 * questions of what counts as busy. running() gathers the current state into one mask of bits,
 * which admit() and checkGuards() compare with constant tables, throwing a UserError with the text
 * of the first row that matches. Passing either check reserves nothing, so its answer holds only
 * for the moment of the call.
 */
#include "activity/activity.hpp"

#include <array>

#include "util/errors.hpp"

namespace tolvenar {

namespace {

// What runs, as bits, so that each decision below is one line of a table.
enum Work : unsigned {
  // Each value is a distinct power of two, so that a row can join several with | and one & tests
  // them all.
  ROUTE = 1,
  TEST = 2,
  SESSION = 4,
  CATCHUP = 8,
  COLLECTION = 16,
  COLLECTION_BUSY = 32,
  PUBLICATION = 64,
};

struct Refusal {
  Command command;
  unsigned blockers;
  std::string_view text;
};

// A command without a row here is never refused by the table. Start during a session operation
// alone: now is 4, its blockers are 1 | 2 | 4 = 7, and 4 & 7 is not zero, so it is refused.
constexpr std::array REFUSALS{
    Refusal{Command::Connect, ROUTE, "Une valorisation est en cours."},
    Refusal{Command::Discover, ROUTE | TEST, "Une valorisation ou un test est en cours."},
    Refusal{Command::EditGroups, ROUTE, "Modifie tes groupes une fois la route terminée."},
    Refusal{Command::Test, ROUTE | TEST | SESSION, "Une valorisation ou un test est en cours."},
    Refusal{Command::Start, ROUTE | TEST | SESSION, "Un traitement est déjà actif."},
    Refusal{Command::Resume, ROUTE | TEST | SESSION, "Une route est déjà en cours."},
    Refusal{Command::Launch, ROUTE | TEST, "Une valorisation ou un test est déjà en cours."},
    Refusal{Command::ImportHistory, ROUTE | COLLECTION | CATCHUP,
            "Attends la fin du traitement avant d’importer les anciennes routes."},
    Refusal{Command::CloudAccount, PUBLICATION, "Envoi en cours."},
    Refusal{Command::SyncFifo, PUBLICATION, "Envoi automatique en cours."},
};

struct GuardRefusal {
  Guard guard;
  unsigned blockers;
  std::string_view text;
};

// Order matters: when several requested guards fail at once, the earliest row gives the text.
constexpr std::array GUARD_REFUSALS{
    GuardRefusal{NOT_PREPARING_CATCHUP, CATCHUP, "Préparation du rattrapage en cours."},
    GuardRefusal{NO_WORK, ROUTE | TEST | COLLECTION_BUSY, "Une collecte ou valorisation est déjà en cours."},
    GuardRefusal{NO_COLLECTION, COLLECTION, "Une collecte commerciale est en cours."},
};

}  // namespace

bool Activity::routeBusy() const { return launching_ || probes_.runnerBusy(); }

// The probes only read, so asking them all costs nothing and keeps the tables plain.
unsigned Activity::running() const {
  unsigned out = 0;
  if (routeBusy()) out |= ROUTE;
  if (testing()) out |= TEST;
  if (sessionOperations_ > 0) out |= SESSION;
  if (preparingCatchup()) out |= CATCHUP;
  if (collectionActive()) out |= COLLECTION;
  if (probes_.collectionBusy()) out |= COLLECTION_BUSY;
  if (publicationSending()) out |= PUBLICATION;
  return out;
}

// Stop is the reverse of the others: it needs a busy route, so it is settled before the table.
void Activity::admit(Command command) const {
  if (command == Command::Stop) {
    if (!routeBusy()) throw UserError("Aucune route en cours.");
    return;
  }
  const unsigned now = running();
  for (const Refusal& refusal : REFUSALS) {
    if (refusal.command == command && (now & refusal.blockers)) throw UserError(std::string(refusal.text));
  }
}

// `guards` may join several Guard bits; a row whose guard was not asked for is skipped, even if
// its work is running.
void Activity::checkGuards(unsigned guards) const {
  const unsigned now = running();
  for (const GuardRefusal& refusal : GUARD_REFUSALS) {
    if ((guards & refusal.guard) && (now & refusal.blockers)) throw UserError(std::string(refusal.text));
  }
}

// Gives nothing while the count is above zero, so the caller must handle an empty result as a
// refusal.
std::optional<Activity::Hold> Activity::remoteCommand() {
  if (remoteCommands_ > 0) return std::nullopt;
  return Hold(remoteCommands_);
}

// Leaves out the preparation of a catch-up itself, which workBusy() does count.
bool Activity::blocksCatchup() const {
  return routeBusy() || testing() || collectionActive() || sessionOperations_ > 0;
}

bool Activity::workBusy() const { return routeBusy() || collectionActive() || testing() || preparingCatchup(); }

// Wider than workBusy(): sending a publication or a command in progress also counts, but
// sessionOperations_ is not consulted here.
bool Activity::trayBusy() const {
  return workBusy() || publicationSending() || remoteCommands_ > 0 || localCommands_ > 0;
}

WorkInProgress Activity::workInProgress() const {
  return WorkInProgress{.route = routeBusy(),
                        .test = testing(),
                        .collection = collectionActive(),
                        .catchup = preparingCatchup(),
                        .publication = publicationSending()};
}

}  // namespace tolvenar
