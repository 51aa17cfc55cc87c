// Trimming of the characters with the Unicode White_Space property (tab to
// carriage return, space, next line, no-break space, the other Unicode
// spaces and the line and paragraph separators) from UTF-8 text. Pure;
// thread safe.
#pragma once

#include <string_view>

namespace vesk::app {

// `text` without leading and trailing White_Space characters. Bytes that are
// not valid UTF-8 are never trimmed.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vesk::app
