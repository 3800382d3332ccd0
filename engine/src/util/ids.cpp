/*
 * Turns bytes from the platform's random source into hexadecimal text, plain or laid out as a
 * UUID.
 */
#include "util/ids.hpp"

#include <array>
#include <vector>

#include "platform/platform.hpp"

namespace tolvenar {
namespace {

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  platform::randomBytes(data);
  return hex(data.data(), data.size());
}

std::string randomUuid() {
  std::array<unsigned char, 16> b{};
  platform::randomBytes(b);
  // The high half of byte 6 becomes the version, 4: 0xAB gives 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become the variant, 10: 0xFF gives 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string h = hex(b.data(), b.size());
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' + h.substr(20);
}

}  // namespace tolvenar
