#include "routes/route-json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <string_view>
#include <type_traits>

#include "util/json-fields.hpp"

namespace tolvenar {

// --- The field lists --------------------------------------------------------------------------
//
// Each list names the fields of one record in the order of route.json, with the kind of each
// field (util/json-fields.hpp); a visitor (the JSON tree, the route.json text, the reader) gives
// the kinds their form:
//   text             always present
//   text(optional)   null when unset          textIfSet      left out when unset
//   number           always present
//   number(optional) null when unset          numberIfSet    left out when unset
//   flagIfSet        a boolean, left out when unset
//   cents            euros in the file, null when unset
//   choice           an enum as its toText
//   texts, records   arrays
//   nullableIfSet    left out, null or the record

template <typename V, RecordOf<Store> R>
void fields(V& v, R& store) {
  v.text("id", store.id);
  v.text("name", store.name);
}

// The reader finds fields by key, so renaming a key makes the values in saved files read as
// absent. The order of the calls decides the order in the written text.
template <typename V, RecordOf<Row> R>
void fields(V& v, R& row) {
  v.text("id", row.id);
  v.text("name", row.name);
  v.text("date", row.date);
  v.text("month", row.month);
  v.choice("status", row.status);
  v.cents("value", row.valueCents);
  v.number("products", row.products);
  v.number("durationMs", row.durationMs);
  v.number("worker", row.worker);
  v.text("detail", row.detail);
  v.textIfSet("verification", row.verification);
  v.textIfSet("source", row.source);
  v.textIfSet("finishedAt", row.finishedAt);
}

// `status` in the rows, `phase` here and `results` must be readable; the other fields of a step
// may be missing.
template <typename V, RecordOf<Step> R>
void fields(V& v, R& step) {
  v.text("id", step.id);
  v.text("date", step.date);
  v.text("month", step.month);
  v.choice("phase", step.phase);
  v.text("startedAt", step.startedAt);
  v.text("finishedAt", step.finishedAt);
  v.text("filename", step.filename);
  v.records("results", step.results);
}

template <typename V, RecordOf<Waiting> R>
void fields(V& v, R& waiting) {
  v.text("since", waiting.since);
  v.number("retries", waiting.retries);
  v.text("nextRetryAt", waiting.nextRetryAt);
  v.text("storeId", waiting.storeId);
  v.text("store", waiting.store);
  v.text("month", waiting.month);
  v.text("date", waiting.date);
  v.text("reason", waiting.reason);
}

// localOnly, requestedWorkers and waiting are the fields left out when unset; the other optional
// ones are written as null.
template <typename V, RecordOf<Route> R>
void fields(V& v, R& route) {
  v.text("id", route.id);
  v.choice("kind", route.kind);
  v.flagIfSet("localOnly", route.localOnly);
  v.text("groupId", route.groupId);
  v.text("groupName", route.groupName);
  v.number("workers", route.workers);
  v.text("method", route.method);
  v.text("methodLabel", route.methodLabel);
  v.text("hide", route.hide);
  v.text("hideLabel", route.hideLabel);
  v.texts("storeIds", route.storeIds);
  v.records("stores", route.stores);
  v.choice("phase", route.phase);
  v.text("createdAt", route.createdAt);
  v.text("updatedAt", route.updatedAt);
  v.text("startedAt", route.startedAt);
  v.text("finishedAt", route.finishedAt);
  v.text("message", route.message);
  v.records("steps", route.steps);
  v.numberIfSet("requestedWorkers", route.requestedWorkers);
  v.nullableIfSet("waiting", route.waiting);
}

// The history's records: the JSON tree only.
template <typename V, RecordOf<Summary> R>
void fields(V& v, R& summary) {
  v.number("completed", summary.completed);
  v.number("success", summary.success);
  v.number("errors", summary.errors);
  v.number("skipped", summary.skipped);
  v.number("total", summary.total);
  v.value("totalValue", euros(summary.totalValueCents));
}

template <typename V, RecordOf<HistoryEntry> R>
void fields(V& v, R& entry) {
  v.text("id", entry.id);
  v.choice("kind", entry.kind);
  v.text("groupName", entry.groupName);
  v.number("workers", entry.workers);
  v.text("from", entry.from);
  v.text("to", entry.to);
  v.choice("phase", entry.phase);
  v.text("updatedAt", entry.updatedAt);
  v.text("message", entry.message);
  v.inlined(entry.summary);
}

namespace {

// --- The route.json text ------------------------------------------------------------------------

// Well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool isWellFormedUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t size = 0;
    // The lead byte narrows only the second byte: E0 needs at least A0 and F0 at least 90 to
    // refuse overlong forms, ED at most 9F to refuse surrogates, F4 at most 8F to stay within
    // U+10FFFF. Lead bytes C0, C1 and F5 upward match no branch and fail.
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
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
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

// Bytes from 0x80 up are not plain, because they must first pass the UTF-8 check.
bool isPlainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The text jsonText(toJson(route), 2) gives, written straight from the record: the runner stores
// the whole route after every store, and building a JSON tree of 18,000 rows first would cost
// several times the disk write. The route-json tests hold the two forms equal.
class RouteText {
 public:
  // The capacity is only a first reservation; the string still grows when the text is longer.
  explicit RouteText(std::size_t capacity) { out_.reserve(capacity); }

