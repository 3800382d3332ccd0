/*
 * Checks the log from the text of a single line up to what another module writes through it.
 * formatLine is called directly with a fixed time, so whole lines can be compared; the other tests
 * go through a captured sink and look for the part after the time. The level and the sink are
 * shared by the whole process, so each capture sets them and puts them back.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/json-file.hpp"

namespace tolvenar {
namespace {

namespace fs = std::filesystem;

// Captures the lines written during a test; the console comes back at its end.
struct CapturedLog {
  // The level is reset first, so a setting left by earlier code cannot let debug lines in. The
  // sink holds `this`, so the object must not be moved; each line is copied because a string_view
  // does not own its text.
  CapturedLog() {
    logging::configure(std::nullopt);
    logging::setSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~CapturedLog() {
    // The sink goes before `lines` is destroyed; otherwise a later log line would write into a
    // dead vector.
    logging::setSink({});
    logging::configure(std::nullopt);
  }
  std::vector<std::string> lines;
};

TEST(Log, OneLinePerEventWhateverTheText) {
  struct Case {
    logging::Level level;
    std::string text;
    std::string line;
  };
  // Each line break or tab becomes one space, so "\r\t" leaves two. The byte FF, which is not
  // valid UTF-8, becomes the replacement character, EF BF BD.
  const std::vector<Case> cases = {
      {logging::Level::Error, "Écriture impossible.", "2026-12-15T02:43:54.123Z ERREUR routes : Écriture impossible."},
      {logging::Level::Warning, "deux\nlignes\r\tici", "2026-12-15T02:43:54.123Z ATTENTION routes : deux lignes  ici"},
      {logging::Level::Info, std::string("octet \xFF perdu"), "2026-12-15T02:43:54.123Z INFO routes : octet \xEF\xBF\xBD perdu"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::formatLine("2026-12-15T02:43:54.123Z", c.level, logging::Area::Routes, c.text), c.line);
  }
}

TEST(Log, DebugLinesOnlyWhenAsked) {
  CapturedLog log;
  logging::debug(logging::Area::Chrome, "détail");
  logging::info(logging::Area::Chrome, "ouvert");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find(" INFO chrome : ouvert"), std::string::npos) << log.lines[0];

  // The new level applies to the calls that follow: the count goes from 1 to 2, and the first
  // "détail" is not brought back.
  logging::configure("debug");
  logging::debug(logging::Area::Chrome, "détail");
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[1].find(" DEBUG chrome : détail"), std::string::npos) << log.lines[1];
}

// A settings file that cannot be read falls back to its default, and says so.
TEST(Log, AFileReadAsItsDefaultLeavesALine) {
  CapturedLog log;
  const fs::path file = fs::temp_directory_path() / "tolvenar-log-test.json";
  // The unnamed stream closes at the end of this statement, so the text is on disk before readJson
  // opens the file.
  std::ofstream(file) << "{ pas du JSON";
  const Json value = readJson(file, Json{{"defaut", true}});
  // Removed before the checks, since a failing ASSERT leaves the test at once and would leave the
  // file behind.
  fs::remove(file);
  EXPECT_EQ(value, (Json{{"defaut", true}}));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find(" ATTENTION fichiers : Fichier "), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[0].find("tolvenar-log-test.json illisible, valeur par défaut"), std::string::npos);
}

}  // namespace
}  // namespace tolvenar
