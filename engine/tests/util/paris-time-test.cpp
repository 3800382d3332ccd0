#include "util/time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvenar {
namespace {

using namespace std::chrono;

sys_seconds utc(const std::string& text) {
  return floor<seconds>(*parseIsoTime(text));
}

// A Paris wall time written as the UTC text of the same digits.
local_seconds paris(const std::string& text) {
  return local_seconds{utc(text).time_since_epoch()};
}

std::string shown(local_seconds local) {
  return isoTime(system_clock::time_point{local.time_since_epoch()}).substr(0, 19);
}

TEST(ParisTime, UtcToParisAcrossChangesAndMonthEnds) {
  const struct {
    const char* utc;
    const char* paris;
  } cases[] = {
      {"2027-03-28T00:59:59Z", "2027-03-28T01:59:59"},  // the last second of winter time
      {"2027-03-28T01:00:00Z", "2027-03-28T03:00:00"},
      {"2027-10-31T00:59:59Z", "2027-10-31T02:59:59"},  // the last second of summer time
      {"2027-10-31T01:00:00Z", "2027-10-31T02:00:00"},
      {"2026-03-29T01:00:00Z", "2026-03-29T03:00:00"},  // 2026 changes on other dates
      {"2026-10-25T00:30:00Z", "2026-10-25T02:30:00"},
      {"2026-10-25T01:30:00Z", "2026-10-25T02:30:00"},
      {"2026-12-31T22:59:00Z", "2026-12-31T23:59:00"},  // new year's eve
      {"2026-12-31T23:00:00Z", "2027-01-01T00:00:00"},
      {"2027-02-28T23:00:00Z", "2027-03-01T00:00:00"},
      {"2027-06-30T21:59:00Z", "2027-06-30T23:59:00"},  // a summer month end
      {"2027-06-30T22:00:00Z", "2027-07-01T00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(toParis(utc(c.utc))), c.paris) << c.utc;
}

TEST(ParisTime, ParisToUtcSaysWhenATimeIsSkippedOrRepeated) {
  using Kind = ParisInstants::Kind;
  const struct {
    const char* paris;
    Kind kind;
    const char* first;
    const char* second;
  } cases[] = {
      {"2027-03-28T01:59:00Z", Kind::Unique, "2027-03-28T00:59:00Z", "2027-03-28T00:59:00Z"},
      {"2027-03-28T02:00:00Z", Kind::Skipped, "2027-03-28T01:00:00Z", "2027-03-28T01:00:00Z"},
      {"2027-03-28T02:30:00Z", Kind::Skipped, "2027-03-28T01:00:00Z", "2027-03-28T01:00:00Z"},
      {"2027-03-28T03:00:00Z", Kind::Unique, "2027-03-28T01:00:00Z", "2027-03-28T01:00:00Z"},
      {"2027-10-31T01:59:00Z", Kind::Unique, "2027-10-30T23:59:00Z", "2027-10-30T23:59:00Z"},
      {"2027-10-31T02:00:00Z", Kind::Repeated, "2027-10-31T00:00:00Z", "2027-10-31T01:00:00Z"},
      {"2027-10-31T02:30:00Z", Kind::Repeated, "2027-10-31T00:30:00Z", "2027-10-31T01:30:00Z"},
      {"2027-10-31T03:00:00Z", Kind::Unique, "2027-10-31T02:00:00Z", "2027-10-31T02:00:00Z"},
      {"2027-01-01T00:30:00Z", Kind::Unique, "2026-12-31T23:30:00Z", "2026-12-31T23:30:00Z"},
      {"2027-07-01T00:00:00Z", Kind::Unique, "2027-06-30T22:00:00Z", "2027-06-30T22:00:00Z"},
  };
  for (const auto& c : cases) {
    const ParisInstants found = fromParis(paris(c.paris));
    EXPECT_EQ(found.kind, c.kind) << c.paris;
    EXPECT_EQ(found.first, utc(c.first)) << c.paris;
    EXPECT_EQ(found.second, utc(c.second)) << c.paris;
  }
}

TEST(ParisTime, EveryInstantComesBackFromItsWallTime) {
  // Every quarter hour of three years, both changes of each included.
  for (sys_seconds at = utc("2026-01-01T00:00:00Z"); at < utc("2029-01-01T00:00:00Z"); at += minutes{15}) {
    const ParisInstants back = fromParis(toParis(at));
    ASSERT_NE(back.kind, ParisInstants::Kind::Skipped) << isoTime(at);
    ASSERT_TRUE(back.first == at || back.second == at) << isoTime(at);
  }
}

}  // namespace
}  // namespace tolvenar
