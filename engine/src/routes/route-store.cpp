#include "routes/route-store.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "platform/platform.hpp"
#include "routes/route-dates.hpp"
#include "util/errors.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/log.hpp"
#include "util/json-file.hpp"

namespace tolvenar {
namespace {

constexpr std::string_view ROUTE_FILE = "route.json";

// Control characters become spaces, then spaces are trimmed; no length cut.
std::string cleanText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

// A request value as text, the way identifiers typed as numbers or texts compare equal.
std::string asText(const Json& value) { return scalarText(value).value_or(""); }

bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return value.is_object() || value.is_array();
}

// A number given as JSON number or as decimal text; none otherwise.
std::optional<double> asNumber(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = trim(value.get_ref<const std::string&>());
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

const Json& field(const Json& object, const char* key) {
  static const Json absent;
  if (!object.is_object()) return absent;
  const auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

bool isDateShape(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

std::string_view csvPrefix(RouteKind kind) {
  switch (kind) {
    case RouteKind::Monthly:
      return "ROUTE";
    case RouteKind::Single:
      return "VALORISATION";
    case RouteKind::Catchup:
      return "RATTRAPAGE";
  }
  return "ROUTE";
}

template <typename Enum, std::size_t N>
std::optional<Enum> fromText(const Json& value, const Enum (&all)[N]) {
  if (!value.is_string()) return std::nullopt;
  for (Enum candidate : all) {
    if (toText(candidate) == value.get_ref<const std::string&>()) return candidate;
  }
  return std::nullopt;
}

constexpr RouteKind ALL_KINDS[] = {RouteKind::Monthly, RouteKind::Single, RouteKind::Catchup};
constexpr RoutePhase ALL_ROUTE_PHASES[] = {RoutePhase::Ready, RoutePhase::Running, RoutePhase::Waiting,
                                           RoutePhase::Done, RoutePhase::Interrupted};
constexpr StepPhase ALL_STEP_PHASES[] = {StepPhase::Pending, StepPhase::Running, StepPhase::Waiting,
                                         StepPhase::Done, StepPhase::Interrupted};
constexpr RowStatus ALL_STATUSES[] = {RowStatus::Pending, RowStatus::Ok, RowStatus::Error,
                                      RowStatus::AlreadyPresent};

// --- route.json ---------------------------------------------------------------------------

template <typename T>
Json orNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json toJson(const Row& row) {
  Json json = Json::object();
  json["id"] = row.id;
  json["name"] = row.name;
  json["date"] = row.date;
  json["month"] = row.month;
  json["status"] = toText(row.status);
  json["value"] = row.valueCents ? euros(*row.valueCents) : Json(nullptr);
  json["products"] = orNull(row.products);
  json["durationMs"] = orNull(row.durationMs);
  json["worker"] = orNull(row.worker);
  json["detail"] = row.detail;
  if (row.verification) json["verification"] = *row.verification;
  if (row.source) json["source"] = *row.source;
  if (row.finishedAt) json["finishedAt"] = *row.finishedAt;
  return json;
}

Json toJson(const Step& step) {
  Json results = Json::array();
  for (const Row& row : step.results) results.push_back(toJson(row));
  Json json = Json::object();
  json["id"] = step.id;
  json["date"] = step.date;
  json["month"] = step.month;
  json["phase"] = toText(step.phase);
  json["startedAt"] = orNull(step.startedAt);
  json["finishedAt"] = orNull(step.finishedAt);
  json["filename"] = step.filename;
  json["results"] = std::move(results);
  return json;
}

namespace {


// Readers of stored records: a field of the wrong type reads as absent rather than losing the route.
std::string text(const Json& object, const char* key) {
  return asText(field(object, key));
}

std::optional<std::string> optText(const Json& object, const char* key) {
  const Json& value = field(object, key);
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

std::optional<std::int64_t> optInteger(const Json& object, const char* key) {
  const Json& value = field(object, key);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float() && std::isfinite(value.get<double>())) return std::llround(value.get<double>());
  return std::nullopt;
}

std::optional<std::int64_t> optCents(const Json& object, const char* key) {
  const Json& value = field(object, key);
  if (!value.is_number() || !std::isfinite(value.get<double>())) return std::nullopt;
  if (value.is_number_integer()) return value.get<std::int64_t>() * 100;
  return std::llround(value.get<double>() * 100);
}

std::optional<Row> rowFromJson(const Json& json) {
  const auto status = fromText(field(json, "status"), ALL_STATUSES);
  if (!json.is_object() || !status) return std::nullopt;
  Row row;
  row.id = text(json, "id");
  row.name = text(json, "name");
  row.date = text(json, "date");
  row.month = text(json, "month");
  row.status = *status;
  row.valueCents = optCents(json, "value");
  row.products = optInteger(json, "products");
  row.durationMs = optInteger(json, "durationMs");
  row.worker = optInteger(json, "worker");
  row.detail = text(json, "detail");
  row.verification = optText(json, "verification");
  row.source = optText(json, "source");
  row.finishedAt = optText(json, "finishedAt");
  return row;
}

std::optional<Step> stepFromJson(const Json& json) {
  const auto phase = fromText(field(json, "phase"), ALL_STEP_PHASES);
  const Json& results = field(json, "results");
  if (!json.is_object() || !phase || !results.is_array()) return std::nullopt;
  Step step;
  step.id = text(json, "id");
  step.date = text(json, "date");
  step.month = text(json, "month");
  step.phase = *phase;
  step.startedAt = optText(json, "startedAt");
  step.finishedAt = optText(json, "finishedAt");
  step.filename = text(json, "filename");
  step.results.reserve(results.size());
  for (const Json& item : results) {
    auto row = rowFromJson(item);
    if (!row) return std::nullopt;
    step.results.push_back(std::move(*row));
  }
  return step;
}

Waiting waitingFromJson(const Json& json) {
  Waiting waiting;
  waiting.since = text(json, "since");
  waiting.retries = optInteger(json, "retries").value_or(0);
  waiting.nextRetryAt = text(json, "nextRetryAt");
  waiting.storeId = text(json, "storeId");
  waiting.store = text(json, "store");
  waiting.month = text(json, "month");
  waiting.date = text(json, "date");
  waiting.reason = text(json, "reason");
  return waiting;
}

// --- CSV ------------------------------------------------------------------------------------

// `scaled` holds the number times 10^decimals; written with a decimal comma, never through a locale.
std::string fixedComma(std::int64_t scaled, int decimals) {
  std::uint64_t magnitude =
      scaled < 0 ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  std::uint64_t unit = 1;
  for (int i = 0; i < decimals; ++i) unit *= 10;
  std::string fraction = std::to_string(magnitude % unit);
  fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
  return (scaled < 0 ? "-" : "") + std::to_string(magnitude / unit) + "," + fraction;
}

// Milliseconds to tenths of a second, halves rounded away from zero.
std::int64_t tenthsOfSecond(std::int64_t ms) {
  return ms >= 0 ? (ms + 50) / 100 : -((50 - ms) / 100);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Optional sign, digits, optionally one "." or "," followed by digits.
bool isPlainNumber(std::string_view cell) {
  std::size_t i = 0;
  if (i < cell.size() && (cell[i] == '+' || cell[i] == '-')) ++i;
  const std::size_t integerStart = i;
  while (i < cell.size() && isDigit(cell[i])) ++i;
  if (i == integerStart) return false;
  if (i == cell.size()) return true;
  if (cell[i] != '.' && cell[i] != ',') return false;
  const std::size_t fractionStart = ++i;
  while (i < cell.size() && isDigit(cell[i])) ++i;
  return i > fractionStart && i == cell.size();
}

// A spreadsheet would run a cell starting with = + @ or - as a formula.
bool looksLikeFormula(std::string_view cell) {
  const auto first = cell.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  const char c = cell[first];
  return (c == '=' || c == '+' || c == '@' || c == '-') && !isPlainNumber(cell);
}

void appendCell(std::string& out, std::string_view cell) {
  out += '"';
  if (looksLikeFormula(cell)) out += '\'';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendLine(std::string& out, std::initializer_list<std::string_view> cells) {
  bool first = true;
  for (std::string_view cell : cells) {
    if (!first) out += ';';
    appendCell(out, cell);
    first = false;
  }
  out += "\r\n";
}

std::string optionalNumber(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : std::string();
}

// --- route.json text ---------------------------------------------------------------------------

// Well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool isWellFormedUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t size = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
      size = 2;
    else if (c == 0xE0)
      size = 3, low = 0xA0;
    else if (c == 0xED)
      size = 3, high = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF)
      size = 3;
    else if (c == 0xF0)
      size = 4, low = 0x90;
    else if (c == 0xF4)
      size = 4, high = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3)
      size = 4;
    else
      return false;
    if (i + size > text.size()) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < size; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += size;
  }
  return true;
}

bool isPlainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The text jsonText(toJson(route), 2) gives, written straight from the record: the runner stores
// the whole route after every store, and building a JSON tree of 18,000 rows first would cost
// several times the disk write. The route-store tests hold the two forms equal.
class RouteText {
 public:
  explicit RouteText(std::size_t capacity) { out_.reserve(capacity); }

  std::string take() { return std::move(out_); }

  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!first_) newline();
    out_ += bracket;
    first_ = false;
  }
  // Keys are plain ASCII names written by this file, so they need no escaping.
  RouteText& key(std::string_view name) {
    item();
    out_ += '"';
    out_ += name;
    out_ += "\": ";
    return *this;
  }
  RouteText& element() {
    item();
    return *this;
  }

  void string(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isPlainJsonByte(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) {  // the common case: printable ASCII without quotes or backslashes
      out_ += '"';
      out_ += text;
      out_ += '"';
      return;
    }
    if (!isWellFormedUtf8(text.substr(i))) {
      out_ += jsonText(Json(text));  // the library's replacement of invalid bytes
      return;
    }
    out_ += '"';
    std::size_t plain = 0;
    for (; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(text, plain, i - plain);
      plain = i + 1;
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default: {
          static constexpr char HEX[] = "0123456789abcdef";
          out_ += "\\u00";
          out_ += HEX[c >> 4];
          out_ += HEX[c & 0xF];
        }
      }
    }
    out_.append(text, plain, text.size() - plain);
    out_ += '"';
  }
  void integer(std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, static_cast<std::size_t>(end - digits));
  }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void null() { out_ += "null"; }
  void cents(std::int64_t value) {
    // Below 10^15 cents the shortest text that reads back as cents / 100 is the decimal form
    // itself, which is what the library writes; beyond that, let it decide.
    if (value % 100 == 0) return integer(value / 100);
    if (value <= -1'000'000'000'000'000 || value >= 1'000'000'000'000'000) {
      out_ += jsonText(euros(value));
      return;
    }
    std::string text = fixedComma(value, 2);
    text[text.size() - 3] = '.';
    if (text.back() == '0') text.pop_back();
    out_ += text;
  }
  template <typename T, typename Write>
  void optional(const std::optional<T>& value, Write write) {
    if (value)
      write(*value);
    else
      null();
  }
  void optionalText(const std::optional<std::string>& value) {
    optional(value, [this](const std::string& text) { string(text); });
  }
  void optionalInteger(const std::optional<std::int64_t>& value) {
    optional(value, [this](std::int64_t number) { integer(number); });
  }

 private:
  void item() {
    if (!first_) out_ += ',';
    newline();
    first_ = false;
  }
  void newline() {
    static constexpr std::string_view BLANKS = "                                ";
    out_ += '\n';
    for (std::size_t left = depth_ * 2; left > 0;) {
      const std::size_t part = std::min(left, BLANKS.size());
      out_ += BLANKS.substr(0, part);
      left -= part;
    }
  }

  std::string out_;
  std::size_t depth_ = 0;
  bool first_ = true;
};

