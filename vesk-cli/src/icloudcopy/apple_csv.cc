/*
 * Reads Apple's account CSV either into a file-name-to-digest map or into an ordered production
 * list, and turns GPG_Size cells into byte counts. Both loaders open a CsvReader, read the header
 * and locate their columns by trimmed name. They then stream the rows, trim each cell they use and
 * drop rows with a blank required cell; any reader error ends the load with a prefixed text.
 * trim_white_space and the unit parser share decode_at, which reads one UTF-8 character at a time
 * so that multi-byte white space and letters are recognised.
 */
#include "icloudcopy/apple_csv.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/path.h"
#include "base/utf8.h"
#include "icloudcopy/csv_reader.h"

namespace vesk::icloudcopy {
namespace {

bool is_white_space(char32_t c) {
  // The set is tab to carriage return, space and the listed Unicode spaces. Zero-width space
  // (U+200B) lies outside 0x2000–0x200A, so it does not count.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 character of `s` that starts at `i`; `len` gets its
// length. A sequence cut short by the end reads as U+FFFD of length 1.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto lead = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone: below 0x80 one byte, below 0xE0 two, below 0xF0
  // three, otherwise four. Each following byte adds only its low six bits. Example: 0xC4 0xB1
  // gives (0x04 << 6) | 0x31 = 0x131.
  const std::size_t need = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (i + need > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  const char32_t c0 = b(0);
  if (c0 < 0x80) {
    len = 1;
    return c0;
  }
  if (c0 < 0xE0) {
    len = 2;
    return ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 < 0xF0) {
    len = 3;
    return ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  len = 4;
  return ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// The first column whose trimmed header is exactly `name`.
std::optional<std::size_t> find_column(const CsvRecord& headers, std::string_view name) {
  // Returns the first match, so of two columns with the same trimmed header only the leftmost is
  // read. The comparison counts case, so "file_name" does not match "File_Name".
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (trim_white_space(headers[i]) == name) return i;
  }
  return std::nullopt;
}

// These four helpers give both loaders the same error texts. Each adds its prefix to the reader's
// text, and the open error also names the path as path_display shows it.
Result<CsvReader, std::string> open_csv(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto reader = CsvReader::open(fs, path);
  if (!reader) return unexpected("Failed to open CSV '" + path_display(path) + "': " + reader.error());
  return reader;
}

Result<CsvRecord, std::string> read_headers(CsvReader& reader) {
  auto headers = reader.read_header();
  if (!headers) return unexpected("Failed to read CSV headers: " + headers.error());
  return headers;
}

Result<std::size_t, std::string> required_column(const CsvRecord& headers, std::string_view name) {
  const auto column = find_column(headers, name);
  if (!column) return unexpected("CSV missing required column '" + std::string(name) + "'");
  return *column;
}

Result<std::optional<CsvRecord>, std::string> next_row(CsvReader& reader) {
  auto row = reader.next_record();
  if (!row) return unexpected("Failed to read CSV row: " + row.error());
  return row;
}

// Upper-cases a unit for comparison. Besides ASCII, only U+0131 (dotless i)
// and U+017F (long s) have upper-case forms made of ASCII letters that a unit
// could use, so every other character can stay as it is and fail to match.
std::string unit_upper(std::string_view unit) {
  std::string out;
  for (std::size_t i = 0; i < unit.size();) {
    std::size_t len = 1;
    const char32_t c = decode_at(unit, i, len);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (c == 0x131) {
      out += 'I';
    } else if (c == 0x17F) {
      out += 'S';
    } else {
      out.append(unit.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Every factor is a power of 1024 whichever spelling is used, so "KB" and "KIB" both give 1024.
// The unit must already be trimmed and upper-cased; an unlisted unit such as "K" gives nothing.
std::optional<double> unit_multiplier(std::string_view unit) {
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"B", 1.0},           {"BYTE", 1.0},        {"BYTES", 1.0},
      {"KB", 1024.0},       {"KIB", 1024.0},      {"MB", 1048576.0},
      {"MIB", 1048576.0},   {"GB", 1073741824.0}, {"GIB", 1073741824.0},
      {"TB", 1099511627776.0}, {"TIB", 1099511627776.0},
  };
  for (const auto& [name, factor] : kUnits) {
    if (name == unit) return factor;
  }
  return std::nullopt;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  // The front is walked forward one character at a time.
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  // The back is walked backward by stepping over continuation bytes (10xxxxxx) to the byte that
  // starts the last character, never going past `begin`. A cut-short sequence reads as U+FFFD,
  // which is not white space, so a lone 0xF0 byte is kept.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Result<AppleHashMap, std::string> load_apple_hash_csv(platform::FileSystem& fs, const std::filesystem::path& path) {
  VESK_ASSIGN_OR_RETURN(CsvReader reader, open_csv(fs, path));
  VESK_ASSIGN_OR_RETURN(const CsvRecord headers, read_headers(reader));
  // An empty file yields a header with no fields, so it fails here as a missing File_Name column.
  VESK_ASSIGN_OR_RETURN(const std::size_t name_col, required_column(headers, "File_Name"));
  VESK_ASSIGN_OR_RETURN(const std::size_t hash_col, required_column(headers, "GPG_SHA256"));
  AppleHashMap map;
  for (;;) {
    VESK_ASSIGN_OR_RETURN(std::optional<CsvRecord> row, next_row(reader));
    if (!row) break;
    // The index is in range because next_record refuses any row whose field count differs from the
    // header's.
    const std::string_view name = trim_white_space((*row)[name_col]);
    const std::string_view hash = trim_white_space((*row)[hash_col]);
    if (name.empty() || hash.empty()) continue;
    map.insert_or_assign(std::string(name), std::string(hash));
  }
  if (map.empty()) return unexpected(std::string("CSV contained no valid File_Name/GPG_SHA256 entries"));
  return map;
}

Result<std::vector<ProductionEntry>, std::string> load_production_csv(platform::FileSystem& fs,
                                                                      const std::filesystem::path& path) {
  VESK_ASSIGN_OR_RETURN(CsvReader reader, open_csv(fs, path));
  VESK_ASSIGN_OR_RETURN(const CsvRecord headers, read_headers(reader));
  VESK_ASSIGN_OR_RETURN(const std::size_t name_col, required_column(headers, "File_Name"));
  VESK_ASSIGN_OR_RETURN(const std::size_t link_col, required_column(headers, "File_Link"));
  VESK_ASSIGN_OR_RETURN(const std::size_t hash_col, required_column(headers, "GPG_SHA256"));
  // GPG_Size is optional; without it every entry keeps kUnknownSize. Its cell is passed untrimmed
  // because parse_gpg_size trims for itself.
  const std::optional<std::size_t> size_col = find_column(headers, "GPG_Size");
  std::vector<ProductionEntry> entries;
  for (;;) {
    VESK_ASSIGN_OR_RETURN(std::optional<CsvRecord> row, next_row(reader));
    if (!row) break;
    const std::string_view name = trim_white_space((*row)[name_col]);
    const std::string_view link = trim_white_space((*row)[link_col]);
    const std::string_view hash = trim_white_space((*row)[hash_col]);
    if (name.empty() || link.empty() || hash.empty()) continue;
    // Only the name goes through replace_control_characters; the link and the digest are copied as
    // trimmed.
    entries.push_back(ProductionEntry{replace_control_characters(name), std::string(link), std::string(hash),
                                      size_col ? parse_gpg_size((*row)[*size_col]) : kUnknownSize});
  }
  if (entries.empty()) {
    return unexpected(std::string("CSV contained no valid File_Name/File_Link/GPG_SHA256 entries"));
  }
  return entries;
}

std::uint64_t parse_gpg_size(std::string_view text) {
  const std::string_view s = trim_white_space(text);
  // A single leading '+' is accepted only in the plain-integer form. In "+5 KB" the '+' is neither
  // a digit nor a point, so the number below comes out empty and the result is kUnknownSize.
  const std::string_view digits = !s.empty() && s.front() == '+' ? s.substr(1) : s;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A count too large for uint64_t makes from_chars fail and falls through to the unit form,
    // where an all-digit text has no unit and gives kUnknownSize. "18446744073709551615" parses,
    // but its value equals kUnknownSize.
    if (ec == std::errc() && end == digits.data() + digits.size()) return value;
  }

  // The number is the leading run of digits and points, and the unit is everything after it: "1.5
  // GB" splits into "1.5" and " GB".
  const std::size_t unit_at = s.find_first_not_of("0123456789.");
  if (unit_at == std::string_view::npos) return kUnknownSize;
  const std::string_view number = s.substr(0, unit_at);
  const std::size_t points = static_cast<std::size_t>(std::count(number.begin(), number.end(), '.'));
  // The number may hold at most one point and needs at least one digit: "." and "1.2.3" fail,
  // while "2." and ".5" pass.
  if (points > 1 || number.size() == points) return kUnknownSize;
  // from_chars does not depend on the locale's decimal point, unlike strtod.
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                         std::chars_format::fixed);
  if (ec != std::errc() || end != number.data() + number.size()) return kUnknownSize;

  // The unit is trimmed and upper-cased before the lookup, so " kb" and "KiB" both match.
  const auto factor = unit_multiplier(unit_upper(trim_white_space(s.substr(unit_at))));
  if (!factor) return kUnknownSize;
  const double bytes = value * *factor;
  // The bound is exactly 2^64, and converting a double at or above it to uint64_t is undefined, so
  // such a value is refused first. Example: 20000000 TB is about 2.2e19, which is over the bound.
  if (bytes >= 18446744073709551616.0) return kUnknownSize;
  // The conversion truncates: 0.1 KB is 102.4 bytes and gives 102.
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace vesk::icloudcopy
