/*
 * Reads typed fields from a parsed JSON object, turning each mismatch into a RecordError that
 * names the object by `what`. of checks that the value is an object. required is the single lookup
 * every getter goes through, and it refuses a key that parse_json_value marked as repeated.
 * optional adds "missing or null means absent". The typed getters then check the exact JSON type,
 * and path and optional_path build on text and optional_text. A JsonFields keeps a pointer to the
 * object and a view of `what`, so both must outlive it.
 */
#include "records/json_fields.h"

#include "records/json_text.h"

namespace vesk {

using nlohmann::json;

ReadResult<JsonFields> JsonFields::of(const json& value, std::string_view what) {
  if (!value.is_object()) return RecordError{std::string(what) + " is not a JSON object"};
  return JsonFields(value, what);
}

// Every type mismatch, including a wrong element inside a list, uses this one message for the
// field.
RecordError JsonFields::bad_type(const char* key) const {
  return RecordError{std::string(what_) + ": field `" + key + "` has the wrong type"};
}

// A repeated key holds a binary value instead of any of its written values, so it is reported as
// repeated rather than read.
ReadResult<const json*> JsonFields::required(const char* key) const {
  const auto it = object_->find(key);
  if (it == object_->end()) return RecordError{std::string(what_) + ": missing field `" + key + "`"};
  if (is_repeated_key(*it)) return RecordError{std::string(what_) + ": repeated field `" + key + "`"};
  return &*it;
}

// The contains check comes first so a missing key gives nullptr, not required's missing-field
// error. A present key still goes through required, so a repeated key is an error here too, and an
// explicit null becomes nullptr.
ReadResult<const json*> JsonFields::optional(const char* key) const {
  if (!object_->contains(key)) return nullptr;
  VESK_ASSIGN_OR_RETURN(const json* v, required(key));
  return v->is_null() ? nullptr : v;
}

ReadResult<std::string> JsonFields::text(const char* key) const {
  VESK_ASSIGN_OR_RETURN(const json* v, required(key));
  if (!v->is_string()) return bad_type(key);
  return v->get_ref<const std::string&>();
}

ReadResult<std::optional<std::string>> JsonFields::optional_text(const char* key) const {
  VESK_ASSIGN_OR_RETURN(const json* v, optional(key));
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return bad_type(key);
  return std::optional<std::string>(v->get_ref<const std::string&>());
}

// The text becomes a path unchanged, with no normalisation or check that it exists.
ReadResult<std::filesystem::path> JsonFields::path(const char* key) const {
  VESK_ASSIGN_OR_RETURN(std::string t, text(key));
  return std::filesystem::path(std::move(t));
}

ReadResult<std::optional<std::filesystem::path>> JsonFields::optional_path(const char* key) const {
  VESK_ASSIGN_OR_RETURN(std::optional<std::string> t, optional_text(key));
  if (!t) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(std::move(*t));
}

// An empty array gives an empty list. One non-string element fails the whole field, so no partial
// list is returned.
ReadResult<std::vector<std::filesystem::path>> JsonFields::path_list(const char* key) const {
  VESK_ASSIGN_OR_RETURN(const json* v, required(key));
  if (!v->is_array()) return bad_type(key);
  std::vector<std::filesystem::path> paths;
  paths.reserve(v->size());
  for (const json& element : *v) {
    if (!element.is_string()) return bad_type(key);
    paths.emplace_back(element.get_ref<const std::string&>());
  }
  return paths;
}

ReadResult<std::uint64_t> JsonFields::u64(const char* key) const {
  VESK_ASSIGN_OR_RETURN(const json* v, required(key));
  // The parser gives number_unsigned only for a plain non-negative integer
  // that fits; a sign makes number_integer, and a fraction, an exponent or
  // an overflow makes number_float.
  if (!v->is_number_unsigned()) return bad_type(key);
  // Examples: 42 gives 42; -1 and 42.0 both fail as the wrong type.
  return v->get<std::uint64_t>();
}

ReadResult<bool> JsonFields::boolean(const char* key) const {
  VESK_ASSIGN_OR_RETURN(const json* v, required(key));
  if (!v->is_boolean()) return bad_type(key);
  return v->get<bool>();
}

// Missing or null gives an empty optional; a present value that is not true or false is the wrong
// type, not absent.
ReadResult<std::optional<bool>> JsonFields::optional_boolean(const char* key) const {
  VESK_ASSIGN_OR_RETURN(const json* v, optional(key));
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_boolean()) return bad_type(key);
  return std::optional<bool>(v->get<bool>());
}

}  // namespace vesk