  // Moves the text out, so this is the last call on the object.
  std::string take() { return std::move(out_); }

  // Writes no separator itself: a nested container needs key() or element() before it, while the
  // outermost one starts the text directly.
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  // An empty container closes on the same line, as [] or {}. Afterwards first_ is false, because
  // the closed container is itself an item of its parent and the next item there needs a comma.
  void close(char bracket) {
    --depth_;
    if (!first_) newline();
    out_ += bracket;
    first_ = false;
  }
  // Keys are plain ASCII names of the field lists, so they need no escaping.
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
    // Only the rest from the first special byte is checked; the part before it is ASCII and cannot
    // split a sequence.
    if (!isWellFormedUtf8(text.substr(i))) {
      // Nothing of this text has been written yet, so the library can supply the whole quoted
      // string.
      out_ += jsonText(Json(text));  // the library's replacement of invalid bytes
      return;
    }
    out_ += '"';
    // Start of the run not yet copied. It begins at 0, not at i, so the plain beginning goes out
    // with the first run.
    std::size_t plain = 0;
    for (; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // Bytes of multi-byte characters are copied unescaped; the check above has already accepted
      // them.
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
    // The longest int64 text has 20 characters with its sign, so to_chars cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, static_cast<std::size_t>(end - digits));
  }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void null() { out_ += "null"; }
  // The text must equal what euros() gives through the library: 1200 becomes 12, 1250 becomes 12.5
  // and 1205 becomes 12.05.
  void cents(std::int64_t value) {
    // Below 10^15 cents the shortest text that reads back as cents / 100 is the decimal form
    // itself, which is what the library writes; beyond that, let it decide.
    if (value % 100 == 0) return integer(value / 100);
    // Leaving here for large amounts also keeps the lowest int64 value away from the negation
    // below.
    if (value <= -1'000'000'000'000'000 || value >= 1'000'000'000'000'000) {
      out_ += jsonText(euros(value));
      return;
    }
    const std::int64_t magnitude = value < 0 ? -value : value;
    // The sign is written apart, because -5 cents has 0 whole euros and would lose it; the result
    // is -0.05.
    if (value < 0) out_ += '-';
    integer(magnitude / 100);
    const auto hundredths = static_cast<int>(magnitude % 100);
    out_ += '.';
    out_ += static_cast<char>('0' + hundredths / 10);
    // A trailing zero is dropped, as in the shortest number form: 50 hundredths give .5, while 5
    // give .05.
    if (hundredths % 10 != 0) out_ += static_cast<char>('0' + hundredths % 10);
  }

 private:
  // The comma belongs to the item that follows it, so the last item never leaves one behind.
  void item() {
    if (!first_) out_ += ',';
    newline();
    first_ = false;
  }
  void newline() {
    static constexpr std::string_view BLANKS = "                                ";
    out_ += '\n';
    // Two blanks per level; an indent longer than BLANKS is written in several parts.
    for (std::size_t left = depth_ * 2; left > 0;) {
      const std::size_t part = std::min(left, BLANKS.size());
      out_ += BLANKS.substr(0, part);
      left -= part;
    }
  }

