// An event's payload handed to a window in parts. A web view takes one
// large text far slower than the same bytes as a run of smaller texts,
// which it reads while the next is still being sent: a run's completion is
// megabytes. Each part is a whole number of UTF-8 characters, so that each
// is a valid text of its own. Pure; thread safe.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vesk::app::shell {

// The most bytes in one part of an event's payload; a payload of at most
// this many bytes goes in one piece.
inline constexpr std::size_t kEventPartBytes = std::size_t{1} << 20;

// `text` cut into consecutive parts of at most `max_bytes` bytes (at least
// one part; an empty text is one empty part). A cut never falls inside a
// UTF-8 character: it moves back to the character's first byte. Bytes that
// are not valid UTF-8 are cut where they fall. `max_bytes` must be at least 4.
std::vector<std::string_view> event_parts(std::string_view text, std::size_t max_bytes = kEventPartBytes);

}  // namespace vesk::app::shell
