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

// `name` with every character that could change how it, or the text after
// it, is shown replaced by "_": the C0 controls, DEL, the C1 controls
// (U+0080-U+009F) and the bidirectional formatting characters (U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069), which can hide a name's real
// extension or send commands to a terminal. Every other byte, ill-formed
// UTF-8 included, is kept as it is.
std::string replace_control_characters(std::string_view name);

}  // namespace vesk