void writeRow(RouteText& out, const Row& row) {
  out.open('{');
  out.key("id").string(row.id);
  out.key("name").string(row.name);
  out.key("date").string(row.date);
  out.key("month").string(row.month);
  out.key("status").string(toText(row.status));
  out.key("value").optional(row.valueCents, [&](std::int64_t cents) { out.cents(cents); });
  out.key("products").optionalInteger(row.products);
  out.key("durationMs").optionalInteger(row.durationMs);
  out.key("worker").optionalInteger(row.worker);
  out.key("detail").string(row.detail);
  if (row.verification) out.key("verification").string(*row.verification);
  if (row.source) out.key("source").string(*row.source);
  if (row.finishedAt) out.key("finishedAt").string(*row.finishedAt);
  out.close('}');
}

void writeStep(RouteText& out, const Step& step) {
  out.open('{');
  out.key("id").string(step.id);
  out.key("date").string(step.date);
  out.key("month").string(step.month);
  out.key("phase").string(toText(step.phase));
  out.key("startedAt").optionalText(step.startedAt);
  out.key("finishedAt").optionalText(step.finishedAt);
  out.key("filename").string(step.filename);
  out.key("results").open('[');
  for (const Row& row : step.results) writeRow(out.element(), row);
  out.close(']');
  out.close('}');
}

