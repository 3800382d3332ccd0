#include "hiboutik/tab-upkeep.hpp"

#include <gtest/gtest.h>

namespace tolvenar {
namespace {

constexpr std::int64_t MB = 1024 * 1024;

TEST(TabUpkeep, BoundsFromTheSetting) {
  EXPECT_EQ(tabBoundsFor(std::nullopt).renewAbove, 512 * MB);
  EXPECT_EQ(tabBoundsFor(std::nullopt).collectAbove, 128 * MB);
  // A bound below the collection threshold brings it down with it.
  EXPECT_EQ(tabBoundsFor(1).renewAbove, 1 * MB);
  EXPECT_EQ(tabBoundsFor(1).collectAbove, 1 * MB);
  EXPECT_EQ(tabBoundsFor(0).renewAbove, 1 * MB);
  EXPECT_EQ(tabBoundsFor(1 << 20).renewAbove, 65536 * MB);
}

// Garbage is what the heaps hold beyond what the last collection left alive: a tab showing a
// large report is not collected before every store, a tab past the bound always is.
TEST(TabUpkeep, CollectionDueOnGarbageOrPastTheBound) {
  const TabBounds bounds = tabBoundsFor(std::nullopt);
  const struct {
    std::int64_t held;
    std::int64_t live;
    bool due;
  } cases[] = {
      {40 * MB, 0, false},    // a small report, never collected yet
      {129 * MB, 0, true},    // more than the threshold of garbage
      {200 * MB, 150 * MB, false},  // a 20,000-line report and 50 MB of garbage
      {279 * MB, 150 * MB, true},
      {513 * MB, 500 * MB, true},   // past the bound: collected, then maybe renewed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collectionDue(c.held, c.live, bounds), c.due) << c.held / MB << " MB held, " << c.live / MB << " MB live";
  }
}

}  // namespace
}  // namespace tolvenar
