/*
 * Turns clock instants into ISO text and back, and moves between UTC and Paris wall time by
 * calculation alone. The reader checks the shape of its text before converting any number, so
 * malformed input gives nullopt and not an exception. On the Paris side the two yearly changes
 * come from the calendar, the offset follows from them, and the way back from wall time tests both
 * offsets against that same rule. No state is kept between calls.
 */
#include "util/time.hpp"

#include <algorithm>
#include <cstdio>

namespace tolvenar {

std::string isoTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one
  // millisecond before the epoch prints as 1969-12-31T23:59:59.999Z.
  const auto ms = floor<milliseconds>(when);
  const auto days = floor<std::chrono::days>(ms);
  const year_month_day ymd{days};
  const hh_mm_ss hms{ms - days};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return text;
}

std::string isoNow() { return isoTime(std::chrono::system_clock::now()); }

namespace {

bool digitsAt(const std::string& text, std::size_t from, std::size_t count) {
  if (text.size() < from + count) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseIsoTime(const std::string& text) {
  using namespace std::chrono;
  // The size test comes before the direct indexing; 20 is the shortest form, 19 characters up to
  // the seconds and the Z. The digit checks also keep std::stoi below from throwing.
  if (!digitsAt(text, 0, 4) || text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || !digitsAt(text, 5, 2) || !digitsAt(text, 8, 2) ||
      !digitsAt(text, 11, 2) || !digitsAt(text, 14, 2) || !digitsAt(text, 17, 2))
    return std::nullopt;
  const year_month_day day{year{std::stoi(text.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(text.substr(5, 2)))},
                           std::chrono::day{static_cast<unsigned>(std::stoi(text.substr(8, 2)))}};
  if (!day.ok()) return std::nullopt;
  std::size_t at = 19;
  long long millis = 0;
  if (text[at] == '.') {
    const std::size_t first = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first) return std::nullopt;
    // Digits past the third are dropped without rounding and a short fraction is padded: ".5"
    // gives 500 ms, ".1239" gives 123.
    std::string fraction = text.substr(first, std::min<std::size_t>(at - first, 3));
    fraction.resize(3, '0');
    millis = std::stoll(fraction);
  }
  // `at` may equal the size here, when digits end the text; the length test then refuses it before
  // text[at] is read.
  if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  const int hours = std::stoi(text.substr(11, 2));
  const int minutes = std::stoi(text.substr(14, 2));
  const int seconds = std::stoi(text.substr(17, 2));
  if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  return system_clock::time_point{sys_days{day}} + std::chrono::hours{hours} + std::chrono::minutes{minutes} +
         std::chrono::seconds{seconds} + milliseconds{millis};
}

namespace {

std::chrono::sys_seconds changeAt(std::chrono::year year, std::chrono::month month) {
  using namespace std::chrono;
  return sys_seconds{sys_days{year / month / Sunday[last]}} + hours{1};
}

std::chrono::year yearOf(std::chrono::sys_seconds utc) {
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(utc)}.year();
}

}  // namespace

std::chrono::seconds parisOffset(std::chrono::sys_seconds utc) {
  using namespace std::chrono;
  // Both changes lie far from the new year, so the UTC year is the local one.
  const year year = yearOf(utc);
  // Start included, end excluded: the new offset holds from the very second of each change.
  const bool summer = utc >= changeAt(year, March) && utc < changeAt(year, October);
  return summer ? hours{2} : hours{1};
}

std::chrono::local_seconds toParis(std::chrono::sys_seconds utc) {
  return std::chrono::local_seconds{utc.time_since_epoch() + parisOffset(utc)};
}

ParisInstants fromParis(std::chrono::local_seconds local) {
  using namespace std::chrono;
  const sys_seconds winter{local.time_since_epoch() - hours{1}};
  const sys_seconds summer{local.time_since_epoch() - hours{2}};
  // A candidate holds when the rule gives, at that instant, the offset it was built with. On
  // 2026-10-25, 02:30 yields 01:30 and 00:30 UTC and both hold; on 2026-03-29 both fail.
  const bool winterHolds = parisOffset(winter) == hours{1};
  const bool summerHolds = parisOffset(summer) == hours{2};
  if (winterHolds && summerHolds) return {ParisInstants::Kind::Repeated, summer, winter};
  if (winterHolds) return {ParisInstants::Kind::Unique, winter, winter};
  if (summerHolds) return {ParisInstants::Kind::Unique, summer, summer};
  const sys_seconds gapEnd = changeAt(yearOf(winter), March);
  return {ParisInstants::Kind::Skipped, gapEnd, gapEnd};
}

}  // namespace tolvenar