void writeWaiting(RouteText& out, const Waiting& waiting) {
  out.open('{');
  out.key("since").string(waiting.since);
  out.key("retries").integer(waiting.retries);
  out.key("nextRetryAt").string(waiting.nextRetryAt);
  out.key("storeId").string(waiting.storeId);
  out.key("store").string(waiting.store);
  out.key("month").string(waiting.month);
  out.key("date").string(waiting.date);
  out.key("reason").string(waiting.reason);
  out.close('}');
}

}  // namespace

Json toJson(const Waiting& waiting) {
  Json json = Json::object();
  json["since"] = waiting.since;
  json["retries"] = waiting.retries;
  json["nextRetryAt"] = waiting.nextRetryAt;
  json["storeId"] = waiting.storeId;
  json["store"] = waiting.store;
  json["month"] = waiting.month;
  json["date"] = waiting.date;
  json["reason"] = waiting.reason;
  return json;
}

std::string_view toText(RouteKind kind) {
  switch (kind) {
    case RouteKind::Monthly:
      return "monthly";
    case RouteKind::Single:
      return "single";
    case RouteKind::Catchup:
      return "catchup";
  }
  return "monthly";
}

std::string_view toText(RoutePhase phase) {
  switch (phase) {
    case RoutePhase::Ready:
      return "ready";
    case RoutePhase::Running:
      return "running";
    case RoutePhase::Waiting:
      return "waiting";
    case RoutePhase::Done:
      return "done";
    case RoutePhase::Interrupted:
      return "interrupted";
  }
  return "ready";
}

