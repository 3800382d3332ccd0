// Europe/Paris from the system's zoneinfo file (TZif, RFC 8536), read once and kept.
// localtime_r would need TZ changed for the whole process, which is neither thread-safe
// nor ours to change.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace tolvenar::platform {
namespace {

using std::int64_t;

// The rule the zone has followed since 1996, used when the system has no zoneinfo file.
constexpr std::string_view PARIS_RULE = "CET-1CEST,M3.5.0,M10.5.0/3";
// At most 1 MiB is read; anything beyond is ignored.
constexpr std::size_t MAX_ZONE_FILE = 1 << 20;

// "Mm.w.d/time": weekday d (0 Sunday) of week w (5: the last) of month m, at local time.
struct RuleDate {
  unsigned month = 0;
  unsigned week = 0;
  unsigned weekday = 0;
  // Two in the morning, the default when a rule gives no time.
  int64_t time = 7200;
};

// The POSIX TZ string of a TZif footer, for instants after the last listed transition.
struct PosixRule {
  int64_t standardOffset = 0;  // seconds east of UTC
  std::optional<int64_t> daylightOffset;
  RuleDate start;
  RuleDate end;
};

// The offsets vector runs parallel to transitions, one entry for each. The rule takes over from
// the last transition on, or for every instant when there are no transitions.
struct Zone {
  std::vector<int64_t> transitions;  // UTC seconds, ascending
  std::vector<int64_t> offsets;      // offset in force from each transition on
  int64_t initialOffset = 0;         // before the first transition
  std::optional<PosixRule> rule;
};

// A recursive descent reader for a POSIX TZ string, moving one position forward through the text.
// Any part that doesn't fit makes read() return nullopt, so a rule is never half filled.
// "CET-1CEST,M3.5.0,M10.5.0/3" gives a standard offset of 3600, a daylight offset of 7200, a start
// on the last Sunday of March at 7200 s and an end on the last Sunday of October at 10800 s.
class RuleReader {
 public:
  explicit RuleReader(std::string_view text) : text_(text) {}

  std::optional<PosixRule> read() {
    PosixRule rule;
    const auto standard = name() ? offset() : std::nullopt;
    if (!standard) return std::nullopt;
    rule.standardOffset = -*standard;  // POSIX counts west of Greenwich
    // A zone without daylight time ends after its first offset.
    if (done()) return rule;
    if (!name()) return std::nullopt;
    // Without an offset of its own, daylight time is one hour ahead of standard time.
    rule.daylightOffset = rule.standardOffset + 3600;
    if (!done() && peek() != ',') {
      const auto daylight = offset();
      if (!daylight) return std::nullopt;
      rule.daylightOffset = -*daylight;
    }
    // Only the "M" form is read: the one every European zone uses.
    const auto start = eat(',') ? date() : std::nullopt;
    const auto end = start && eat(',') ? date() : std::nullopt;
    // Text left over after the end date rejects the whole rule.
    if (!end || !done()) return std::nullopt;
    rule.start = *start;
    rule.end = *end;
    return rule;
  }

 private:
  bool done() const { return pos_ >= text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool isDigit() const { return peek() >= '0' && peek() <= '9'; }

  bool name() {
    const std::size_t from = pos_;
    if (eat('<')) {
      while (!done() && peek() != '>') ++pos_;
      // The quoted form counts its brackets: "<+01>" has 5 characters for a name of 3.
      return eat('>') && pos_ - from >= 5;
    }
    while ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z')) ++pos_;
    return pos_ - from >= 3;
  }

  std::optional<int64_t> number(int64_t max) {
    if (!isDigit()) return std::nullopt;
    int64_t value = 0;
    while (isDigit()) {
      value = value * 10 + (peek() - '0');
      // Checked after each digit, so a long run of digits stops here well before it could
      // overflow.
      if (value > max) return std::nullopt;
      ++pos_;
    }
    return value;
  }

  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<int64_t> offset() {
    int64_t sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      eat('+');
    }
    // Hours go up to 167, beyond one day, so that a rule's time can fall on another day than the
    // one it names.
    auto seconds = number(167);
    if (!seconds) return std::nullopt;
    *seconds *= 3600;
    for (int64_t unit : {60, 1}) {
      if (!eat(':')) break;
      const auto part = number(59);
      if (!part) return std::nullopt;
      *seconds += *part * unit;
    }
    // The sign covers the minutes and seconds too: "-1:30" is -(3600 + 1800) = -5400.
    return sign * *seconds;
  }

