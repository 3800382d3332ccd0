#include "util/json.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvenar {
namespace {

// The texts JavaScript's String() gives, the pages' own reading of the same values.
TEST(ScalarText, AsJavaScriptWritesEachScalar) {
  struct Case {
    Json value;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {Json("17"), "17"},
      {Json(""), ""},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(42), "42"},
      {Json(-7), "-7"},
      {Json(18446744073709551615ull), "18446744073709551615"},
      {Json(42.0), "42"},
      {Json(-0.0), "0"},
      {Json(1.5), "1.5"},
      {Json(0.1), "0.1"},
      {Json(-2.25), "-2.25"},
      {Json(0.000001), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(123456789012.5), "123456789012.5"},
      // Whole numbers beyond any integer type: never cast, written as JavaScript does.
      {Json(9223372036854775808.0), "9223372036854776000"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(-1.5e300), "-1.5e+300"},
      {Json(nullptr), std::nullopt},
      {Json::array({1}), std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scalarText(c.value), c.text) << c.value.dump();
  }
}

}  // namespace
}  // namespace tolvenar