std::string_view toText(StepPhase phase) {
  switch (phase) {
    case StepPhase::Pending:
      return "pending";
    case StepPhase::Running:
      return "running";
    case StepPhase::Waiting:
      return "waiting";
    case StepPhase::Done:
      return "done";
    case StepPhase::Interrupted:
      return "interrupted";
  }
  return "pending";
}

std::string_view toText(RowStatus status) {
  switch (status) {
    case RowStatus::Pending:
      return "EN_ATTENTE";
    case RowStatus::Ok:
      return "OK";
    case RowStatus::Error:
      return "ERREUR";
    case RowStatus::AlreadyPresent:
      return "DEJA_PRESENT";
  }
  return "EN_ATTENTE";
}

bool isDone(RowStatus status) {
  return status != RowStatus::Pending;
}

Step* Route::findStep(std::string_view stepId) {
  for (Step& step : steps) {
    if (step.id == stepId) return &step;
  }
  return nullptr;
}

const Step* Route::findStep(std::string_view stepId) const {
  return const_cast<Route*>(this)->findStep(stepId);
}

Json euros(std::int64_t cents) {
  if (cents % 100 == 0) return Json(cents / 100);
  return Json(static_cast<double>(cents) / 100.0);
}

Json toJson(const Route& route) {
  Json storeIds = Json::array();
  for (const std::string& id : route.storeIds) storeIds.push_back(id);
  Json stores = Json::array();
  for (const Store& store : route.stores) {
    Json item = Json::object();
    item["id"] = store.id;
    item["name"] = store.name;
    stores.push_back(std::move(item));
  }
  Json steps = Json::array();
  for (const Step& step : route.steps) steps.push_back(toJson(step));

  Json json = Json::object();
  json["id"] = route.id;
  json["kind"] = toText(route.kind);
  if (route.localOnly) json["localOnly"] = *route.localOnly;
  json["groupId"] = route.groupId;
  json["groupName"] = route.groupName;
  json["workers"] = route.workers;
  json["method"] = route.method;
  json["methodLabel"] = route.methodLabel;
  json["hide"] = route.hide;
  json["hideLabel"] = route.hideLabel;
  json["storeIds"] = std::move(storeIds);
  json["stores"] = std::move(stores);
  json["phase"] = toText(route.phase);
  json["createdAt"] = route.createdAt;
  json["updatedAt"] = route.updatedAt;
  json["startedAt"] = orNull(route.startedAt);
  json["finishedAt"] = orNull(route.finishedAt);
  json["message"] = route.message;
  json["steps"] = std::move(steps);
  if (route.requestedWorkers) json["requestedWorkers"] = *route.requestedWorkers;
  if (route.waiting) json["waiting"] = *route.waiting ? toJson(**route.waiting) : Json(nullptr);
  return json;
}

