#include "routes/preview-cache.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "routes/route-dates.hpp"

namespace tolvenar {

namespace {

using namespace std::chrono;

// Identifiers and form values may come as numbers or texts; they are compared as texts.
std::optional<std::string> asText(const Json& value) { return scalarText(value); }

bool digitsAt(const std::string& text, std::size_t from, std::size_t count) {
  if (text.size() < from + count) return false;
  return std::all_of(text.begin() + from, text.begin() + from + count,
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// The times this engine writes: YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z.
std::optional<system_clock::time_point> parseIsoTime(const std::string& text) {
  if (!digitsAt(text, 0, 4) || text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || !digitsAt(text, 11, 2) || !digitsAt(text, 14, 2) ||
      !digitsAt(text, 17, 2) || !isCalendarDay(text.substr(0, 10)))
    return std::nullopt;
  std::size_t at = 19;
  long long millis = 0;
  if (text[at] == '.') {
    const std::size_t first = ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == first) return std::nullopt;
    std::string fraction = text.substr(first, std::min<std::size_t>(at - first, 3));
    fraction.resize(3, '0');
    millis = std::stoll(fraction);
  }
  if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  const int hours = std::stoi(text.substr(11, 2));
  const int minutes = std::stoi(text.substr(14, 2));
  const int seconds = std::stoi(text.substr(17, 2));
  if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  const year_month_day day{year{std::stoi(text.substr(0, 4))},
                           month{static_cast<unsigned>(std::stoi(text.substr(5, 2)))},
                           std::chrono::day{static_cast<unsigned>(std::stoi(text.substr(8, 2)))}};
  return system_clock::time_point{sys_days{day}} + std::chrono::hours{hours} + std::chrono::minutes{minutes} +
         std::chrono::seconds{seconds} + milliseconds{millis};
}

bool isCount(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>() >= 0;
  if (!value.is_number_float()) return false;
  const double number = value.get<double>();
  return std::isfinite(number) && number >= 0 && number == std::floor(number);
}

}  // namespace

std::optional<Json> reusablePreview(const Json& preview, const PreviewConfig& config,
                                    system_clock::time_point now) {
  if (!preview.is_object()) return std::nullopt;

  const Json testedAt = preview.value("testedAt", Json());
  if (!testedAt.is_string()) return std::nullopt;
  const auto tested = parseIsoTime(testedAt.get<std::string>());
  if (!tested) return std::nullopt;
  const auto age = duration_cast<milliseconds>(now - *tested);
  if (age < milliseconds{0} || age > PREVIEW_TTL_MS) return std::nullopt;

  const auto storeId = asText(preview.value("storeId", Json()));
  if (!storeId ||
      std::find(config.storeIds.begin(), config.storeIds.end(), *storeId) == config.storeIds.end())
    return std::nullopt;

  if (asText(preview.value("date", Json())) != config.date ||
      asText(preview.value("method", Json())) != config.method ||
      asText(preview.value("hide", Json())) != config.hide)
    return std::nullopt;

  const Json amount = preview.value("amount", Json());
  if (!amount.is_number() || !std::isfinite(amount.get<double>())) return std::nullopt;
  if (!isCount(preview.value("products", Json()))) return std::nullopt;
  const Json verification = preview.value("verification", Json());
  if (verification != "total verifie" && verification != "somme des lignes") return std::nullopt;
  return preview;
}

}  // namespace tolvenar
