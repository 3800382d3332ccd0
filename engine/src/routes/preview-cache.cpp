#include "routes/preview-cache.hpp"

#include <algorithm>

#include "report/valuation.hpp"
#include "util/json-fields.hpp"
#include "util/time.hpp"

namespace tolvenar {

using namespace std::chrono;

template <typename V, RecordOf<CalibrationPreview> R>
void fields(V& v, R& preview) {
  v.value("amount", eurosOf(preview.amountCents));  // as the query's result writes it
  v.number("products", preview.products);
  v.text("verification", preview.verification);
  v.texts("warnings", preview.warnings);
  v.textIfAny("source", preview.source);
  v.text("storeId", preview.storeId);
  v.text("store", preview.store);
  v.text("date", preview.date);
  v.text("method", preview.method);
  v.text("hide", preview.hide);
  v.value("testedAt", isoTime(preview.testedAt));
}

Json toJson(const CalibrationPreview& preview) { return FieldWriter::tree(preview); }

bool reusablePreview(const CalibrationPreview& preview, const PreviewConfig& config,
                     system_clock::time_point now) {
  const auto age = duration_cast<milliseconds>(now - preview.testedAt);
  if (age < milliseconds{0} || age > PREVIEW_TTL_MS) return false;
  if (std::find(config.storeIds.begin(), config.storeIds.end(), preview.storeId) == config.storeIds.end())
    return false;
  if (preview.date != config.date || preview.method != config.method || preview.hide != config.hide) return false;
  if (preview.products < 0) return false;
  return preview.verification == "total verifie" || preview.verification == "somme des lignes";
}

}  // namespace tolvenar
