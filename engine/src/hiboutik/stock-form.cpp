/*
 * Turns the loosely typed JSON of a page scan into a StockForm and writes a StockForm back to
 * JSON. Reading goes from readStockForm to readControl for each control and substitutes defaults
 * for missing or mistyped members instead of failing. Writing goes from toJson through the two
 * `fields` templates, which use the same key names as the reading side.
 */
#include "hiboutik/stock-form.hpp"

#include "util/json-fields.hpp"

namespace tolvenar {

namespace {

std::optional<FormControl> readControl(const Json& scan, const char* key) {
  if (!scan.is_object()) return std::nullopt;
  const auto it = scan.find(key);
  if (it == scan.end() || !it->is_object()) return std::nullopt;
  const Json& c = *it;
  FormControl control;
  control.tag = memberString(c, "tag").value_or("");
  control.name = memberString(c, "name").value_or("");
  control.id = memberString(c, "id").value_or("");
  // A fraction or a text leaves the index unset, which stays distinct from index 0.
  if (const auto index = c.find("index"); index != c.end() && index->is_number_integer()) {
    control.index = index->get<long long>();
  }
  control.type = memberString(c, "type").value_or("");
  control.label = memberString(c, "label").value_or("");
  control.value = memberString(c, "value").value_or("");
  if (const auto options = c.find("options"); options != c.end() && options->is_array()) {
    for (const Json& option : *options) {
      // An entry that is not an object is skipped; an object without a text `value` is kept with
      // an empty one, so hasOption("") then matches it.
      if (option.is_object()) control.options.push_back({memberString(option, "value").value_or(""), memberString(option, "text").value_or("")});
    }
  }
  return control;
}

}  // namespace

bool FormControl::hasOption(const std::string& optionValue) const {
  for (const FormOption& option : options) {
    if (option.value == optionValue) return true;
  }
  return false;
}

StockForm readStockForm(const Json& scan) {
  StockForm form;
  if (!scan.is_object()) return form;
  form.url = memberString(scan, "url").value_or("");
  form.title = memberString(scan, "title").value_or("");
  form.stock = readControl(scan, "stock");
  form.date = readControl(scan, "date");
  form.method = readControl(scan, "method");
  form.hide = readControl(scan, "hide");
  const auto submit = scan.find("canSubmit");
  // Needs a JSON true: a missing member, 1 or "true" all give false.
  form.canSubmit = submit != scan.end() && submit->is_boolean() && submit->get<bool>();
  return form;
}

// These names must stay equal to the keys readControl looks up, or a written form no longer reads
// back the same.
template <typename V, RecordOf<FormControl> R>
void fields(V& v, R& control) {
  v.text("tag", control.tag);
  v.text("name", control.name);
  v.text("id", control.id);
  v.numberIfSet("index", control.index);
  v.text("type", control.type);
  v.text("label", control.label);
  v.text("value", control.value);
  v.records("options", control.options);
}

template <typename V, RecordOf<StockForm> R>
void fields(V& v, R& form) {
  v.text("url", form.url);
  v.text("title", form.title);
  v.record("stock", form.stock);
  v.record("date", form.date);
  v.record("method", form.method);
  v.record("hide", form.hide);
  v.flag("canSubmit", form.canSubmit);
}

Json toJson(const StockForm& form) {
  return FieldWriter::tree(form);
}

}  // namespace tolvenar
