// The end-user agreement compiled into the program, its acceptance record
// eula.json in the application folder, and the application's identity for
// the help page. Acceptance is bound to the SHA-256 of the agreement's exact
// bytes: a build whose text differs by one byte is not accepted, whatever
// eula.json says. Nothing is held between calls. Thread safe, apart from
// concurrent changes of the environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"

namespace vesk::app {

// The agreement text as compiled in, byte for byte.
std::string_view agreement_text();

// The version named by the first of the text's first 20 lines that, trimmed
// of Unicode white space, begins with "Agreement version:" (the rest of the
// line, trimmed); "unversioned" when none does.
std::string agreement_version_of(std::string_view text);

// SHA-256 of `text` as 64 lower-case hexadecimal digits.
std::string agreement_hash(std::string_view text);

struct EulaRecord {
  std::string accepted_hash;
  std::string agreement_version;
  std::string accepted_at;

  friend bool operator==(const EulaRecord&, const EulaRecord&) = default;
};

// Reads the text of eula.json: an object whose known keys hold strings,
// none repeated; accepted_hash and accepted_at required, agreement_version
// optional (empty when absent); unknown keys skipped; no byte-order mark,
// nothing but white space after the object. Error: the reader's message.
Result<EulaRecord, std::string> parse_eula_file(std::string_view text);

// eula.json's form: pretty-printed like settings.json, no final line feed.
std::string eula_file_text(const EulaRecord& record);

struct EulaStatus {
  bool accepted = false;
  std::string version;
  std::string hash;
  std::string text;
};

// The compact JSON of EulaStatus: accepted, version, hash, text.
std::string eula_status_json(const EulaStatus& status);

// eula_status for the agreement `text`: accepted exactly when eula.json
// reads and records `text`'s digest. A missing, unreadable or damaged
// eula.json, and one that read_stored_file refuses (a link, a FIFO or
// anything but a regular file, one larger than kMaxStoredFileBytes), is
// "not accepted" and is left untouched; none of them holds the caller up. Error: only when the
// application folder cannot be resolved.
Result<EulaStatus, std::string> eula_status(platform::FileSystem& fs, std::string_view text = agreement_text());

// accept_eula for the agreement `text`: creates the application folder and
// replaces eula.json by a record of `text`'s digest and version and `now` in
// whole seconds since the Unix epoch (empty before the epoch). Error: the
// folder cannot be resolved or created, or the file cannot be written.
Result<void, std::string> accept_eula(platform::FileSystem& fs, std::string_view text = agreement_text(),
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The help page's identity: company, version, copyright.
struct AppInfo {
  std::string company;
  std::string version;
  std::string copyright;
};

AppInfo app_info();

// The compact JSON of AppInfo.
std::string app_info_json(const AppInfo& info);

}  // namespace vesk::app
