// Strict UTF-8 checks and the lossy display form of byte strings (paths on
// Linux are bytes, and a name that is not UTF-8 must still be shown).
// Pure functions; thread safe.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD, the
// rule of Unicode's "U+FFFD substitution of maximal subparts".
std::string lossy_utf8(std::string_view bytes);

}  // namespace vesk
