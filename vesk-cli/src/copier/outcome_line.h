// The status line that reports an item as finished, built from its final
// result: the line says what the result says, and is sent only once the
// result is final (durable, recorded, and a move's source gone or kept).
// Pure; thread safe.
#pragma once

#include <string>
#include <string_view>

#include "records/records.h"

namespace vesk::copier {

// The item `name`'s line for its final result `r`, an outcome word first:
//   "Failed: {name}: {error}"             an error (a hash mismatch included)
//   "Skipped: {name}: {skip reason}"      skipped by the conflict rule
//   "Source kept: {shown}: {move error}"  copied and verified, source not removed
//   "Moved: {shown}" or "Copied: {shown}"
// where {shown} is the name, followed by " as " and the destination's own
// name when that differs (a kept-both copy under a new name).
std::string outcome_status_line(std::string_view name, const FileCopyResult& r);

}  // namespace vesk::copier
