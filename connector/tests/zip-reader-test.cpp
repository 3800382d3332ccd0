#include "core/zip-reader.hpp"

#include <gtest/gtest.h>

#include "zip-fixtures.hpp"

namespace tolvenar::connector {
namespace {

using testing::fixtures;
using testing::readFile;

// Reads every entry as unpacking would; the reader's answer, and the bytes it handed out.
std::optional<Failure> readAll(Bytes archive, std::vector<std::size_t>* handed = nullptr) {
  const auto directory = readDirectory(archive);
  if (const auto* failure = std::get_if<Failure>(&directory)) return *failure;
  for (const auto& entry : std::get<std::vector<ZipEntry>>(directory)) {
    std::size_t total = 0;
    auto failure = readEntry(archive, entry, [&](Bytes piece) {
      total += piece.size();
      return std::optional<Failure>();
    });
    EXPECT_LE(total, entry.size) << entry.name;
    if (handed) handed->push_back(total);
    if (failure) return failure;
  }
  return std::nullopt;
}

// Every cut and every changed byte of a small archive: never a read outside it (the
// sanitizers watch), never more than a declared size, and any failure is the archive's.
TEST(ZipReader, EveryTruncationAndEveryChangedByteIsReadSafely) {
  const auto archive = readFile(fixtures() / "small.zip");
  ASSERT_FALSE(archive.empty());
  ASSERT_FALSE(readAll(archive));

  for (std::size_t length = 0; length < archive.size(); ++length) {
    const auto failure = readAll(Bytes(archive.data(), length));
    ASSERT_TRUE(failure) << length;
    EXPECT_EQ(failure->text, INVALID_ARCHIVE) << length;
  }
  for (std::size_t at = 0; at < archive.size(); ++at) {
    for (const unsigned char change : {0x01, 0x80, 0xFF}) {
      auto damaged = archive;
      damaged[at] ^= change;
      const auto failure = readAll(damaged);
      // A changed date or version still reads.
      if (failure) {
        EXPECT_EQ(failure->text, INVALID_ARCHIVE) << at;
      }
    }
  }
}

TEST(ZipReader, OutputStopsAtTheDeclaredSize) {
  const auto archive = readFile(fixtures() / "unsafe" / "python-size-smaller.zip");
  const auto directory = std::get<std::vector<ZipEntry>>(readDirectory(archive));
  ASSERT_EQ(directory.size(), 2u);
  std::vector<std::size_t> handed;
  const auto failure = readAll(archive, &handed);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, INVALID_ARCHIVE);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_GT(handed[1], 0u);  // the pieces before the excess
  EXPECT_LE(handed[1], directory[1].size);
}

}  // namespace
}  // namespace tolvenar::connector
