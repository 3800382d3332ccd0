// cents() on any bytes: it returns an exact amount or refuses with one of its two texts,
// and what it returns reads back unchanged from its plain two-decimal form.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commercial/commercial-core.hpp"
#include "util/errors.hpp"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "cents: %s\n", what);
    std::abort();
  }
}

std::string plainForm(std::int64_t value) {
  const std::int64_t magnitude = value < 0 ? -value : value;
  char text[40];
  std::snprintf(text, sizeof text, "%s%" PRId64 ".%02" PRId64, value < 0 ? "-" : "", magnitude / 100,
                magnitude % 100);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::int64_t value = 0;
  try {
    value = tolvenar::cents(input);
  } catch (const tolvenar::UserError& error) {
    const std::string_view message = error.what();
    check(message == "Montant trop grand." || message.starts_with("Montant non reconnu : "),
          "unexpected message");
    return 0;
  }
  check(value >= -tolvenar::MAX_SAFE_INTEGER && value <= tolvenar::MAX_SAFE_INTEGER,
        "amount beyond exact integers");
  check(input.find_first_of("0123456789") != std::string_view::npos, "amount without a digit");
  check(tolvenar::cents(plainForm(value)) == value, "amount does not read back");
  return 0;
}
