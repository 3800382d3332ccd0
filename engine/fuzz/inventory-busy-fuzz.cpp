// isInventoryBusy() on any bytes: the same answer for the text, for the text with words before
// and after it, and for an error that carries it; a busy error is always busy, and
// assertInventoryAvailable() throws exactly when the text is busy.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "report/inventory-busy.hpp"
#include "util/errors.hpp"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "isInventoryBusy: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tolvenar::isInventoryBusy;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool busy = isInventoryBusy(std::string_view(text));
  // No phrase starts with "x" or ends with a space, and neither addition opens or closes a tag.
  check(isInventoryBusy(std::string_view("x " + text)) == busy, "a word before the text changes the answer");
  check(isInventoryBusy(std::string_view(text + " x")) == busy, "a word after the text changes the answer");
  // An error's message ends at its first NUL.
  const bool busyMessage = isInventoryBusy(std::string_view(text.c_str()));
  check(isInventoryBusy(tolvenar::UserError(text)) == busyMessage, "an error's message reads differently");
  check(isInventoryBusy(tolvenar::InventoryBusyError(text)), "a busy error that is not busy");
  bool thrown = false;
  try {
    tolvenar::assertInventoryAvailable(std::string_view(text));
  } catch (const tolvenar::InventoryBusyError& error) {
    thrown = std::string_view(error.what()) == tolvenar::InventoryBusyError::DEFAULT_MESSAGE;
  }
  check(thrown == busy, "assertInventoryAvailable disagrees");
  return 0;
}
