// The compact JSON of the answers and event payloads. Payloads are built as
// ordered_json (key order is part of every payload) and written without
// white space; texts that come from the file system or the command line are
// made valid UTF-8 first, because a dump that meets invalid UTF-8 throws,
// and a throw on a worker thread would end the process. Pure; thread safe.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::app {

// `bytes` as a JSON string value, invalid UTF-8 replaced by U+FFFD.
nlohmann::ordered_json lossy_text(std::string_view bytes);
nlohmann::ordered_json lossy_path(const std::filesystem::path& path);
// null for none.
nlohmann::ordered_json lossy_optional_text(const std::optional<std::string>& bytes);

// `value` written compactly. Never throws: anything invalid left in it is
// replaced by U+FFFD.
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace vesk::app
