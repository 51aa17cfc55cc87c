// The clipboard's file list as the core wants it: one full path per entry,
// every byte of each name kept. The desktop puts copied files on the
// clipboard as a URI list (one URI a line, "\r\n" between lines, "#" lines
// are comments) or, in GNOME's own target, as an action line ("copy" or
// "cut") followed by one URI a line. A name may hold a line feed or end in
// a space, so the list is split into its URIs before anything is decoded,
// and nothing is trimmed. Pure; thread safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/shell.h"

namespace vesk::app::shell {

enum class ClipboardFormat { kUriList, kGnomeCopiedFiles };

// The local paths of the file URIs in `data`, in order. URIs that are not
// local files (another scheme or host) are left out. A file URI whose path
// cannot be decoded exactly (see file_uri_path) is left out too, and a text
// naming it and why is added to `refused`: one such entry does not cost the
// others.
ClipboardFiles clipboard_paths(std::string_view data, ClipboardFormat format);

// The path of a "file:" URI with an empty or "localhost" host,
// percent-decoded; none for a URI of another scheme or host. Error: the
// reason a file URI's path cannot be decoded exactly (no "//" after the
// scheme, a broken percent escape, a NUL, a path that is not absolute).
Result<std::optional<std::string>, std::string> file_uri_path(std::string_view uri);

}  // namespace vesk::app::shell