std::string routeFileText(const Route& route) {
  std::size_t rows = 0;
  for (const Step& step : route.steps) rows += step.results.size();
  RouteText out(4096 + route.stores.size() * 96 + route.steps.size() * 512 + rows * 480);
  out.open('{');
  out.key("id").string(route.id);
  out.key("kind").string(toText(route.kind));
  if (route.localOnly) out.key("localOnly").boolean(*route.localOnly);
  out.key("groupId").string(route.groupId);
  out.key("groupName").string(route.groupName);
  out.key("workers").integer(route.workers);
  out.key("method").string(route.method);
  out.key("methodLabel").string(route.methodLabel);
  out.key("hide").string(route.hide);
  out.key("hideLabel").string(route.hideLabel);
  out.key("storeIds").open('[');
  for (const std::string& id : route.storeIds) out.element().string(id);
  out.close(']');
  out.key("stores").open('[');
  for (const Store& store : route.stores) {
    out.element().open('{');
    out.key("id").string(store.id);
    out.key("name").string(store.name);
    out.close('}');
  }
  out.close(']');
  out.key("phase").string(toText(route.phase));
  out.key("createdAt").string(route.createdAt);
  out.key("updatedAt").string(route.updatedAt);
  out.key("startedAt").optionalText(route.startedAt);
  out.key("finishedAt").optionalText(route.finishedAt);
  out.key("message").string(route.message);
  out.key("steps").open('[');
  for (const Step& step : route.steps) writeStep(out.element(), step);
  out.close(']');
  if (route.requestedWorkers) out.key("requestedWorkers").integer(*route.requestedWorkers);
  if (route.waiting) {
    out.key("waiting").optional(*route.waiting, [&](const Waiting& waiting) { writeWaiting(out, waiting); });
  }
  out.close('}');
  return out.take();
}

std::optional<Route> routeFromJson(const Json& json) {
  const auto kind = fromText(field(json, "kind"), ALL_KINDS);
  const auto phase = fromText(field(json, "phase"), ALL_ROUTE_PHASES);
  const Json& steps = field(json, "steps");
  if (!json.is_object() || !field(json, "id").is_string() || !kind || !phase || !steps.is_array()) {
    return std::nullopt;
  }
  Route route;
  route.id = text(json, "id");
  route.kind = *kind;
  if (const Json& localOnly = field(json, "localOnly"); localOnly.is_boolean())
    route.localOnly = localOnly.get<bool>();
  route.groupId = text(json, "groupId");
  route.groupName = text(json, "groupName");
  route.workers = optInteger(json, "workers").value_or(1);
  route.method = text(json, "method");
  route.methodLabel = text(json, "methodLabel");
  route.hide = text(json, "hide");
  route.hideLabel = text(json, "hideLabel");
  for (const Json& id : field(json, "storeIds")) route.storeIds.push_back(asText(id));
  for (const Json& store : field(json, "stores"))
    route.stores.push_back({text(store, "id"), text(store, "name")});
  route.phase = *phase;
  route.createdAt = text(json, "createdAt");
  route.updatedAt = text(json, "updatedAt");
  route.startedAt = optText(json, "startedAt");
  route.finishedAt = optText(json, "finishedAt");
  route.message = text(json, "message");
  route.steps.reserve(steps.size());
  for (const Json& item : steps) {
    auto step = stepFromJson(item);
    if (!step) return std::nullopt;
    route.steps.push_back(std::move(*step));
  }
  route.requestedWorkers = optInteger(json, "requestedWorkers");
  if (const Json& waiting = field(json, "waiting"); waiting.is_object()) {
    route.waiting = std::optional<Waiting>(waitingFromJson(waiting));
  } else if (waiting.is_null() && json.contains("waiting")) {
    route.waiting = std::optional<Waiting>();
  }
  return route;
}

