// The scheduled route launched as a user would: the request it sends, and what is said when
// it is launched or not.

#include "unattended/scheduled-launch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "util/errors.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;

// Text that is not a real month comes back unchanged, both when the shape is right but the month
// is 13 and when it is no date at all, so a caller can put the result in a sentence without
// checking it first.
TEST(ScheduledLaunch, MonthsInWords) {
  EXPECT_EQ(monthInWords("2026-12"), "décembre 2026");
  EXPECT_EQ(monthInWords("2027-02"), "février 2027");
  EXPECT_EQ(monthInWords("2027-13"), "2027-13");
  EXPECT_EQ(monthInWords("hier"), "hier");
}

// The one scheduled month fills both ends of the range, fromMonth and toMonth. Comparing the
// dumped text rather than the values also fixes the order of the keys and keeps "hide" a string,
// "1", not a number or a boolean.
TEST(ScheduledLaunch, TheRequestIsTheOneMonthRouteOfTheGroup) {
  const Json request = scheduledRequest({"2026-12", "succursales", "fifo", "1"}, "Succursales", {"3", "7"});
  EXPECT_EQ(request.dump(),
            R"({"kind":"monthly","fromMonth":"2026-12","toMonth":"2026-12","groupId":"succursales",)"
            R"("groupName":"Succursales","method":"fifo","hide":"1","storeIds":["3","7"]})");
}

// Runs one launch to its end on a loop of its own, with each step of the host played by a
// callback. `sent`, when given, receives the request before `start` runs, so a request that is
// then refused would still be recorded.
ScheduledOutcome launch(std::function<void()> analyse, std::optional<ScheduledGroup> group,
                        std::function<std::string(const Json&)> start, std::vector<Json>* sent = nullptr) {
  asio::io_context io;
  ScheduledLaunchHost host{[analyse]() -> asio::awaitable<void> {
                             analyse();
                             co_return;
                           },
                           [group](const std::string&) { return group; },
                           [start, sent](const Json& request) {
                             if (sent) sent->push_back(request);
                             return start(request);
                           }};
  // The coroutine advances only inside run(), on this same thread: calling get() first would block
  // for good. An exception that escaped launchScheduled would be kept in the future and thrown
  // again by get(), failing the test.
  auto done = asio::co_spawn(io, launchScheduled(host, {"2026-12", "g1", "fifo", "0"}), asio::use_future);
  io.run();
  return done.get();
}

TEST(ScheduledLaunch, LaunchedOrNotAndWhy) {
  std::vector<Json> sent;
  ScheduledOutcome out = launch([] {}, ScheduledGroup{"Nord", {"1", "2"}}, [](const Json&) { return std::string("r-1"); }, &sent);
  EXPECT_TRUE(out.launched);
  EXPECT_EQ(out.routeId, "r-1");
  EXPECT_EQ(out.message, "Route automatique de fin décembre 2026 lancée : Nord, 2 magasins.");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["storeIds"], Json::array({"1", "2"}));

  // Builds a start that throws. In the cases that must end before the start, its text is "jamais":
  // were the start reached, that word would replace the expected reason and the comparison would
  // fail.
  const auto refused = [](const char* text) {
    return [text](const Json&) -> std::string { throw UserError(text); };
  };
  const struct {
    const char* name;
    std::function<void()> analyse;
    std::optional<ScheduledGroup> group;
    std::function<std::string(const Json&)> start;
    const char* reason;
  } cases[] = {
      {"a login page", [] { throw UserError("Connecte-toi à Hiboutik puis ouvre Synthèses > Stock."); },
       ScheduledGroup{"Nord", {"1"}}, refused("jamais"), "Connecte-toi à Hiboutik puis ouvre Synthèses > Stock."},
      {"the group gone", [] {}, std::nullopt, refused("jamais"),
       "Le groupe de magasins choisi n’existe plus : choisis-en un autre dans « Route automatique »."},
      {"no store of the group analysed", [] {}, ScheduledGroup{"Nord", {}}, refused("jamais"),
       "Aucun magasin du groupe « Nord » n’apparaît dans l’analyse Hiboutik."},
      {"the start refused", [] {}, ScheduledGroup{"Nord", {"1"}}, refused("Une route est déjà en cours."),
       "Une route est déjà en cours."},
  };
  // A failure at any step must come back as an outcome, not as an exception: launched is false,
  // and the reason stands between the same opening, which names the month, and the same closing
  // advice.
  for (const auto& c : cases) {
    out = launch(c.analyse, c.group, c.start);
    EXPECT_FALSE(out.launched) << c.name;
    EXPECT_EQ(out.message, std::string("Route automatique de fin décembre 2026 non lancée : ") + c.reason +
                               " Lance-la depuis « Route automatique » une fois le problème réglé.")
        << c.name;
  }
}

}  // namespace
}  // namespace tolvenar
