/*
 * Runs the unpacker over archives made by several tools and checks what reaches the disk. Harmful
 * or damaged archives must be refused with the destination still empty, and valid ones must
 * reproduce the reference tree exactly. Both suites take their archives from the fixtures folder
 * and unpack into a fresh scratch folder on the real disk. The rules for names are also tried
 * directly through safeComponents, and write errors are simulated with a disk in memory.
 */
#include "core/unpack.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "zip-fixtures.hpp"

namespace tolvenar::connector {
namespace {

namespace fs = std::filesystem;
using testing::fixtures;
using testing::MemoryDisk;
using testing::readFile;
using testing::Scratch;
using testing::SystemDisk;

// The generic form uses "/" on Windows too, so the same expected names serve everywhere. The copy
// by iterators also works where u8string holds char8_t and does not convert to std::string.
std::string relativeName(const fs::path& path, const fs::path& root) {
  const auto text = path.lexically_relative(root).generic_u8string();
  return {text.begin(), text.end()};
}

// Files with their content, and folders ending in "/".
std::map<std::string, std::string> contents(const fs::path& root) {
  // A map makes the comparison independent of the order in which the file system lists its
  // entries.
  std::map<std::string, std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_directory()) {
      out[relativeName(item.path(), root) + "/"] = "";
    } else {
      const auto bytes = readFile(item.path());
      out[relativeName(item.path(), root)] = std::string(bytes.begin(), bytes.end());
    }
  }
  return out;
}

std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> out;
  const auto root = fixtures() / folder;
  // Without this check a missing folder would make directory_iterator throw; with it the list is
  // empty and the comparison fails plainly.
  if (!fs::is_directory(root)) return out;
  for (const auto& item : fs::directory_iterator(root)) out.push_back(relativeName(item.path(), root));
  std::sort(out.begin(), out.end());
  return out;
}

// Every archive of unsafe/: its names, modes and damages come from the tools that make them
// (zip, Python's zipfile, bsdtar -P), listed in make-zip-fixtures.py.
class UnsafeArchive : public ::testing::TestWithParam<std::string> {};

TEST_P(UnsafeArchive, IsRefusedBeforeAnythingIsWritten) {
  const auto archive = readFile(fixtures() / "unsafe" / GetParam());
  // Stops here if the fixture could not supply any bytes, as a refusal would then say nothing
  // about the case being tried.
  ASSERT_FALSE(archive.empty());
  Scratch scratch;
  SystemDisk disk;

  const auto failure = unpack(archive, scratch.destinationText(), disk);

  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, "Archive invalide");
  EXPECT_TRUE(fs::is_empty(scratch.destination));
  // The scratch parent may hold one entry only, the destination itself. A name that climbs with
  // ".." would leave a second one beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.parent), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(fixtures() / "escape"));  // where bsdtar's absolute name points
  EXPECT_FALSE(fs::exists("/x"));
#ifdef _WIN32
  EXPECT_FALSE(fs::exists("C:/Windows/x"));
#endif
}

const std::vector<std::string> UNSAFE = {
    "zip-parent.zip", "zip-backslash.zip", "zip-symlink.zip", "python-absolute.zip", "python-drive.zip",
    "python-drive-relative.zip", "python-stream-name.zip", "python-climb.zip", "python-device.zip",
    "python-device-extension.zip", "python-device-number.zip", "python-trailing-dot.zip", "python-trailing-space.zip",
    "python-empty-component.zip", "python-dot-component.zip", "python-reserved-character.zip", "python-symlink-mode.zip",
    "python-case-twice.zip", "python-accent-case-twice.zip", "python-file-and-folder.zip", "python-flipped-stored.zip",
    "python-flipped-deflated.zip", "python-size-smaller.zip", "python-size-larger.zip", "python-unknown-method.zip",
    "python-encrypted.zip", "python-not-utf8.zip", "python-truncated.zip", "bsdtar-absolute.zip", "bsdtar-parent.zip",
    "bsdtar-symlink.zip"};

// GoogleTest accepts only letters, digits and underscores in these names: "zip-parent.zip" becomes
// "zip_parent". The name must have at least four characters, the length of ".zip" that is cut off.
std::string testName(std::string archive) {
  archive.resize(archive.size() - 4);
  std::replace(archive.begin(), archive.end(), '-', '_');
  return archive;
}

INSTANTIATE_TEST_SUITE_P(Unpack, UnsafeArchive, ::testing::ValuesIn(UNSAFE),
                         [](const auto& test) { return testName(test.param); });

// The list above and the fixture's folder agree: no archive made and left unread.
TEST(Unpack, EveryUnsafeArchiveIsTried) {
  // Sorted to match names(). Comparing whole vectors catches both a file that is not listed and a
  // listed name that has no file.
  auto listed = UNSAFE;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, names("unsafe"));
}