Json toJson(const Summary& summary) {
  Json json = Json::object();
  json["completed"] = summary.completed;
  json["success"] = summary.success;
  json["errors"] = summary.errors;
  json["skipped"] = summary.skipped;
  json["total"] = summary.total;
  json["totalValue"] = euros(summary.totalValueCents);
  return json;
}

Json toJson(const HistoryEntry& entry) {
  Json json = Json::object();
  json["id"] = entry.id;
  json["kind"] = toText(entry.kind);
  json["groupName"] = entry.groupName;
  json["workers"] = entry.workers;
  json["from"] = orNull(entry.from);
  json["to"] = orNull(entry.to);
  json["phase"] = toText(entry.phase);
  json["updatedAt"] = entry.updatedAt;
  json["message"] = entry.message;
  json.update(toJson(entry.summary));
  return json;
}

Route buildPlan(const Json& request, const std::vector<Store>& known) {
  // 1. Stores: as text, first appearance kept.
  std::vector<std::string> storeIds;
  std::unordered_set<std::string> seen;
  if (const Json& given = field(request, "storeIds"); given.is_array()) {
    for (const Json& value : given) {
      std::string id = asText(value);
      if (seen.insert(id).second) storeIds.push_back(std::move(id));
    }
  }
  if (storeIds.empty()) throw UserError("Sélectionne au moins un magasin.");
  if (storeIds.size() > MAX_ROUTE_STORES) throw UserError("Trop de magasins dans la sélection.");
  std::unordered_map<std::string, std::string> names;
  for (const Store& store : known) names.emplace(store.id, store.name);
  for (const std::string& id : storeIds) {
    if (!names.contains(id))
      throw UserError("La sélection contient un magasin inconnu. Analyse à nouveau Hiboutik.");
  }

  // 2. Workers.
  const auto workers = asNumber(field(request, "workers"));
  if (!workers || *workers != std::trunc(*workers) || *workers < 1 || *workers > 4) {
    throw UserError("Choisis entre 1 et 4 workers.");
  }

  // 3. Dates.
  const auto kind = fromText(field(request, "kind"), ALL_KINDS);
  std::vector<std::string> dates;
  if (kind == RouteKind::Monthly || kind == RouteKind::Catchup) {
    dates = makeDates(asText(field(request, "fromMonth")), asText(field(request, "toMonth")));
  } else if (const Json& date = field(request, "date"); kind == RouteKind::Single && date.is_string() &&
                                                        isDateShape(date.get_ref<const std::string&>())) {
    dates.push_back(date.get<std::string>());
  } else {
    throw UserError("Date ou type de route invalide.");
  }

  // 4. Real calendar days only.
  for (const std::string& date : dates) {
    if (!isCalendarDay(date)) throw UserError("Date de valorisation incorrecte.");
  }

  // 5. Catch-up: only the targeted pairs, and only the dates that have one.
  std::unordered_map<std::string, std::unordered_set<std::string>> targeted;  // date -> store ids
  if (kind == RouteKind::Catchup) {
    const Json& targets = field(request, "targets");
    if (!targets.is_array() || targets.empty()) throw UserError("Aucun couple magasin/mois à valoriser.");
    for (const Json& target : targets) {
      const Json& date = field(target, "date");
      const std::string id = asText(field(target, "id"));
      const bool knownDate = date.is_string() && std::find(dates.begin(), dates.end(),
                                                           date.get_ref<const std::string&>()) != dates.end();
      if (!knownDate || !seen.contains(id)) {
        throw UserError("Couple de rattrapage invalide.");
      }
      targeted[date.get<std::string>()].insert(id);
    }
    std::erase_if(dates, [&](const std::string& date) { return !targeted.contains(date); });
  }

  // 6. and 7. The record.
  Route route;
  route.id = randomUuid();
  route.kind = *kind;
  if (route.kind == RouteKind::Catchup) route.localOnly = truthy(field(request, "localOnly"));
  route.groupId = cleanText(asText(field(request, "groupId")));
  route.groupName =
      std::string(utf16Prefix(cleanText(asText(field(request, "groupName"))), GROUP_NAME_UNITS));
  if (route.groupName.empty()) route.groupName = "SÉLECTION";
  route.workers = static_cast<std::int64_t>(*workers);
  route.method = asText(field(request, "method"));
  route.methodLabel = cleanText(asText(field(request, "methodLabel")));
  if (route.methodLabel.empty()) route.methodLabel = route.method;
  route.hide = asText(field(request, "hide"));
  route.hideLabel = cleanText(asText(field(request, "hideLabel")));
  if (route.hideLabel.empty()) route.hideLabel = route.hide;
  route.storeIds = storeIds;
  for (const std::string& id : storeIds) route.stores.push_back({id, names.at(id)});
  route.phase = RoutePhase::Ready;
  route.createdAt = isoNow();
  route.updatedAt = route.createdAt;
  route.message = "Route préparée.";

  const std::string groupSlug = slug(route.groupName);
  route.steps.reserve(dates.size());
  for (const std::string& date : dates) {
    Step step;
    step.id = std::to_string(route.steps.size() + 1);
    step.date = date;
    step.month = date.substr(0, 7);
    step.phase = StepPhase::Pending;
    step.filename =
        std::string(csvPrefix(route.kind)) + "_" + step.month + "_" + date + "_" + groupSlug + ".csv";
    const auto* targets = route.kind == RouteKind::Catchup ? &targeted.at(date) : nullptr;
    for (const Store& store : route.stores) {
      if (targets && !targets->contains(store.id)) continue;
      Row row;
      row.id = store.id;
      row.name = store.name;
      row.date = step.date;
      row.month = step.month;
      step.results.push_back(std::move(row));
    }
    route.steps.push_back(std::move(step));
  }
  return route;
}

