// The journal line reader: reads a job journal from start to end and returns
// the records of its readable lines, in file order. Lines end in LF or CR LF;
// the last needs no line feed. A line that is not a readable record (cut
// short, unknown tag, missing or repeated field, wrong type, not exactly one
// JSON object, empty) is skipped silently. Takes no lock: it reads through
// its own handle. Thread safe for distinct files.
#pragma once

#include <filesystem>
#include <vector>

#include "base/result.h"
#include "job/journal_record.h"
#include "platform/file_system.h"

namespace vesk::job {

// The readable records of `file`, read from its current position to its end.
// Fails with EngineError::read_file("stream did not contain valid UTF-8")
// when any byte of the file is not valid UTF-8, and with
// EngineError::read_file(OS error text) when a read fails; no record is
// returned then.
Result<std::vector<Record>> read_journal(platform::ReadableFile& file);

// The same for the journal at `path`; failing to open it fails the read with
// EngineError::read_file(OS error text).
Result<std::vector<Record>> read_journal(platform::FileSystem& fs, const std::filesystem::path& path);

}  // namespace vesk::job
