// The clipboard's file list as the core wants it: full paths joined by "\n".
// The desktop puts copied files on the clipboard as a URI list (one URI a
// line, "\r\n" between lines, "#" lines are comments) or, in GNOME's own
// target, as an action line ("copy" or "cut") followed by one URI a line.
// Pure; thread safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::app::shell {

enum class ClipboardFormat { kUriList, kGnomeCopiedFiles };

// The local paths of the file URIs in `data`, in order, joined by "\n" (no
// final line feed). URIs that are not local files are left out.
std::string clipboard_paths(std::string_view data, ClipboardFormat format);

// The path of a "file:" URI with an empty or "localhost" host, percent-decoded;
// nothing for any other URI or a path that is not absolute.
std::optional<std::string> file_uri_path(std::string_view uri);

}  // namespace vesk::app::shell