Summary summarize(const Route& route) {
  Summary summary;
  for (const Step& step : route.steps) {
    for (const Row& row : step.results) {
      ++summary.total;
      if (isDone(row.status)) ++summary.completed;
      if (row.status == RowStatus::Ok) {
        ++summary.success;
        summary.totalValueCents += row.valueCents.value_or(0);
      }
      if (row.status == RowStatus::Error) ++summary.errors;
      if (row.status == RowStatus::AlreadyPresent) ++summary.skipped;
    }
  }
  return summary;
}

std::string slug(std::string_view text) {
  const std::string decomposed = platform::nfd(cleanText(text));
  std::string out;
  bool inRun = false;
  for (std::size_t i = 0; i < decomposed.size(); ++i) {
    const auto c = static_cast<unsigned char>(decomposed[i]);
    // Combining marks U+0300 to U+036F: what is left of an accent after decomposition.
    if (i + 1 < decomposed.size()) {
      const auto next = static_cast<unsigned char>(decomposed[i + 1]);
      if ((c == 0xCC && next >= 0x80 && next <= 0xBF) || (c == 0xCD && next >= 0x80 && next <= 0xAF)) {
        ++i;
        continue;
      }
    }
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (kept) {
      out += static_cast<char>(c);
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  const auto first = out.find_first_not_of('_');
  out = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of('_') - first + 1);
  out.resize(std::min<std::size_t>(out.size(), 50));
  return out.empty() ? "GROUPE" : out;
}

bool isRouteId(std::string_view id) {
  if (id.size() != 36) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || c == '-'; });
}

std::string monthCsv(const Route& route, const Step& step) {
  std::string out = "\xEF\xBB\xBF";
  out.reserve(256 + step.results.size() * 160);
  appendLine(out, {"magasin_id", "magasin", "mois", "date_stock", "methode", "hors_stock", "valeur_stock_eur",
                   "nb_produits", "verification", "statut", "worker", "duree_secondes", "message"});
  for (const Row& row : step.results) {
    const std::string value =
        row.status == RowStatus::Ok && row.valueCents ? fixedComma(*row.valueCents, 2) : std::string();
    const std::string seconds =
        row.durationMs ? fixedComma(tenthsOfSecond(*row.durationMs), 1) : std::string();
    appendLine(out, {row.id, row.name, step.month, step.date, route.methodLabel, route.hideLabel, value,
                     optionalNumber(row.products), row.verification.value_or(""), toText(row.status),
                     optionalNumber(row.worker), seconds, row.detail});
  }
  return out;
}

RouteStore::RouteStore(fs::path routesFolder) : routes_(std::move(routesFolder)) {}

fs::path RouteStore::folderOf(std::string_view id) const {
  if (!isRouteId(id)) throw UserError("Identifiant de route invalide.");
  return routes_ / platform::pathFromUtf8(id);
}

