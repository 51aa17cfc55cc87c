#include "shell_gtk/event_parts.h"

namespace vesk::app::shell {

namespace {

bool continues_a_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::vector<std::string_view> event_parts(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  do {
    std::size_t cut = from + max_bytes;
    if (cut >= text.size()) {
      cut = text.size();
    } else {
      // A character is at most four bytes: a longer run of continuation
      // bytes is not UTF-8, and is cut where the limit falls.
      std::size_t back = cut;
      while (back > from && back + 3 >= cut && continues_a_character(text[back])) --back;
      if (!continues_a_character(text[back]) && back > from) cut = back;
    }
    parts.push_back(text.substr(from, cut - from));
    from = cut;
  } while (from < text.size());
  return parts;
}

}  // namespace vesk::app::shell
