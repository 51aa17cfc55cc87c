/*
 * Reads a journal line from the front through a Scanner that holds only the unread rest of the
 * line. Each Scanner method either consumes exactly what it expects and returns true, or returns
 * false. scan_writer_line matches a fixed prefix that fixes the record kind. scan_started or
 * scan_file then chain the expected keys and values with && in the writer's order, so the first
 * mismatch gives nullopt. Strings are copied in runs found eight bytes at a time, with escapes
 * decoded between the runs.
 */
#include "job/journal_line_scan.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace vesk::job {
namespace {

// kOnes times a byte value repeats that byte in all eight lanes of a word; kHighs keeps each
// lane's top bit, where the tests below leave their flags.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of `w` is below 0x20, '"' or '\\' (bytes of 0x80 and
// above never are), eight bytes at a time.
bool word_needs_attention(std::uint64_t w) {
  // Subtracting 0x20 borrows into a lane's top bit only when its byte is below 0x20, and & ~w
  // drops bytes that already had that bit. E.g. 0x1f - 0x20 = 0xff, and 0xff & 0xe0 = 0xe0, which
  // is flagged; 0x61 - 0x20 = 0x41, which is not. A borrow may also flag lanes above a real hit,
  // but the yes/no answer stays right.
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  // XOR zeroes exactly the lanes equal to the quote (and, on the next line, the backslash), so the
  // zero-byte test finds them.
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t quote = (q - kOnes) & ~q;
  const std::uint64_t backslash = (b - kOnes) & ~b;
  return ((below_space | quote | backslash) & kHighs) != 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the line from the front; every step either takes what it expects
// or fails, and the first failure gives the line up to the general reader.
class Scanner {
 public:
  explicit Scanner(std::string_view line) : rest_(line) {}

  bool at_end() const { return rest_.empty(); }

  // Consumes `text` only on a full match and nothing on a mismatch, so scan_file can try "}}" and
  // then the stamp at the same place.
  bool literal(std::string_view text) {
    if (!rest_.starts_with(text)) return false;
    rest_.remove_prefix(text.size());
    return true;
  }

  // A JSON string. Only escapes that decode to one ASCII byte are taken;
  // any other (and a raw control byte, which JSON forbids) fails.
  bool text(std::string& out) {
    if (!literal("\"")) return false;
    out.clear();
    // `i` is the first byte, counted from just past the opening quote, not yet appended to `out`;
    // rest_ does not move until the closing quote.
    std::size_t i = 0;
    for (;;) {
      std::size_t run = i;
      // Whole words free of the three stop bytes are skipped; the byte loop then finds the exact
      // stop, in a flagged word or in the last few bytes.
      for (std::uint64_t w; run + 8 <= rest_.size(); run += 8) {
        std::memcpy(&w, rest_.data() + run, 8);
        if (word_needs_attention(w)) break;
      }
      while (run < rest_.size()) {
        const auto u = static_cast<unsigned char>(rest_[run]);
        if (u < 0x20 || u == '"' || u == '\\') break;
        ++run;
      }
      out.append(rest_.data() + i, run - i);
      if (run == rest_.size()) return false;
      const char c = rest_[run];
      if (c == '"') {
        rest_.remove_prefix(run + 1);
        return true;
      }
      // A raw control byte, or a backslash as the last byte, fails; `i` then moves past the
      // backslash and its letter.
      if (c != '\\' || run + 1 == rest_.size()) return false;
      i = run + 2;
      switch (rest_[run + 1]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (rest_.size() - i < 4) return false;
          int value = 0;
          for (std::size_t k = 0; k < 4; ++k) {
            const int digit = hex_value(rest_[i + k]);
            if (digit < 0) return false;
            value = value * 16 + digit;
          }
          if (value >= 0x80) return false;
          out.push_back(static_cast<char>(value));
          i += 4;
          break;
        }
        default: return false;
      }
    }
  }

  bool optional_text(std::optional<std::string>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    std::string t;
    if (!text(t)) return false;
    out = std::move(t);
    return true;
  }

  // Plain decimal digits without a leading zero that fit 64 bits.
  bool u64(std::uint64_t& out) {
    std::size_t n = 0;
    std::uint64_t value = 0;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') {
      const auto digit = static_cast<std::uint64_t>(rest_[n] - '0');
      // The check before multiplying keeps the value from wrapping. For 18446744073709551616, the
      // final 6 meets 1844674407370955161, which is above (UINT64_MAX - 6) / 10 =
      // 1844674407370955160, so it fails; a final 5 gives exactly UINT64_MAX.
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++n;
    }
    // "0" passes but "00" and "07" fail. Digits stop at the first non-digit, so "0.0" reads 0 and
    // the caller's next literal rejects the dot.
    if (n == 0 || (n > 1 && rest_[0] == '0')) return false;
    rest_.remove_prefix(n);
    out = value;
    return true;
  }

