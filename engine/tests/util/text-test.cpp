#include "util/text.hpp"

#include <gtest/gtest.h>

namespace tolvenar {
namespace {

TEST(Clean, ControlCharactersBecomeSpacesAndTextIsCutAt400) {
  EXPECT_EQ(clean("ligne 1\nligne 2\r\tfin\x01"), "ligne 1 ligne 2  fin ");
  EXPECT_EQ(clean(std::string(450, 'x')), std::string(400, 'x'));
  EXPECT_EQ(clean(""), "");
}

TEST(Clean, CountsCharactersNotBytesAndNeverSplitsOne) {
  // "é" is one character of two bytes; "😀" two UTF-16 units of four bytes.
  const std::string accents = std::string(399, 'a') + "éé";
  EXPECT_EQ(clean(accents), std::string(399, 'a') + "é");
  const std::string emoji = std::string(399, 'a') + "😀";
  EXPECT_EQ(clean(emoji), std::string(399, 'a'));
}

TEST(Utf16, LengthCountsSurrogatePairsAndInvalidBytes) {
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("é’"), 2u);
  EXPECT_EQ(utf16Length("😀"), 2u);
  EXPECT_EQ(utf16Length("\xff\xfe"), 2u);
  EXPECT_EQ(toValidUtf8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(LowerHex, RequiresExactLengthAndLowerCase) {
  EXPECT_TRUE(isLowerHex(std::string(64, 'a'), 64));
  EXPECT_FALSE(isLowerHex(std::string(64, 'A'), 64));
  EXPECT_FALSE(isLowerHex(std::string(63, 'a'), 64));
  EXPECT_FALSE(isLowerHex(std::string(63, 'a') + "g", 64));
}

}  // namespace
}  // namespace tolvenar