  std::string out_;
  std::size_t depth_ = 0;
  // True while the container just opened has no item yet. One flag is enough for all depths, since
  // closing a container sets the right state for its parent.
  bool first_ = true;
};

// Gives each kind of field the same form as TreeWriter, but straight into the shared text. A
// change to how one of them writes a kind must be made in the other too, or the saved text and the
// tree differ.
class TextWriter {
 public:
  explicit TextWriter(RouteText& out) : out_(out) {}

  // Used for the route itself and for nested records; the caller writes the key or separator
  // first.
  template <typename Record>
  void object(const Record& record) {
    out_.open('{');
    fields(*this, record);
    out_.close('}');
  }

  void text(const char* key, const std::string& value) { out_.key(key).string(value); }
  void text(const char* key, const std::optional<std::string>& value) {
    out_.key(key);
    if (value)
      out_.string(*value);
    else
      out_.null();
  }
  void textIfSet(const char* key, const std::optional<std::string>& value) {
    // The value is tested before the key is written, since a written key cannot be taken back.
    if (value) out_.key(key).string(*value);
  }
  void number(const char* key, std::int64_t value) { out_.key(key).integer(value); }
  void number(const char* key, const std::optional<std::int64_t>& value) {
    out_.key(key);
    if (value)
      out_.integer(*value);
    else
      out_.null();
  }
  void numberIfSet(const char* key, const std::optional<std::int64_t>& value) {
    if (value) out_.key(key).integer(*value);
  }
  void flagIfSet(const char* key, const std::optional<bool>& value) {
    if (value) out_.key(key).boolean(*value);
  }
  void cents(const char* key, const std::optional<std::int64_t>& value) {
    out_.key(key);
    if (value)
      out_.cents(*value);
    else
      out_.null();
  }
  template <typename Enum>
  void choice(const char* key, Enum value) {
    out_.key(key).string(toText(value));
  }
  void texts(const char* key, const std::vector<std::string>& values) {
    out_.key(key).open('[');
    for (const std::string& value : values) out_.element().string(value);
    out_.close(']');
  }
  template <typename Record>
  void records(const char* key, const std::vector<Record>& values) {
    out_.key(key).open('[');
    for (const Record& value : values) {
      // Puts the comma and the line break in front of the record's opening brace.
      out_.element();
      object(value);
    }
    out_.close(']');
  }
  template <typename Record>
  void nullableIfSet(const char* key, const std::optional<std::optional<Record>>& value) {
    // Returning before key() leaves no trace of the field, not even a comma.
    if (!value) return;
    out_.key(key);
    if (*value)
      object(**value);
    else
      out_.null();
  }

 private:
  RouteText& out_;
};

// --- The reader ---------------------------------------------------------------------------------

// A field of the wrong type reads as absent rather than losing the route; only a step or a row
// that does not read (not an object, unknown phase or status, results not an array) makes the
// whole route unreadable.
class Reader {
 public:
  explicit Reader(const Json& json) : json_(json) {}

  bool ok() const { return ok_; }

  // Steps and rows must read; a store is read as far as it goes.
  template <typename Record>
  static std::optional<Record> read(const Json& json) {
    // The callers that read a Waiting test for an object themselves, and a Store is taken in
    // whatever form it comes. The other records stop here when the value is not an object.
    if constexpr (!std::is_same_v<Record, Store> && !std::is_same_v<Record, Waiting>) {
      if (!json.is_object()) return std::nullopt;
    }
    Reader reader(json);
    Record record;
    // The whole list is walked even after a failure; ok_ is looked at only once at the end.
    fields(reader, record);
    if (!reader.ok_) return std::nullopt;
    return record;
  }

