/*
 * Turns raw ZIP entry names into UTF-8 text and checks them as relative paths. decode_entry_name
 * either hands the bytes to lossy_utf8 or maps each byte through code page 437 into UTF-8 by
 * append_utf8. safe_relative_path and names_target_folder both rest on resolve, which splits a
 * name at "/" and "\", drops "." and empty parts and lets ".." remove the part before it. The two
 * differ only in whether they want a non-empty or an empty result.
 */
#include "icloudproduction/zip_entry_name.h"

#include <vector>

#include "base/utf8.h"
#include "platform/file_system.h"

namespace vesk::icloudproduction::zip {
namespace {

// Code page 437, bytes 0x80 to 0xFF, as Unicode code points.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Encodes one code point of at most 0xFFFF, the whole char16_t range, as one to three UTF-8 bytes;
// e.g. 0x00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, char16_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The components of `name` below the target folder, "." and ".." resolved
// by the text alone; nothing when the name is refused (see
// safe_relative_path). An empty list is the target folder itself.
std::optional<std::vector<std::string_view>> resolve(std::string_view name) {
  // Refused before any work: a name of thousands of levels would otherwise
  // cost a folder per level before the system refused it.
  if (name.size() > platform::kMaxPathBytes) return std::nullopt;
  // A NUL would cut the name short at any system call, so it is refused outright.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // A leading separator makes the name absolute; this also refuses "\\server\share" forms.
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // A letter and a colon is a drive, with or without a separator after it, as in "c:x.txt".
  if (name.size() >= 2 && is_letter(name[0]) && name[1] == ':') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs once more after the last separator so the final part is taken; a trailing separator
  // yields an empty final part, which is skipped. So "a//b/" gives a and b.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      // A ".." with nothing left to remove would climb above the target, so the whole name is
      // refused rather than clamped: "a/../../x" fails at its second "..".
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string decode_entry_name(std::span<const std::byte> raw, bool utf8_flag) {
  const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  // Either the flag or well-formed UTF-8 sends the name down the UTF-8 path; only other names fall
  // through to code page 437.
  if (utf8_flag || is_valid_utf8(bytes)) return lossy_utf8(bytes);
  std::string out;
  // A hint only: values of 0x800 and up take three bytes, so the string may still grow past it.
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes below 0x80 keep their value; higher ones index the table at b - 0x80.
    append_utf8(out, b < 0x80 ? static_cast<char16_t>(b) : kCp437High[b - 0x80]);
  }
  return out;
}

bool is_folder_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

std::optional<std::filesystem::path> safe_relative_path(std::string_view name) {
  const auto parts = resolve(name);
  // A refused name and a name that resolves to the target itself both give nothing here.
  if (!parts || parts->empty()) return std::nullopt;
  std::filesystem::path out;
  // The parts are views into `name`, so each is copied into a string before it joins the path.
  for (const std::string_view part : *parts) out /= std::string(part);
  return out;
}

bool names_target_folder(std::string_view name) {
  const auto parts = resolve(name);
  // True only for an accepted name with no parts left after resolving.
  return parts && parts->empty();
}

}  // namespace vesk::icloudproduction::zip
