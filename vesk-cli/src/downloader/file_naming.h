// The names under which downloads are saved: from a URL's last path
// segment, or from a response's Content-Disposition header. Every name
// returned here is a single, non-empty path component that is neither "."
// nor "..", and holds no "/" or NUL, so joined to the destination
// folder it stays inside it; nor any control or bidirectional formatting
// character (replace_control_characters), so that it shows as what it is in
// the reports and on a terminal. Pure functions; thread safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::downloader {

// The name a URL's last path segment gives: trailing "/" removed, the text
// after the last "/", cut at its first "?" and then its first "#". Not
// percent-decoded; scheme and host are not special (a URL without a path
// gives its host). "download" when nothing remains or the segment is "." or
// ".."; every control and bidirectional formatting character becomes "_".
std::string file_name_from_url(std::string_view url);

// A header-supplied name made safe to join under the folder: every "/",
// "\", control and bidirectional formatting character becomes "_", then
// every "." at both ends is removed; "download" when nothing remains.
std::string sanitize_file_name(std::string_view name);

// The name that a Content-Disposition value gives, or nothing when it gives
// none: the filename*= parameter (charset and language skipped, each byte,
// percent-decoded or raw, taken as one Latin-1 character), else the
// filename= parameter with its surrounding double quotes removed; either
// one passed through sanitize_file_name. Parameter names match in any
// letter case; the search is a plain substring search that does not respect
// quoting.
std::optional<std::string> file_name_from_content_disposition(std::string_view header);

// Whether `digest` (lower-case hexadecimal) equals `expected` once that is
// lower-cased. No trimming: a stray blank makes them differ.
bool hash_matches_expected(std::string_view digest, std::string_view expected);

}  // namespace vesk::downloader
