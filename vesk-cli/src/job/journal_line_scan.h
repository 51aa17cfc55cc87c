// A fast reading of the two record kinds a run writes for every file,
// "started" and "file", when a line has exactly the writer's form (keys in
// the writer's order, no white space, plain digits, the writer's escapes).
// A journal of a million files is two million such lines, and reading them
// through the general JSON reader costs several seconds. Any line not in
// that form is left to parse_record_line, so the reading rules stay those of
// the general reader. Pure; thread safe.
#pragma once

#include <optional>
#include <string_view>

#include "job/journal_record.h"

namespace vesk::job {

// The record of `line` (without its line end) when it is a "started" or
// "file" record in the writer's exact form; nullopt for any other line.
// A record given is the one parse_record_line gives for the line.
// Precondition: `line` is valid UTF-8.
std::optional<Record> scan_writer_line(std::string_view line);

}  // namespace vesk::job
