/*
 * Decomposes UTF-8 text into Unicode form NFD, so that an accented letter becomes its base letter
 * followed by combining marks: "é", bytes C3 A9, comes back as 65 CC 81. Windows normalises UTF-16
 * only, so the text is widened, decomposed and narrowed again. When a checked step fails, the
 * input is returned unchanged rather than an error raised.
 */
#include <windows.h>

#include <string>

#include "platform/platform.hpp"

namespace tolvenar::platform {

std::string nfd(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // The strict flag makes malformed UTF-8 fail here, so it is returned as it came instead of with
  // replacement characters.
  const int wideSize = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (wideSize <= 0) return std::string(utf8);
  std::wstring wide(static_cast<std::size_t>(wideSize), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), wideSize);

  // The first answer is an estimate; the system asks for more room when it falls short.
  int estimate = NormalizeString(NormalizationD, wide.data(), wideSize, nullptr, 0);
  std::wstring decomposed;
  for (int attempt = 0; attempt < 8 && estimate > 0; ++attempt) {
    decomposed.resize(static_cast<std::size_t>(estimate));
    const int written = NormalizeString(NormalizationD, wide.data(), wideSize, decomposed.data(), estimate);
    if (written > 0) {
      decomposed.resize(static_cast<std::size_t>(written));
      break;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::string(utf8);
    // With too small a buffer the result is negative, and its magnitude is the next size to try.
    estimate = -written;
    // Left empty, so that running out of attempts ends in the fallback below.
    decomposed.clear();
  }
  if (decomposed.empty()) return std::string(utf8);

  const int outSize = WideCharToMultiByte(CP_UTF8, 0, decomposed.data(), static_cast<int>(decomposed.size()),
                                          nullptr, 0, nullptr, nullptr);
  if (outSize <= 0) return std::string(utf8);
  std::string out(static_cast<std::size_t>(outSize), '\0');
  WideCharToMultiByte(CP_UTF8, 0, decomposed.data(), static_cast<int>(decomposed.size()), out.data(), outSize,
                      nullptr, nullptr);
  return out;
}

}  // namespace tolvenar::platform
