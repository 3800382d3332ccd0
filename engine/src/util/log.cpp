/*
 * Writes one formatted line per log call, to the sink when one is set and to standard error
 * otherwise. The line is built first; the mutex is then taken for the level test and the output,
 * so lines from several threads come out whole, one after the other. The same mutex guards changes
 * to the level and the sink, which live in a function-local static and so are ready at first use.
 */
#include "util/log.hpp"

#include <cstdio>
#include <mutex>

#include "util/text.hpp"
#include "util/time.hpp"

namespace tolvenar::logging {

namespace {

// Lines may come from the console's interrupt thread on Windows as well as from the loop.
std::mutex& lock() {
  static std::mutex m;
  return m;
}

struct Settings {
  Level minimum = Level::Info;
  std::function<void(std::string_view)> sink;
};

Settings& settings() {
  static Settings s;
  return s;
}

constexpr std::string_view levelName(Level level) {
  switch (level) {
    case Level::Error:
      return "ERREUR";
    case Level::Warning:
      return "ATTENTION";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
  }
  return "INFO";
}

}  // namespace

std::string_view areaName(Area area) {
  switch (area) {
    case Area::Service:
      return "service";
    case Area::Http:
      return "http";
    case Area::Bridge:
      return "liaison";
    case Area::Chrome:
      return "chrome";
    case Area::Hiboutik:
      return "hiboutik";
    case Area::Routes:
      return "routes";
    case Area::Publication:
      return "publication";
    case Area::Commercial:
      return "commercial";
    case Area::Files:
      return "fichiers";
  }
  return "service";
}

void configure(std::optional<std::string> setting) {
  const std::lock_guard guard(lock());
  // Anything but "debug", an unset value included, gives Info; white space around the word is
  // ignored.
  settings().minimum = setting && trim(*setting) == "debug" ? Level::Debug : Level::Info;
}

std::string formatLine(std::string_view time, Level level, Area area, std::string_view text) {
  const std::string_view name = areaName(area);
  std::string line;
  line.reserve(time.size() + name.size() + text.size() + 16);
  line.append(time).append(" ").append(levelName(level)).append(" ").append(name).append(" : ");
  // A line break in the text becomes a space too, so one event stays on one line.
  for (const char c : toValidUtf8(text)) line.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  return line;
}

void write(Level level, Area area, std::string_view text) {
  const std::string line = formatLine(isoNow(), level, area, text);
  const std::lock_guard guard(lock());
  // Levels are declared from the most serious to the least, so a greater value means a less
  // serious line.
  if (level > settings().minimum) return;
  if (settings().sink) {
    // Called with the mutex held, which is not recursive: a sink must not log, nor call configure
    // or setSink.
    settings().sink(line);
    return;
  }
  // One write per line with its own flush, so that moteur.log holds every line written
  // before an abrupt end.
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string describe(const std::exception_ptr& failure) {
  if (!failure) return "aucune erreur";
  // An exception_ptr gives no access to what it holds, so it is thrown again here to be caught by
  // type.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "erreur inconnue";
  }
}

void setSink(std::function<void(std::string_view line)> sink) {
  const std::lock_guard guard(lock());
  settings().sink = std::move(sink);
}

}  // namespace tolvenar::logging
