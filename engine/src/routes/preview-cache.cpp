/*
 * Decides whether a stored preview can be returned in place of a new calculation. The fields are
 * checked one after another and the first failure ends with nullopt, so the caller gets the whole
 * preview unchanged or nothing. No state is kept here: the clock and the configuration come in as
 * arguments.
 */
#include "routes/preview-cache.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "routes/route-dates.hpp"
#include "util/time.hpp"

namespace tolvenar {

namespace {

using namespace std::chrono;

// Identifiers and form values may come as numbers or texts; they are compared as texts.
std::optional<std::string> asText(const Json& value) { return scalarText(value); }

bool isCount(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>() >= 0;
  if (!value.is_number_float()) return false;
  const double number = value.get<double>();
  // A float passes when it has no fractional part: 3.0 is a count, 3.5 is not.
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
  // A test dated in the future has a negative age and is refused; exactly 30 minutes still passes.
  if (age < milliseconds{0} || age > PREVIEW_TTL_MS) return std::nullopt;

  const auto storeId = asText(preview.value("storeId", Json()));
  if (!storeId ||
      std::find(config.storeIds.begin(), config.storeIds.end(), *storeId) == config.storeIds.end())
    return std::nullopt;

  // An empty optional differs from any string, even an empty one, so a field that yields no text
  // refuses the preview.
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
