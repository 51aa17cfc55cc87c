/*
 * Converts file-system and command-line bytes into JSON string values, replacing invalid UTF-8
 * with its lossy form, and writes JSON without white space so that dumping never throws.
 */
#include "core/json_out.h"

#include "base/utf8.h"

namespace vesk::app {

nlohmann::ordered_json lossy_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return lossy_utf8(bytes);
}

nlohmann::ordered_json lossy_path(const std::filesystem::path& path) { return lossy_text(path.native()); }

nlohmann::ordered_json lossy_optional_text(const std::optional<std::string>& bytes) {
  if (!bytes) return nullptr;
  return lossy_text(*bytes);
}

std::string compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vesk::app