void RouteStore::persist(Route& route) const {
  const fs::path folder = folderOf(route.id);
  route.updatedAt = isoNow();
  fs::create_directories(folder);
  // The steps of atomicJson, fed with text written straight from the record.
  const fs::path file = folder / ROUTE_FILE;
  fs::path temporary = file;
  temporary += platform::pathFromUtf8("." + randomUuid().substr(0, 8) + ".tmp");
  platform::replaceFile(file, temporary, routeFileText(route));
}

void RouteStore::persist(Route& route, const Step& step) const {
  persist(route);
  writeMonth(route, step);
}

void RouteStore::writeMonth(const Route& route, const Step& step) const {
  const fs::path folder = folderOf(route.id);
  fs::create_directories(folder);
  const fs::path target = folder / platform::pathFromUtf8(step.filename);
  fs::path temporary = target;
  temporary += ".tmp";
  // The temporary name is fixed, so one left by an abrupt end would otherwise block this
  // month's file for good. Writes are blocking and one engine owns the workspace: a file
  // found here is always stale.
  std::error_code ignored;
  fs::remove(temporary, ignored);
  platform::replaceFile(target, temporary, monthCsv(route, step));
}

std::optional<Route> RouteStore::load(std::string_view id) const {
  const fs::path file = folderOf(id) / ROUTE_FILE;
  return routeFromJson(readJson(file, nullptr));
}

std::vector<Route> RouteStore::loadAll() const {
  std::vector<Route> routes;
  std::error_code ec;
  for (fs::directory_iterator it(routes_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::pathToUtf8(it->path().filename());
    if (!isRouteId(name) || !it->is_directory(ec)) continue;
    if (auto route = load(name)) routes.push_back(std::move(*route));
  }
  return routes;
}

std::vector<HistoryEntry> RouteStore::list(std::size_t limit) const {
  std::vector<Route> routes = loadAll();
  std::stable_sort(routes.begin(), routes.end(),
                   [](const Route& a, const Route& b) { return a.createdAt > b.createdAt; });
  std::vector<HistoryEntry> entries;
  for (const Route& route : routes) {
    if (entries.size() >= limit) break;
    HistoryEntry entry;
    entry.id = route.id;
    entry.kind = route.kind;
    entry.groupName = route.groupName;
    entry.workers = route.workers;
    if (!route.steps.empty()) {
      entry.from = route.steps.front().month;
      entry.to = route.steps.back().month;
    }
    entry.phase = route.phase;
    entry.updatedAt = route.updatedAt;
    entry.message = route.message;
    entry.summary = summarize(route);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::size_t RouteStore::recover() const {
  std::size_t recovered = 0;
  for (Route& route : loadAll()) {
    if (route.phase != RoutePhase::Running && route.phase != RoutePhase::Waiting) continue;
    route.phase = RoutePhase::Interrupted;
    route.message = "Exécution interrompue (fermeture de l’application). Reprise possible.";
    for (Step& step : route.steps) {
      if (step.phase == StepPhase::Running || step.phase == StepPhase::Waiting)
        step.phase = StepPhase::Interrupted;
    }
    route.waiting = std::optional<Waiting>();
    // One route that cannot be stored must not keep the others, or the engine, from starting;
    // it stays as it was and is recovered at the next start.
    try {
      persist(route);
      ++recovered;
    } catch (const std::exception& e) {
      logging::error("routes", "Route " + route.id + " laissée en cours, non enregistrée : " + e.what());
      continue;
    }
    // An abrupt end between route.json and the month file leaves the file one result behind:
    // the months the runner had reached are written again from the record. A file that cannot
    // be written now (open in a spreadsheet) is written again when the route resumes.
    for (const Step& step : route.steps) {
      if (step.phase == StepPhase::Pending) continue;
      try {
        writeMonth(route, step);
      } catch (const std::exception& e) {
        logging::warning("routes", "Fichier CSV de " + route.id + " non réécrit (il le sera à la reprise) : " + e.what());
      }
    }
  }
  return recovered;
}

std::optional<CsvFile> RouteStore::fileFor(const Route& route, std::string_view stepId) const {
  const Step* step = route.findStep(stepId);
  if (!step) throw UserError("Mois introuvable.");
  const fs::path file = folderOf(route.id) / platform::pathFromUtf8(step->filename);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return CsvFile{file, step->filename};
}

}  // namespace tolvenar
