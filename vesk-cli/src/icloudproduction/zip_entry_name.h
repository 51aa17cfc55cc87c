// Entry names of ZIP archives: their decoding into text and the safe
// relative path under which an entry may be written. The safe path is the
// only guard between a hostile archive and the rest of the disk. Pure
// functions; thread safe.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk::icloudproduction::zip {

// The entry name as UTF-8 text. Names flagged as UTF-8 are taken as they
// are (ill-formed bytes replaced by U+FFFD); unflagged names are taken as
// UTF-8 when they are well-formed UTF-8 (many tools write UTF-8 without the
// flag), else as code page 437, the format's original character set.
std::string decode_entry_name(std::span<const std::byte> raw, bool utf8_flag);

// True when the name denotes a folder: it ends in "/" or "\".
bool is_folder_name(std::string_view name);

// The relative path under which the entry `name` is written, or nothing when
// it has none: "\" counts as a separator like "/"; a name that is absolute,
// starts with a drive ("C:"), contains a NUL, or whose ".." components climb
// above the target folder is refused, and "." and ".." are resolved by the
// text alone (never by looking at the disk). A name that resolves to the
// target folder itself has no path either, nor one longer than any path
// the system accepts (platform::kMaxPathBytes), however deep.
std::optional<std::filesystem::path> safe_relative_path(std::string_view name);

// True when `name` is none of the refused names above but resolves to the
// target folder itself (".", "./", "a/.."): as a folder entry it names a
// folder that is there already.
bool names_target_folder(std::string_view name);

}  // namespace vesk::icloudproduction::zip
