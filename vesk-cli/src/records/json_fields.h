// Typed access to the fields of a parsed JSON object, with the reading rules
// every stored record shares: a field is looked up by its exact name, a
// repeated field (see json_text.h) is an error, unknown keys are never looked
// at, and each value must have exactly the field's JSON type. Used by the
// record and journal-line readers of this module. Pure; thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "records/records.h"

namespace vesk {

template <class T>
using ReadResult = Result<T, RecordError>;

class JsonFields {
 public:
  // Fails unless `value` is a JSON object; `what` names it in errors.
  static ReadResult<JsonFields> of(const nlohmann::json& value, std::string_view what);

  // The value of a field that must be present (repeated: an error).
  ReadResult<const nlohmann::json*> required(const char* key) const;
  // The value of a field that may be missing or null: nullptr then.
  ReadResult<const nlohmann::json*> optional(const char* key) const;

  ReadResult<std::string> text(const char* key) const;
  ReadResult<std::optional<std::string>> optional_text(const char* key) const;
  ReadResult<std::filesystem::path> path(const char* key) const;
  ReadResult<std::optional<std::filesystem::path>> optional_path(const char* key) const;
  ReadResult<std::vector<std::filesystem::path>> path_list(const char* key) const;
  // A JSON integer that is not negative and fits 64 bits: no sign, fraction
  // or exponent.
  ReadResult<std::uint64_t> u64(const char* key) const;
  ReadResult<bool> boolean(const char* key) const;
  ReadResult<std::optional<bool>> optional_boolean(const char* key) const;

  // An enumeration word, matched exactly.
  template <class E>
  ReadResult<E> word(const char* key) const {
    VESK_ASSIGN_OR_RETURN(const nlohmann::json* v, required(key));
    return enum_word<E>(*v, key);
  }

  // `value` read as the word of an enumeration E.
  template <class E>
  static ReadResult<E> enum_word(const nlohmann::json& value, std::string_view key) {
    if (value.is_string()) {
      if (auto e = from_word<E>(value.get_ref<const std::string&>())) return *e;
    }
    return RecordError{"field `" + std::string(key) + "` is not a known word"};
  }

 private:
  explicit JsonFields(const nlohmann::json& object, std::string_view what) : object_(&object), what_(what) {}

  RecordError bad_type(const char* key) const;

  const nlohmann::json* object_;
  std::string_view what_;
};

}  // namespace vesk
