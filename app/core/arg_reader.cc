/*
 * Reads one typed argument per call from the request's object: every reader except optional_string
 * looks the key up through required(), which rejects a missing or repeated key, then checks the
 * JSON type and, for texts, the NUL character. Every failure is built by error() around a reason
 * from type_reason, element_reason or kNulReason, so the text names the key, the command and the
 * types but never a value.
 */
#include "core/arg_reader.h"

#include "records/json_text.h"

namespace vesk::app {

// The repeated-key check comes before the type switch, so such a value is named as a repeated key
// whatever JSON type carries it.
std::string_view json_type_name(const nlohmann::json& value) {
  if (is_repeated_key(value)) return "a repeated key";
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    // All three number kinds share one name, so an error never tells an integer from a float.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "a number";
    default: return "an unknown value";
  }
}

// With key "destination", command "start" and reason "missing required key destination", the text
// is: invalid args `destination` for command `start`: missing required key destination.
std::string ArgReader::error(std::string_view key, std::string_view reason) const {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command_;
  text += "`: ";
  text += reason;
  return text;
}

namespace {

std::string type_reason(const nlohmann::json& found, std::string_view expected) {
  std::string reason = "invalid type: found ";
  reason += json_type_name(found);
  reason += ", expected ";
  reason += expected;
  return reason;
}

// The system cuts a path at its first NUL, so a run would work on a shorter
// path than the one its results and journal name; a URL or a passphrase
// would be cut the same way.
constexpr std::string_view kNulReason = "the text holds a NUL character";

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::string element_reason(std::size_t index, std::string_view reason) {
  return "element " + std::to_string(index) + ": " + std::string(reason);
}

}  // namespace

// The pointer points into the request's object, so it is valid only while that object lives, as
// the reader itself is.
ArgResult<const nlohmann::json*> ArgReader::required(const char* key) const {
  auto it = args_->find(key);
  if (it == args_->end()) return unexpected(error(key, std::string("missing required key ") + key));
  if (is_repeated_key(*it)) return unexpected(error(key, "the key is given more than once"));
  return &*it;
}

ArgResult<const nlohmann::json*> ArgReader::value(const char* key) const { return required(key); }

ArgResult<std::string> ArgReader::string(const char* key) const {
  VESK_ASSIGN_OR_RETURN(const nlohmann::json* v, required(key));
  if (!v->is_string()) return unexpected(error(key, type_reason(*v, "a string")));
  if (holds_nul(v->get_ref<const std::string&>())) return unexpected(error(key, kNulReason));
  return v->get<std::string>();
}

// Does its own lookup rather than going through required(), because a missing key and a null value
// must both give none instead of an error.
ArgResult<std::optional<std::string>> ArgReader::optional_string(const char* key) const {
  auto it = args_->find(key);
  if (it == args_->end() || it->is_null()) return std::optional<std::string>();
  if (is_repeated_key(*it)) return unexpected(error(key, "the key is given more than once"));
  if (!it->is_string()) return unexpected(error(key, type_reason(*it, "a string or null")));
  if (holds_nul(it->get_ref<const std::string&>())) return unexpected(error(key, kNulReason));
  return std::optional<std::string>(it->get<std::string>());
}

ArgResult<bool> ArgReader::boolean(const char* key) const {
  VESK_ASSIGN_OR_RETURN(const nlohmann::json* v, required(key));
  if (!v->is_boolean()) return unexpected(error(key, type_reason(*v, "a boolean")));
  return v->get<bool>();
}

// The element index given in an error is out.size(), which equals the failing element's position
// because every earlier element was pushed; ["a", 3] gives "element 1: invalid type: found a
// number, expected a string".
ArgResult<std::vector<std::string>> ArgReader::string_array(const char* key) const {
  VESK_ASSIGN_OR_RETURN(const nlohmann::json* v, required(key));
  if (!v->is_array()) return unexpected(error(key, type_reason(*v, "an array of strings")));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const nlohmann::json& element : *v) {
    if (!element.is_string()) {
      return unexpected(error(key, element_reason(out.size(), type_reason(element, "a string"))));
    }
    if (holds_nul(element.get_ref<const std::string&>())) {
      return unexpected(error(key, element_reason(out.size(), kNulReason)));
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

// A null element becomes an empty optional at its position, so the result keeps the array's length
// and order and positions still match the sources they belong to.
ArgResult<std::vector<std::optional<std::string>>> ArgReader::nullable_string_array(const char* key) const {
  VESK_ASSIGN_OR_RETURN(const nlohmann::json* v, required(key));
  if (!v->is_array()) return unexpected(error(key, type_reason(*v, "an array of strings or nulls")));
  std::vector<std::optional<std::string>> out;
  out.reserve(v->size());
  for (const nlohmann::json& element : *v) {
    if (element.is_null()) {
      out.emplace_back();
    } else if (element.is_string()) {
      if (holds_nul(element.get_ref<const std::string&>())) {
        return unexpected(error(key, element_reason(out.size(), kNulReason)));
      }
      out.emplace_back(element.get<std::string>());
    } else {
      return unexpected(error(key, element_reason(out.size(), type_reason(element, "a string or null"))));
    }
  }
  return out;
}

}  // namespace vesk::app