struct Valid {
  std::string archive;
  bool folderEntries;  // else the empty folders of the tree do not come out
};

// Test names in CTest show the archive.
void PrintTo(const Valid& valid, std::ostream* out) { *out << valid.archive; }

class ValidArchive : public ::testing::TestWithParam<Valid> {};

TEST_P(ValidArchive, UnpacksByteForByte) {
  const auto archive = readFile(fixtures() / "valid" / GetParam().archive);
  ASSERT_FALSE(archive.empty());
  Scratch scratch;
  SystemDisk disk;

  const auto failure = unpack(archive, scratch.destinationText(), disk);

  // The streamed text is evaluated only when the assertion fails, so failure->text is never read
  // from an empty optional.
  ASSERT_FALSE(failure) << failure->text;
  auto expected = contents(fixtures() / "tree");
  // Without folder entries a folder appears only when a file needs it: "bin/" still comes out
  // because of bin/data.bin, but "dossier/" holds nothing except the empty "vide/", so both are
  // dropped.
  if (!GetParam().folderEntries) {
    expected.erase("dossier/vide/");
    expected.erase("dossier/");
  }
  const auto unpacked = contents(scratch.destination);
  EXPECT_EQ(unpacked, expected);
  // These two look at fixed facts, not at the tree, so they would still fail if the reference tree
  // itself had lost the large file or the accented name.
  EXPECT_EQ(unpacked.at("bin/data.bin").size(), 390'000u);
  EXPECT_EQ(unpacked.count("résumé.txt"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Unpack, ValidArchive,
                         ::testing::Values(Valid{"zip-deflated.zip", true}, Valid{"zip-stored.zip", true},
                                           Valid{"zip-stream.zip", true}, Valid{"python-deflated.zip", true},
                                           Valid{"python-stored.zip", true}, Valid{"python-stream.zip", true},
                                           Valid{"bsdtar-deflated.zip", true}, Valid{"bsdtar-stored.zip", true},
                                           Valid{"cmake.zip", false}),
                         [](const auto& test) { return testName(test.param.archive); });

TEST(Unpack, NamesWindowsStoresAsTheyRead) {
  // Many of these come close to a refused name: "CONSOLE.txt" and "COM10" only begin like a
  // device, "lpt" lacks the digit and "nul_" has one character too many.
  const std::vector<std::string> accepted = {
      "exports/.keep", ".keep", "moteur-3.4.11/public/app.js", "a..b", "con-fig.txt", "CONSOLE.txt", "COM10",
      "lpt", "nul_", "dossier/", "Résumé à lire.txt", "a b/c d"};
  for (const auto& name : accepted) EXPECT_TRUE(safeComponents(name)) << name;
  // The final slash marks a folder and adds no empty component.
  EXPECT_EQ(*safeComponents("dossier/vide/"), (std::vector<std::string>{"dossier", "vide"}));

  // A device name counts in any case and before any extension, even with a space in between, as in
  // "CON .txt". The last two are invalid UTF-8: an overlong form of "/" and a lone surrogate.
  const std::vector<std::string> refused = {
      "", "/", "//a", "a\\b", "a/b:flux", "nul.tar.gz", "CON .txt", "Lpt9", "com\u00B9.txt", "CONOUT$",
      "a/.", "..", "a/...", "x /y", "a\tb", "a|b", "a\"b", "a<b", "\xC0\xAFx", "\xED\xA0\x80x"};
  for (const auto& name : refused) EXPECT_FALSE(safeComponents(name)) << name;
}

// A full disk, a refused folder: the system's text, and nothing attempted after it.
TEST(Unpack, WriteFailureReturnsTheSystemText) {
  const auto archive = readFile(fixtures() / "valid" / "zip-deflated.zip");
  for (const std::string step : {"folder", "file", "write", "close"}) {
    // A new disk for each round, so that the recorded steps belong to this failure alone.
    MemoryDisk disk;
    disk.failing = step;
    disk.failure = "Espace insuffisant sur le disque.";

    const auto failure = unpack(archive, "C:\\Users\\Hélène\\installation-1", disk);

    ASSERT_TRUE(failure) << step;
    EXPECT_EQ(failure->text, "Espace insuffisant sur le disque.") << step;
    ASSERT_FALSE(disk.steps.empty()) << step;
    // The failing step must be the last one recorded, and the count below shows that it was met
    // once: no retry, and no earlier success of the same kind.
    EXPECT_EQ(disk.steps.back().kind, step);
    EXPECT_EQ(std::count_if(disk.steps.begin(), disk.steps.end(), [&](const auto& s) { return s.kind == step; }), 1)
        << step;
  }
}

}  // namespace
}  // namespace tolvenar::connector
