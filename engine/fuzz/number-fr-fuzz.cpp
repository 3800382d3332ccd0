// numberFR() on any bytes: a finite number or NaN, never a number from a text without a digit;
// parentheses around any text give minus its magnitude, and every number it returns reads back
// unchanged from its plain decimal form.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "report/parser.hpp"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "numberFR: %s\n", what);
    std::abort();
  }
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The shortest exact decimal form, without exponent. Three decimals would read as a thousands
// group ("1.234" is 1234), so a zero goes after them.
std::string plainForm(double value) {
  char text[400];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
  std::string plain(text, end);
  const std::size_t stop = plain.find('.');
  if (stop != std::string::npos && plain.size() - stop - 1 == 3) plain += '0';
  return plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tolvenar::parser::numberFR;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const double value = numberFR(input);
  check(std::isnan(value) || std::isfinite(value), "an infinite number");
  if (std::isnan(value)) {
    check(std::isnan(numberFR("(" + std::string(input) + ")")), "a number once in parentheses");
    return 0;
  }
  check(input.find_first_of("0123456789") != std::string_view::npos, "a number without a digit");
  check(same(numberFR("(" + std::string(input) + ")"), -std::fabs(value)), "parentheses do not make it negative");
  check(same(numberFR(" " + std::string(input) + "\xC2\xA0\xE2\x82\xAC"), value), "white space or the euro sign changes it");
  check(same(numberFR(plainForm(value)), value), "does not read back from its plain form");
  return 0;
}
