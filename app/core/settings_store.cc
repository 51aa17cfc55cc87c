#include "core/settings_store.h"

#include <array>

#include "base/utf8.h"
#include "core/app_folder.h"
#include "core/json_out.h"
#include "core/string_record.h"
#include "records/json_text.h"

namespace vesk::app {

namespace {

constexpr std::array<const char*, 4> kKeys = {"algorithm", "hash_mode", "conflict_mode", "thread_speed"};
constexpr std::string_view kFileName = "settings.json";

Result<Settings, std::string> settings_from_object(const nlohmann::json& object) {
  VESK_ASSIGN_OR_RETURN(auto values, read_string_fields(object, kKeys));
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (!values[i]) return unexpected(missing_field(kKeys[i]));
    // No setting's word holds a NUL; a stored one would be cut short by
    // whatever reads the file as C text.
    if (values[i]->find('\0') != std::string::npos) {
      return unexpected("invalid value of `" + std::string(kKeys[i]) + "`: it holds a NUL character");
    }
  }
  return Settings{std::move(*values[0]), std::move(*values[1]), std::move(*values[2]), std::move(*values[3])};
}

}  // namespace

Settings default_settings() { return Settings{"sha256", "full", "skip", "full"}; }

Result<Settings, std::string> parse_settings_file(std::string_view text) {
  VESK_ASSIGN_OR_RETURN(const nlohmann::json object, parse_record_file(text));
  return settings_from_object(object);
}

Result<Settings, std::string> parse_settings_value(const nlohmann::json& value) { return settings_from_object(value); }

std::string settings_file_text(const Settings& settings) {
  const std::array<const std::string*, 4> values = {&settings.algorithm, &settings.hash_mode, &settings.conflict_mode,
                                                    &settings.thread_speed};
  std::string out = "{\n";
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    out += "  ";
    append_json_string(out, kKeys[i]);
    out += ": ";
    append_json_text(out, *values[i]);
    out += i + 1 < kKeys.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

std::string settings_json(const Settings& settings) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["algorithm"] = lossy_text(settings.algorithm);
  j["hash_mode"] = lossy_text(settings.hash_mode);
  j["conflict_mode"] = lossy_text(settings.conflict_mode);
  j["thread_speed"] = lossy_text(settings.thread_speed);
  return compact_json(j);
}

Result<Settings, std::string> load_settings(platform::FileSystem& fs) {
  VESK_ASSIGN_OR_RETURN(const std::filesystem::path folder, app_folder());
  const std::filesystem::path file = folder / kFileName;
  // A link is read as damaged, not as missing, whether its target exists or
  // not: the page then saves the settings anew in the link's place.
  if (!fs.stat(file, platform::LinkMode::NoFollow).has_value()) return default_settings();
  VESK_ASSIGN_OR_RETURN(const std::string text, read_stored_file(fs, file));
  if (!is_valid_utf8(text)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return parse_settings_file(text);
}

Result<void, std::string> save_settings(platform::FileSystem& fs, const Settings& settings) {
  // What the next start would refuse to load is never saved: the user's
  // settings would be lost then.
  std::string text = settings_file_text(settings);
  if (text.size() > kMaxStoredFileBytes) {
    return unexpected(std::string(kFileName) + " would hold " + std::to_string(text.size() / 1024) +
                      " KiB, more than the " + std::to_string(kMaxStoredFileBytes / 1024) +
                      " KiB it may hold: the settings were not saved");
  }
  // The file's writer replaces bytes that are not UTF-8, so the settings
  // would come back other than they were given.
  for (const std::string* word : {&settings.algorithm, &settings.hash_mode, &settings.conflict_mode,
                                  &settings.thread_speed}) {
    if (!is_valid_utf8(*word)) {
      return unexpected(std::string(kFileName) +
                        " would not load again as given (a value is not valid UTF-8): the settings were not saved");
    }
  }
  if (auto readable = parse_settings_file(text); !readable) {
    return unexpected(std::string(kFileName) + " would not load again (" + readable.error() +
                      "): the settings were not saved");
  }
  VESK_ASSIGN_OR_RETURN(const std::filesystem::path folder, app_folder());
  VESK_TRY(create_app_folder(fs, folder));
  return replace_file(fs, folder, kFileName, text);
}

}  // namespace vesk::app
