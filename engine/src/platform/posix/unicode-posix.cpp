/*
 * Turns UTF-8 text into its canonical decomposition (NFD) with utf8proc: é becomes e followed by a
 * combining acute accent.
 */
#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "platform/platform.hpp"

namespace tolvenar::platform {

std::string nfd(std::string_view utf8) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()), static_cast<utf8proc_ssize_t>(utf8.size()),
      &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
  // Text that can't be mapped, such as invalid UTF-8, comes back unchanged.
  if (length < 0) return std::string(utf8);
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

}  // namespace tolvenar::platform
