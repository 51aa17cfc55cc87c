#include "job/journal_reader.h"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace vesk::job {
namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;

// Validates and parses one line (its line feed already removed).
Result<void> take_line(std::string_view line, std::vector<Record>& records) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_valid_utf8(line)) return EngineError::read_file("stream did not contain valid UTF-8");
  auto record = parse_record_line(line);
  if (record.has_value()) records.push_back(std::move(record).value());
  return {};
}

}  // namespace

Result<std::vector<Record>> read_journal(platform::ReadableFile& file) {
  std::vector<Record> records;
  std::array<std::byte, kReadBuffer> buffer;
  std::string pending;  // the start of a line that goes on in the next read
  for (;;) {
    auto n = file.read(buffer);
    if (!n.has_value()) return EngineError::read_file(n.error().text());
    if (*n == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), *n);
    for (std::size_t lf; (lf = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(lf + 1)) {
      if (pending.empty()) {
        VESK_TRY(take_line(chunk.substr(0, lf), records));
      } else {
        pending.append(chunk.substr(0, lf));
        VESK_TRY(take_line(pending, records));
        pending.clear();
      }
    }
    pending.append(chunk);
  }
  if (!pending.empty()) VESK_TRY(take_line(pending, records));
  return records;
}

Result<std::vector<Record>> read_journal(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto file = fs.open_read(path);
  if (!file.has_value()) return EngineError::read_file(file.error().text());
  return read_journal(**file);
}

}  // namespace vesk::job
