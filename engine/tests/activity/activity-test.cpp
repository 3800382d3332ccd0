// Which work refuses which command: every decision of the service's one "may this run now?".

#include "activity/activity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/errors.hpp"

namespace tolvenar {
namespace {

// The workers the service owns, reduced to what they say of themselves.
struct World {
  bool runner = false;
  bool collectionActive = false;
  bool collectionBusy = false;
  bool sending = false;

  // The lambdas hold this World's address and read its flags at each call, so a test can change a
  // flag after the Activity is built. The World must outlive that Activity and stay where it is.
  Activity::Probes probes() {
    return {.runnerBusy = [this] { return runner; },
            .collectionActive = [this] { return collectionActive; },
            .collectionBusy = [this] { return collectionBusy; },
            .publicationSending = [this] { return sending; }};
  }
};

// Returns the text of the refusal, or an empty string when the check let the command through. Only
// UserError counts as a refusal: any other exception escapes and fails the test. A status other
// than 400 is recorded as a failure, but the text is still returned and compared.
std::string refusalOf(const std::function<void()>& check) {
  try {
    check();
  } catch (const UserError& e) {
    EXPECT_EQ(e.status(), 400);
    return e.what();
  }
  return "";
}

struct Case {
  // One letter a piece of work: R runner, L launching, T test, S session operation, C catch-up
  // preparation, A collection active, B collection busy only, P publication sending.
  const char* work;
  Command command;
  const char* refusal;  // empty: admitted
};

// The same work can pass one command and stop another: a session operation (S) refuses Start but
// not Launch. Stop reads the other way round, refused when nothing runs and admitted once a route
// runs (R) or is launching (L).
TEST(Activity, EachCommandIsRefusedByTheWorkThatBlocksItWithItsOwnText) {
  const std::vector<Case> cases{
      {"", Command::Connect, ""},
      {"R", Command::Connect, "Une valorisation est en cours."},
      {"L", Command::Connect, "Une valorisation est en cours."},
      {"T", Command::Connect, ""},
      {"T", Command::Discover, "Une valorisation ou un test est en cours."},
      {"S", Command::Discover, ""},
      {"R", Command::EditGroups, "Modifie tes groupes une fois la route terminée."},
      {"S", Command::Test, "Une valorisation ou un test est en cours."},
      {"A", Command::Test, ""},
      {"S", Command::Start, "Un traitement est déjà actif."},
      {"T", Command::Start, "Un traitement est déjà actif."},
      {"P", Command::Start, ""},
      {"S", Command::Resume, "Une route est déjà en cours."},
      {"S", Command::Launch, ""},
      {"T", Command::Launch, "Une valorisation ou un test est déjà en cours."},
      {"C", Command::ImportHistory, "Attends la fin du traitement avant d’importer les anciennes routes."},
      {"A", Command::ImportHistory, "Attends la fin du traitement avant d’importer les anciennes routes."},
      {"B", Command::ImportHistory, ""},
      {"T", Command::ImportHistory, ""},
      {"P", Command::CloudAccount, "Envoi en cours."},
      {"R", Command::CloudAccount, ""},
      {"P", Command::SyncFifo, "Envoi automatique en cours."},
      {"", Command::Stop, "Aucune route en cours."},
      {"L", Command::Stop, ""},
      {"R", Command::Stop, ""},
  };
  for (const Case& c : cases) {
    World world;
    Activity activity(world.probes());
    // Keeps each piece of work going until admit has answered; a hold dropped at once would end
    // its work before the check. Declared after the activity, the holds are also destroyed before
    // it.
    std::vector<Activity::Hold> holds;
    for (const char w : std::string(c.work)) {
      if (w == 'R') world.runner = true;
      if (w == 'L') activity.launchStarted();
      if (w == 'T') holds.push_back(activity.test());
      if (w == 'S') holds.push_back(activity.sessionOperation());
      if (w == 'C') holds.push_back(activity.catchupPreparation());
      // An active collection is also a busy one, so A sets both flags; B sets the second alone,
      // which ImportHistory admits.
      if (w == 'A') world.collectionActive = world.collectionBusy = true;
      if (w == 'B') world.collectionBusy = true;
      if (w == 'P') world.sending = true;
    }
    EXPECT_EQ(refusalOf([&] { activity.admit(c.command); }), c.refusal)
        << "work '" << c.work << "', command " << static_cast<int>(c.command);
  }
}

TEST(Activity, GuardsRefuseInTheirFixedOrder) {
  World world;
  Activity activity(world.probes());
  const unsigned all = NOT_PREPARING_CATCHUP | NO_WORK | NO_COLLECTION | ONE_REMOTE;
  EXPECT_EQ(refusalOf([&] { activity.checkGuards(all); }), "");

  world.collectionBusy = true;  // the store links being read: commercial commands wait, valuation ones do not
  EXPECT_EQ(refusalOf([&] { activity.checkGuards(NO_COLLECTION); }), "");
  EXPECT_EQ(refusalOf([&] { activity.checkGuards(all); }), "Une collecte ou valorisation est déjà en cours.");
  world.collectionActive = true;
  EXPECT_EQ(refusalOf([&] { activity.checkGuards(NO_COLLECTION); }), "Une collecte commerciale est en cours.");
  {
    const Activity::Hold preparing = activity.catchupPreparation();
    // Catch-up preparation and an active collection both stand here; the catch-up text wins, which
    // fixes its guard as the earlier one.
    EXPECT_EQ(refusalOf([&] { activity.checkGuards(all); }), "Préparation du rattrapage en cours.");
    EXPECT_EQ(refusalOf([&] { activity.checkGuards(NO_WORK); }), "Une collecte ou valorisation est déjà en cours.");
  }
  // The flags are reset in place, so the probes now read an idle world, and the catch-up hold
  // ended with its block. The test hold below is then the one piece of work left: NO_WORK refuses
  // it, NO_COLLECTION does not.
  world = World{};
  const Activity::Hold test = activity.test();
  EXPECT_EQ(refusalOf([&] { activity.checkGuards(NO_COLLECTION); }), "");
  EXPECT_EQ(refusalOf([&] { activity.checkGuards(NO_WORK); }), "Une collecte ou valorisation est déjà en cours.");
}

TEST(Activity, HoldsEndWithTheirWorkAndOneRemoteCommandAtATime) {
  World world;
  Activity activity(world.probes());
  {
    std::optional<Activity::Hold> first = activity.remoteCommand();
    ASSERT_TRUE(first);
    EXPECT_FALSE(activity.remoteCommand()) << "a second remote command waits for none";
    EXPECT_TRUE(activity.trayBusy());
    EXPECT_FALSE(activity.workBusy()) << "a command is not long work for the portal";
  }
  // The hold returned here is a temporary that dies with this statement, which is why the tray is
  // free again on the next check.
  EXPECT_TRUE(activity.remoteCommand()) << "released however the first ended";
  EXPECT_FALSE(activity.trayBusy());

  Activity::Hold test = activity.test();
  EXPECT_TRUE(activity.workInProgress().test);
  test.release();
  test.release();  // released once only
  EXPECT_FALSE(activity.testing());
  {
    const Activity::Hold local = activity.localCommand();
    EXPECT_TRUE(activity.trayBusy());
  }
  EXPECT_FALSE(activity.trayBusy());
}

TEST(Activity, WorkInProgressAndCatchupBlockReadTheSameWork) {
  World world;
  Activity activity(world.probes());
  EXPECT_FALSE(activity.workInProgress().any());
  EXPECT_FALSE(activity.blocksCatchup());
  {
    // A session operation blocks a catch-up without counting as work in progress; the publication
    // below does the reverse.
    const Activity::Hold session = activity.sessionOperation();
    EXPECT_TRUE(activity.blocksCatchup()) << "the tab and form the analysis relies on are being replaced";
    EXPECT_FALSE(activity.workInProgress().any());
  }
  world.sending = true;
  EXPECT_FALSE(activity.blocksCatchup());
  EXPECT_TRUE(activity.workInProgress().publication);
  EXPECT_TRUE(activity.trayBusy());
  EXPECT_FALSE(activity.workBusy());
  world.sending = false;
  activity.launchStarted();
  EXPECT_TRUE(activity.workInProgress().route);
  EXPECT_TRUE(activity.blocksCatchup());
  // Ends the launching state, so that the busy answer below comes from the collection alone.
  activity.launchTaken();
  world.collectionActive = true;
  EXPECT_TRUE(activity.workInProgress().collection);
  EXPECT_TRUE(activity.workBusy());
}

}  // namespace
}  // namespace tolvenar
