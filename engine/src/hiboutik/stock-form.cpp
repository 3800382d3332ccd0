#include "hiboutik/stock-form.hpp"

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
  if (const auto index = c.find("index"); index != c.end() && index->is_number_integer()) {
    control.index = index->get<long long>();
  }
  control.type = memberString(c, "type").value_or("");
  control.label = memberString(c, "label").value_or("");
  control.value = memberString(c, "value").value_or("");
  if (const auto options = c.find("options"); options != c.end() && options->is_array()) {
    for (const Json& option : *options) {
      if (option.is_object()) control.options.push_back({memberString(option, "value").value_or(""), memberString(option, "text").value_or("")});
    }
  }
  return control;
}

Json controlJson(const std::optional<FormControl>& control) {
  if (!control) return nullptr;
  Json options = Json::array();
  for (const FormOption& option : control->options) options.push_back(Json{{"value", option.value}, {"text", option.text}});
  Json out = Json::object();
  out["tag"] = control->tag;
  out["name"] = control->name;
  out["id"] = control->id;
  if (control->index) out["index"] = *control->index;
  out["type"] = control->type;
  out["label"] = control->label;
  out["value"] = control->value;
  out["options"] = std::move(options);
  return out;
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
  form.canSubmit = submit != scan.end() && submit->is_boolean() && submit->get<bool>();
  return form;
}

Json toJson(const StockForm& form) {
  Json out = Json::object();
  out["url"] = form.url;
  out["title"] = form.title;
  out["stock"] = controlJson(form.stock);
  out["date"] = controlJson(form.date);
  out["method"] = controlJson(form.method);
  out["hide"] = controlJson(form.hide);
  out["canSubmit"] = form.canSubmit;
  return out;
}

}  // namespace tolvenar