  // An optional minus and plain digits, as u64 takes them, that fit a
  // signed 64 bits; never "-0".
  bool i64(std::int64_t& out) {
    const bool negative = literal("-");
    std::uint64_t magnitude = 0;
    if (!u64(magnitude)) return false;
    const auto most = static_cast<std::uint64_t>(INT64_MAX);
    // A negative magnitude may reach INT64_MAX + 1, which is INT64_MIN, but not zero, which
    // rejects "-0".
    if (negative ? magnitude == 0 || magnitude > most + 1 : magnitude > most) return false;
    // ~magnitude + 1 negates in unsigned arithmetic, so 2^63 converts to INT64_MIN without signed
    // overflow.
    out = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
    return true;
  }

  bool boolean(bool& out) {
    if (literal("true")) {
      out = true;
      return true;
    }
    if (literal("false")) {
      out = false;
      return true;
    }
    return false;
  }

  bool optional_boolean(std::optional<bool>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    bool b = false;
    if (!boolean(b)) return false;
    out = b;
    return true;
  }

 private:
  std::string_view rest_;
};

std::optional<Record> scan_started(Scanner& s) {
  Record::Started r;
  if (!s.text(r.source) || !s.literal(",\"dest\":") || !s.text(r.dest) || !s.literal("}") || !s.at_end()) {
    return std::nullopt;
  }
  return Record{std::move(r)};
}

// The copy's recorded numbers, written last when a verified copy has them,
// and the record's end.
bool scan_stamp(Scanner& s, FileCopyResult& r) {
  CopyStamp stamp;
  std::uint64_t ns = 0;
  // Nanoseconds above 999,999,999 fail, which also keeps the int32 cast in range; "]}}" closes the
  // array, the result and the record.
  if (!s.literal(",\"dest_stamp\":[") || !s.u64(stamp.inode) || !s.literal(",") || !s.u64(stamp.size) ||
      !s.literal(",") || !s.i64(stamp.changed_s) || !s.literal(",") || !s.u64(ns) || ns > 999'999'999 ||
      !s.literal("]}}")) {
    return false;
  }
  stamp.changed_ns = static_cast<std::int32_t>(ns);
  r.dest_stamp = stamp;
  return true;
}

std::optional<Record> scan_file(Scanner& s) {
  FileCopyResult r;
  // After move_error comes either "}}", where dest_stamp keeps FileCopyResult's default, or a
  // stamp; any byte left at the end fails.
  const bool ok = s.text(r.source_path) && s.literal(",\"dest_path\":") && s.text(r.dest_path) &&
                  s.literal(",\"file_size\":") && s.u64(r.file_size) && s.literal(",\"src_hash\":") &&
                  s.text(r.src_hash) && s.literal(",\"dest_hash\":") && s.text(r.dest_hash) &&
                  s.literal(",\"verified\":") && s.boolean(r.verified) && s.literal(",\"skipped\":") &&
                  s.boolean(r.skipped) && s.literal(",\"skip_reason\":") && s.optional_text(r.skip_reason) &&
                  s.literal(",\"error\":") && s.optional_text(r.error) && s.literal(",\"copy_time_ms\":") &&
                  s.u64(r.copy_time_ms) && s.literal(",\"metadata_error\":") && s.optional_text(r.metadata_error) &&
                  s.literal(",\"apple_hash\":") && s.optional_text(r.apple_hash) &&
                  s.literal(",\"src_matches_apple\":") && s.optional_boolean(r.src_matches_apple) &&
                  s.literal(",\"dest_matches_apple\":") && s.optional_boolean(r.dest_matches_apple) &&
                  s.literal(",\"full_chain_verified\":") && s.optional_boolean(r.full_chain_verified) &&
                  s.literal(",\"apple_hash_missing\":") && s.boolean(r.apple_hash_missing) &&
                  s.literal(",\"moved\":") && s.boolean(r.moved) && s.literal(",\"move_error\":") &&
                  s.optional_text(r.move_error) && (s.literal("}}") || scan_stamp(s, r)) && s.at_end();
  if (!ok) return std::nullopt;
  return Record{Record::File{std::move(r)}};
}

}  // namespace

std::optional<Record> scan_writer_line(std::string_view line) {
  Scanner s(line);
  // Each prefix also fixes the first key, so a record whose keys come in another order matches
  // neither and goes to the general reader.
  if (s.literal(R"({"record":"started","source":)")) return scan_started(s);
  if (s.literal(R"({"record":"file","result":{"source_path":)")) return scan_file(s);
  return std::nullopt;
}

}  // namespace vesk::job
