#pragma once

#include <cstddef>
#include <string>

namespace tolvenar {

// Lower-case hexadecimal of `bytes` bytes from the system's cryptographic source.
std::string randomHex(std::size_t bytes);

// Random UUID, version 4, lower case.
std::string randomUuid();

}  // namespace tolvenar
