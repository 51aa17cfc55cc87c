/*
 * Reads and records acceptance of the built-in agreement. agreement_hash gives the SHA-256 hex
 * digest of the exact bytes. eula_status compares that digest with accepted_hash from eula.json,
 * read through the given FileSystem, and accept_eula writes a fresh record through replace_file.
 * agreement_version_of scans only the first lines of the text for a version tag. The JSON builders
 * give the page-facing forms of the status and of the application identity.
 */
#include "core/agreement.h"

#include <array>
#include <span>

#include "base/utf8.h"
#include "core/app_folder.h"
#include "core/json_out.h"
#include "core/string_record.h"
#include "core/unicode_space.h"
#include "hasher/hash_state.h"
#include "records/json_text.h"

namespace vesk::app {

// Generated at build time from agreement.txt.
std::string_view embedded_agreement_text();

namespace {

constexpr std::string_view kFileName = "eula.json";
constexpr std::string_view kVersionPrefix = "Agreement version:";
constexpr std::size_t kVersionLineLimit = 20;

// The maker's notice is supplied with the build; until then this names the
// maker and nothing more.
constexpr std::string_view kCopyright = "Copyright \xC2\xA9 Corvane";

}  // namespace

std::string_view agreement_text() { return embedded_agreement_text(); }

std::string agreement_version_of(std::string_view text) {
  std::size_t lines_seen = 0;
  while (lines_seen < kVersionLineLimit) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A carriage return is dropped here only when a line feed follows it. On an unterminated last
    // line it is not removed at this step.
    if (line.ends_with('\r') && lf != std::string_view::npos) line.remove_suffix(1);
    line = trim_unicode_space(line);
    // The prefix match is case-sensitive, and the colon must follow "version" directly. The rest
    // is trimmed, so "Agreement version:  2.0 \t" gives "2.0" and a bare "Agreement version:"
    // gives "".
    if (line.starts_with(kVersionPrefix)) {
      return std::string(trim_unicode_space(line.substr(kVersionPrefix.size())));
    }
    ++lines_seen;
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
    // A text ending in a line feed has no further line after it.
    if (text.empty()) break;
  }
  return "unversioned";
}

std::string agreement_hash(std::string_view text) {
  HashState state(HashAlgorithm::Sha256);
  update_digest(state, std::as_bytes(std::span(text.data(), text.size())));
  return finish_digest_hex(std::move(state));
}

Result<EulaRecord, std::string> parse_eula_file(std::string_view text) {
  static constexpr std::array<const char*, 3> kKeys = {"accepted_hash", "agreement_version", "accepted_at"};
  VESK_ASSIGN_OR_RETURN(const nlohmann::json object, parse_record_file(text));
  VESK_ASSIGN_OR_RETURN(auto values, read_string_fields(object, kKeys));
  // Slot 0 (accepted_hash) and slot 2 (accepted_at) must be present, since indexes follow kKeys.
  // Slot 1 (agreement_version) may be absent and becomes "".
  if (!values[0]) return unexpected(missing_field(kKeys[0]));
  if (!values[2]) return unexpected(missing_field(kKeys[2]));
  return EulaRecord{std::move(*values[0]), values[1].value_or(""), std::move(*values[2])};
}

std::string eula_file_text(const EulaRecord& record) {
  // Built by hand so the key order and the two-space indentation are fixed; append_json_text
  // quotes and escapes each value.
  std::string out = "{\n  \"accepted_hash\": ";
  append_json_text(out, record.accepted_hash);
  out += ",\n  \"agreement_version\": ";
  append_json_text(out, record.agreement_version);
  out += ",\n  \"accepted_at\": ";
  append_json_text(out, record.accepted_at);
  out += "\n}";
  return out;
}

std::string eula_status_json(const EulaStatus& status) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["accepted"] = status.accepted;
  // version and text come from the agreement bytes and pass through lossy_text before entering the
  // JSON. hash is always hex digits.
  j["version"] = lossy_text(status.version);
  j["hash"] = status.hash;
  j["text"] = lossy_text(status.text);
  return compact_json(j);
}

Result<EulaStatus, std::string> eula_status(platform::FileSystem& fs, std::string_view text) {
  EulaStatus status;
  // The digest is computed first, so only app_folder can fail this call.
  status.hash = agreement_hash(text);
  VESK_ASSIGN_OR_RETURN(const std::filesystem::path folder, app_folder());
  // A failed read, content that is not valid UTF-8, or a parse error all leave accepted false, and
  // nothing is written or removed.
  if (auto content = read_stored_file(fs, folder / kFileName); content.has_value() && is_valid_utf8(*content)) {
    if (auto record = parse_eula_file(*content); record.has_value()) {
      // Plain string equality, so an upper-case or space-padded digest in the file is not
      // accepted.
      status.accepted = record->accepted_hash == status.hash;
    }
  }
  status.version = agreement_version_of(text);
  status.text = std::string(text);
  return status;
}

Result<void, std::string> accept_eula(platform::FileSystem& fs, std::string_view text,
                                      std::chrono::system_clock::time_point now) {
  VESK_ASSIGN_OR_RETURN(const std::filesystem::path folder, app_folder());
  // The folder is created before writing, because accept may be the first call that needs it.
  VESK_TRY(create_app_folder(fs, folder));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // duration_cast truncates toward zero, so a moment just before the epoch
  // gives 0 seconds: it is before the epoch all the same.
  const bool before_epoch = now.time_since_epoch().count() < 0;
  // Example: 1,765,000,000 s plus 999 ms truncates to "1765000000". At -1 ms the cast gives 0
  // seconds, but before_epoch is true, so the time is "".
  EulaRecord record{agreement_hash(text), agreement_version_of(text), before_epoch ? "" : std::to_string(seconds)};
  // replace_file is what keeps the old record when a write, sync or rename fails; the test with
  // the fault-injecting file system checks this.
  return replace_file(fs, folder, kFileName, eula_file_text(record));
}

AppInfo app_info() { return AppInfo{"Corvane", "26.1.0", std::string(kCopyright)}; }

std::string app_info_json(const AppInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["company"] = info.company;
  j["version"] = info.version;
  j["copyright"] = info.copyright;
  return compact_json(j);
}

}  // namespace vesk::app
