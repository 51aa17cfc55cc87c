#include "core/string_record.h"

#include <exception>

#include "core/arg_reader.h"
#include "records/json_text.h"

namespace vesk::app {

Result<nlohmann::json, std::string> parse_record_file(std::string_view text) {
  // nlohmann skips a byte-order mark without a word; the file's rules do not.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return unexpected(std::string("expected a JSON object at line 1 column 1, found a byte-order mark"));
  }
  std::optional<nlohmann::json> parsed = parse_json_value(text);
  if (!parsed) {
    // The strict reader says only that the text is not one JSON value; the
    // plain parser names the problem and where it is.
    try {
      const nlohmann::json ignored = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
      // Only the words: the library's tag ("[json.exception.parse_error.101] ")
      // says nothing to a reader.
      std::string message = e.what();
      if (message.starts_with("[json.exception.")) {
        if (const std::size_t close = message.find("] "); close != std::string::npos) message.erase(0, close + 2);
      }
      return unexpected(std::move(message));
    }
    return unexpected(std::string("the text is not one valid JSON value"));
  }
  if (!parsed->is_object()) {
    return unexpected("invalid type: found " + std::string(json_type_name(*parsed)) + ", expected a JSON object");
  }
  return std::move(*parsed);
}

Result<std::vector<std::optional<std::string>>, std::string> read_string_fields(const nlohmann::json& object,
                                                                                std::span<const char* const> keys) {
  if (!object.is_object()) {
    return unexpected("invalid type: found " + std::string(json_type_name(object)) + ", expected an object");
  }
  std::vector<std::optional<std::string>> values(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = object.find(keys[i]);
    if (it == object.end()) continue;
    if (is_repeated_key(*it)) return unexpected("duplicate field `" + std::string(keys[i]) + "`");
    if (!it->is_string()) {
      return unexpected("invalid type for field `" + std::string(keys[i]) + "`: found " +
                        std::string(json_type_name(*it)) + ", expected a string");
    }
    values[i] = it->get<std::string>();
  }
  return values;
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

}  // namespace vesk::app