  void text(const char* key, std::string& value) { value = memberText(json_, key); }
  void text(const char* key, std::optional<std::string>& value) { value = optText(key); }
  void textIfSet(const char* key, std::optional<std::string>& value) { value = optText(key); }
  void number(const char* key, std::int64_t& value) {
    if (const auto number = optInteger(key)) value = *number;  // else the record's default
  }
  void number(const char* key, std::optional<std::int64_t>& value) { value = optInteger(key); }
  void numberIfSet(const char* key, std::optional<std::int64_t>& value) { value = optInteger(key); }
  void flagIfSet(const char* key, std::optional<bool>& value) {
    if (const Json& flag = member(json_, key); flag.is_boolean()) value = flag.get<bool>();
  }
  void cents(const char* key, std::optional<std::int64_t>& value) {
    const Json& number = member(json_, key);
    if (!number.is_number() || !std::isfinite(number.get<double>()))
      value.reset();
    else if (number.is_number_integer())
      value = number.get<std::int64_t>() * 100;
    else
      value = std::llround(number.get<double>() * 100);
  }
  template <typename Enum>
  void choice(const char* key, Enum& value) {
    const Json& text = member(json_, key);
    const auto known = text.is_string() ? fromText<Enum>(text.get_ref<const std::string&>()) : std::nullopt;
    if (known)
      value = *known;
    else
      ok_ = false;
  }
  void texts(const char* key, std::vector<std::string>& values) {
    for (const Json& value : member(json_, key)) values.push_back(textOf(value));
  }
  template <typename Record>
  void records(const char* key, std::vector<Record>& values) {
    const Json& array = member(json_, key);
    if constexpr (std::is_same_v<Record, Store>) {
      for (const Json& item : array) values.push_back(*read<Store>(item));
    } else {
      if (!array.is_array()) {
        ok_ = false;
        return;
      }
      values.reserve(array.size());
      for (const Json& item : array) {
        auto record = read<Record>(item);
        if (!record) {
          ok_ = false;
          return;
        }
        values.push_back(std::move(*record));
      }
    }
  }
  template <typename Record>
  void nullableIfSet(const char* key, std::optional<std::optional<Record>>& value) {
    const Json& record = member(json_, key);
    if (record.is_object())
      value = read<Record>(record);
    else if (record.is_null() && json_.contains(key))
      value = std::optional<Record>();
  }

 private:
  std::optional<std::string> optText(const char* key) const {
    const Json& value = member(json_, key);
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
  }
  std::optional<std::int64_t> optInteger(const char* key) const {
    const Json& value = member(json_, key);
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float() && std::isfinite(value.get<double>())) return std::llround(value.get<double>());
    return std::nullopt;
  }

  // Only a reference, so the JSON value must outlive the reader.
  const Json& json_;
  // Once cleared it is never set again, so a later good field cannot hide an earlier failure.
  bool ok_ = true;
};

}  // namespace

Json toJson(const Route& route) {
  return FieldWriter::tree(route);
}

Json toJson(const Step& step) {
  return FieldWriter::tree(step);
}

Json toJson(const Row& row) {
  return FieldWriter::tree(row);
}

Json toJson(const Waiting& waiting) {
  return FieldWriter::tree(waiting);
}

std::string routeFileText(const Route& route) {
  std::size_t rows = 0;
  for (const Step& step : route.steps) rows += step.results.size();
  // An estimate to avoid repeated growth: 10 stores, 12 steps and 120 rows reserve 4096 + 960 +
  // 6144 + 57600 = 68800 bytes.
  RouteText out(4096 + route.stores.size() * 96 + route.steps.size() * 512 + rows * 480);
  TextWriter(out).object(route);
  return out.take();
}

std::optional<Route> routeFromJson(const Json& json) {
  if (!member(json, "id").is_string()) return std::nullopt;
  std::optional<Route> route = Reader::read<Route>(json);
  if (route) route->journalBase = route->updatedAt;
  return route;
}

std::optional<Row> rowFromJson(const Json& json) {
  return Reader::read<Row>(json);
}

std::optional<Waiting> waitingFromJson(const Json& json) {
  // The test stands here because read() lets a Waiting through without asking for an object.
  if (!json.is_object()) return std::nullopt;
  return Reader::read<Waiting>(json);
}

Json toJson(const Summary& summary) {
  return FieldWriter::tree(summary);
}

Json toJson(const HistoryEntry& entry) {
  return FieldWriter::tree(entry);
}

}  // namespace tolvenar
