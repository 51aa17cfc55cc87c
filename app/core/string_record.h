// The strict reader shared by settings.json and eula.json, and by the
// `settings` argument: a JSON object whose known keys hold strings. Built on
// the engine's strict JSON reader, which keeps a trace of repeated keys
// (nlohmann alone keeps the last of them silently). Pure; thread safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vesk::app {

// Parses a stored file's text as one JSON object: JSON white space around
// it only, no byte-order mark, nothing after it. Error: the reader's message.
Result<nlohmann::json, std::string> parse_record_file(std::string_view text);

// The values of `keys` in `object`, by position: none for a missing key.
// Other keys are skipped, whatever their values. Error: `object` is not an
// object, a known key is repeated ("duplicate field") or holds anything but
// a string ("invalid type"); the message names the key, never a value.
Result<std::vector<std::optional<std::string>>, std::string> read_string_fields(const nlohmann::json& object,
                                                                                std::span<const char* const> keys);

// "missing field `{key}`".
std::string missing_field(std::string_view key);

}  // namespace vesk::app