  std::optional<RuleDate> date() {
    RuleDate date;
    if (!eat('M')) return std::nullopt;
    const auto month = number(12);
    // Each field is read only if the one before it succeeded, so testing the last one covers all
    // three.
    const auto week = month && eat('.') ? number(5) : std::nullopt;
    const auto weekday = week && eat('.') ? number(6) : std::nullopt;
    if (!weekday || *month < 1 || *week < 1) return std::nullopt;
    date.month = static_cast<unsigned>(*month);
    date.week = static_cast<unsigned>(*week);
    date.weekday = static_cast<unsigned>(*weekday);
    if (eat('/')) {
      const auto time = offset();
      if (!time) return std::nullopt;
      date.time = *time;
    }
    return date;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Local midnight of the rule's day in `year`, as seconds of the local calendar.
int64_t ruleDay(int year, const RuleDate& date) {
  using namespace std::chrono;
  const std::chrono::year y{year};
  const std::chrono::month m{date.month};
  const std::chrono::weekday wd{date.weekday};
  // Week 5 stands for the last such weekday, even in a month that has only four; weeks 1 to 4
  // count from the start of the month.
  const sys_days day = date.week == 5 ? sys_days{y / m / wd[last]} : sys_days{y / m / wd[date.week]};
  return duration_cast<seconds>(day.time_since_epoch()).count();
}

int64_t ruleOffset(const PosixRule& rule, int64_t utc) {
  using namespace std::chrono;
  if (!rule.daylightOffset) return rule.standardOffset;
  // The year is that of the local calendar: 23:30 UTC on 31 December is already 00:30 on 1 January
  // at UTC+1.
  const sys_days localDay = floor<days>(sys_seconds{seconds{utc + rule.standardOffset}});
  const int year = static_cast<int>(year_month_day{localDay}.year());
  // The start is given in standard time, the end in daylight time.
  const int64_t start = ruleDay(year, rule.start) + rule.start.time - rule.standardOffset;
  // For Paris both changes fall at 01:00 UTC: 02:00 less one hour in March, 03:00 less two hours
  // in October.
  const int64_t end = ruleDay(year, rule.end) + rule.end.time - *rule.daylightOffset;
  // The start instant belongs to daylight time and the end instant doesn't. When the start comes
  // later in the year than the end, as in the southern hemisphere, daylight time spans the new
  // year.
  const bool daylight = start < end ? (utc >= start && utc < end) : (utc >= start || utc < end);
  return daylight ? *rule.daylightOffset : rule.standardOffset;
}

// A big-endian cursor that checks nothing while reading or skipping: callers must first ask has()
// for the full length. That also keeps pos_ within the data, without which the subtraction in
// has() would wrap around.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  bool has(std::size_t n) const { return n <= data_.size() - pos_; }
  void skip(std::size_t n) { pos_ += n; }
  int64_t be(std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(data_[pos_ + i]);
    pos_ += size;
    // Widens a negative value shorter than 8 bytes: FF FF FF FF becomes -1, not 4294967295.
    if (size < 8 && (value >> (size * 8 - 1)) != 0) value |= ~std::uint64_t{0} << (size * 8);  // sign
    return static_cast<int64_t>(value);
  }
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Counts of a TZif header: isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt.
struct Counts {
  std::size_t utc, std, leap, time, type, chars;
  std::size_t dataSize(std::size_t timeSize) const {
    // Each transition takes a time and a one-byte type index, each type 6 bytes, each leap second
    // a time and a 4-byte correction. With 8-byte times, 2 transitions, 2 types, 8 name characters
    // and no other entries take 16 + 2 + 12 + 8 = 38 bytes.
    return time * timeSize + time + type * 6 + chars + leap * (timeSize + 4) + std + utc;
  }
};

std::optional<Counts> header(Bytes& in) {
  // 44 bytes are the magic, version and reserved part, 20 in all, plus six 4-byte counts.
  if (!in.has(44) || in.rest().substr(0, 4) != "TZif") return std::nullopt;
  in.skip(20);
  Counts c{};
  for (std::size_t* field : {&c.utc, &c.std, &c.leap, &c.time, &c.type, &c.chars}) {
    const int64_t value = in.be(4);
    // The bound keeps dataSize far from overflow and limits what the parser allocates.
    if (value < 0 || value > 100000) return std::nullopt;
    *field = static_cast<std::size_t>(value);
  }
  return c;
}

std::optional<Zone> parseZoneFile(std::string_view data) {
  Bytes in(data);
  auto counts = header(in);
  if (!counts || counts->type == 0) return std::nullopt;
  std::size_t timeSize = 4;
  if (data[4] >= '2') {  // the 64-bit block follows the 32-bit one
    if (!in.has(counts->dataSize(4))) return std::nullopt;
    in.skip(counts->dataSize(4));
    counts = header(in);
    if (!counts || counts->type == 0) return std::nullopt;
    timeSize = 8;
  }
  // This one check covers every read and skip up to the footer.
  if (!in.has(counts->dataSize(timeSize))) return std::nullopt;

  Zone zone;
  for (std::size_t i = 0; i < counts->time; ++i) zone.transitions.push_back(in.be(timeSize));
  std::vector<std::size_t> kinds;
  // be() extends the sign even of a single byte, so the mask restores indices from 128 to 255.
  for (std::size_t i = 0; i < counts->time; ++i) kinds.push_back(static_cast<std::size_t>(in.be(1) & 0xFF));
  std::vector<int64_t> typeOffsets;
  for (std::size_t i = 0; i < counts->type; ++i) {
    typeOffsets.push_back(in.be(4));
    // The daylight flag and the name index aren't needed.
    in.skip(2);
  }
  for (std::size_t kind : kinds) {
    // An index outside the type table rejects the file, which sends the caller to the built-in
    // rule.
    if (kind >= typeOffsets.size()) return std::nullopt;
    zone.offsets.push_back(typeOffsets[kind]);
  }
  zone.initialOffset = typeOffsets[0];
  in.skip(counts->chars + counts->leap * (timeSize + 4) + counts->std + counts->utc);

  if (timeSize == 8) {
    const std::string_view footer = in.rest();
    if (footer.size() >= 2 && footer[0] == '\n') {
      const auto end = footer.find('\n', 1);
      // The footer is the TZ string between two newlines. If it is missing or unreadable, the rule
      // stays empty and the last listed offset remains in force.
      if (end != std::string_view::npos) zone.rule = RuleReader(footer.substr(1, end - 1)).read();
    }
  }
  return zone;
}

std::optional<Zone> readZoneFile() {
  const char* folder = std::getenv("TZDIR");
  // An empty TZDIR counts as unset.
  const fs::path file = fs::path(folder && *folder ? folder : "/usr/share/zoneinfo") / "Europe" / "Paris";
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  data.resize(MAX_ZONE_FILE);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return parseZoneFile(data);
}

Zone loadParis() {
  if (auto zone = readZoneFile()) return *zone;
  // With no transitions listed, every instant is answered by the rule.
  Zone zone;
  zone.rule = RuleReader(PARIS_RULE).read();
  return zone;
}

}  // namespace

std::chrono::seconds parisUtcOffset(std::chrono::system_clock::time_point when) {
  // Initialised once, even when several threads call at the same time, and only read afterwards.
  static const Zone zone = loadParis();
  const int64_t utc = std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
  const auto& t = zone.transitions;
  if (t.empty() || utc >= t.back()) {
    if (zone.rule) return std::chrono::seconds{ruleOffset(*zone.rule, utc)};
    return std::chrono::seconds{t.empty() ? zone.initialOffset : zone.offsets.back()};
  }
  // Finds the first transition strictly later than utc, so the entry before it is in force. With
  // transitions 100, 200, 300 and utc 200, that is the second entry: a transition applies from its
  // own second on.
  const auto after = std::upper_bound(t.begin(), t.end(), utc);
  if (after == t.begin()) return std::chrono::seconds{zone.initialOffset};
  return std::chrono::seconds{zone.offsets[static_cast<std::size_t>(after - t.begin() - 1)]};
}

}  // namespace tolvenar::platform
