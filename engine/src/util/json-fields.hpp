#pragma once

// Field lists: a record names its fields once, in the order its JSON shows them, with the kind
// of each, and visitors give the kinds their form. A list is a template found by argument-
// dependent lookup, so it must be declared in the record's own namespace (not an unnamed one):
//
//   template <typename V, RecordOf<Store> R>
//   void fields(V& v, R& store) { v.text("id", store.id); v.text("name", store.name); }
//
// `FieldWriter::tree(record)` builds the JSON tree. Kinds:
//   text             always present        text(optional)   null when unset
//   textIfSet        left out when unset   textIfAny        left out when empty
//   number           always present        number(optional) null when unset
//   numberIfSet      left out when unset
//   flag             always present        flagIfSet        left out when unset
//   flagIfTrue       present only when true
//   cents            euros (a whole number when whole), null when unset
//   choice           an enum as its toText
//   texts, records   arrays (texts(optional): null when unset)                record           a nested record (optional: null)
//   nullableIfSet    left out, null or the record
//   value            a JSON value made by the caller (a form no other kind gives)
//   inlined          a nested record's fields written among the record's own
//   members          the same for a record whose list lives in another file, from its tree

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "util/json.hpp"

namespace tolvenar {

template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// Euros as a JSON number from cents: 1234.5 for 123450, 12 for 1200.
Json euros(std::int64_t cents);

class FieldWriter {
 public:
  template <typename Record>
  static Json tree(const Record& record) {
    FieldWriter writer;
    fields(writer, record);
    return std::move(writer.json_);
  }

  void text(const char* key, const std::string& value) { json_[key] = value; }
  void text(const char* key, const std::optional<std::string>& value) {
    json_[key] = value ? Json(*value) : Json(nullptr);
  }
  void textIfSet(const char* key, const std::optional<std::string>& value) {
    if (value) json_[key] = *value;
  }
  void textIfAny(const char* key, const std::string& value) {
    if (!value.empty()) json_[key] = value;
  }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  void number(const char* key, I value) {
    json_[key] = value;
  }
  void number(const char* key, const std::optional<std::int64_t>& value) {
    json_[key] = value ? Json(*value) : Json(nullptr);
  }
  template <std::integral I>
  void numberIfSet(const char* key, const std::optional<I>& value) {
    if (value) json_[key] = *value;
  }
  void flag(const char* key, bool value) { json_[key] = value; }
  void flagIfSet(const char* key, const std::optional<bool>& value) {
    if (value) json_[key] = *value;
  }
  void flagIfTrue(const char* key, bool value) {
    if (value) json_[key] = true;
  }
  void cents(const char* key, const std::optional<std::int64_t>& value) {
    json_[key] = value ? euros(*value) : Json(nullptr);
  }
  template <typename Enum>
  void choice(const char* key, Enum value) {
    json_[key] = toText(value);
  }
  void texts(const char* key, const std::vector<std::string>& values) {
    Json array = Json::array();
    for (const std::string& value : values) array.push_back(value);
    json_[key] = std::move(array);
  }
  void texts(const char* key, const std::optional<std::vector<std::string>>& values) {
    if (values)
      texts(key, *values);
    else
      json_[key] = nullptr;
  }
  template <typename Record>
  void records(const char* key, const std::vector<Record>& values) {
    Json array = Json::array();
    for (const Record& value : values) array.push_back(tree(value));
    json_[key] = std::move(array);
  }
  template <typename Record>
  void record(const char* key, const Record& value) {
    json_[key] = tree(value);
  }
  template <typename Record>
  void record(const char* key, const std::optional<Record>& value) {
    json_[key] = value ? tree(*value) : Json(nullptr);
  }
  template <typename Record>
  void nullableIfSet(const char* key, const std::optional<std::optional<Record>>& value) {
    if (value) json_[key] = *value ? tree(**value) : Json(nullptr);
  }
  void value(const char* key, Json value) { json_[key] = std::move(value); }
  template <typename Record>
  void inlined(const Record& value) {
    fields(*this, value);
  }
  // The members of a record whose field list lives in another translation unit.
  void members(const Json& object) {
    for (const auto& [key, value] : object.items()) json_[key] = value;
  }

 private:
  Json json_ = Json::object();
};

}  // namespace tolvenar
