// libFuzzer target of the journal line reader: any bytes as a journal. Every
// record it reads must write back to a line that reads as the same record,
// since a resumed job trusts what it reads; every line the fast scan of the
// writer's form takes must read as the general reader reads it; and a reader
// skipping output records must give exactly the others. Built with
// VESK_FUZZ (clang only).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/utf8.h"
#include "job/journal_line_scan.h"
#include "job/journal_reader.h"
#include "job/journal_record.h"
#include "testing/memory_file.h"

namespace {

bool is_output_record(const vesk::job::Record& record) {
  return std::holds_alternative<vesk::job::Record::Started>(record.value) ||
         std::holds_alternative<vesk::job::Record::Preexisting>(record.value) ||
         std::holds_alternative<vesk::job::Record::CreatedDirs>(record.value) ||
         std::holds_alternative<vesk::job::Record::Temporary>(record.value);
}

void check_scan_agrees(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!vesk::is_valid_utf8(line)) return;
  const std::optional<vesk::job::Record> scanned = vesk::job::scan_writer_line(line);
  if (!scanned) return;
  auto general = vesk::job::parse_record_line(line);
  if (!general || !(*general == *scanned)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t lf; (lf = text.find('\n')) != std::string_view::npos; text.remove_prefix(lf + 1)) {
    check_scan_agrees(text.substr(0, lf));
  }
  check_scan_agrees(text);

  vesk::testing::MemoryFile file(data, size);
  vesk::job::JournalReader reader(file);
  std::vector<vesk::job::Record> kept;  // what a reader skipping output records must give
  bool failed = false;
  for (;;) {
    auto next = reader.next();
    failed = !next.has_value();
    if (!next || !*next) break;
    const vesk::job::Record& record = **next;
    if (!is_output_record(record)) kept.push_back(record);
    auto line = vesk::job::record_line(record);
    if (!line) continue;  // a path that is not UTF-8 is never written
    std::string_view written = *line;
    if (!written.ends_with('\n')) __builtin_trap();
    written.remove_suffix(1);
    auto back = vesk::job::parse_record_line(written);
    if (!back || !(*back == record)) __builtin_trap();
  }

  vesk::testing::MemoryFile again(data, size);
  vesk::job::JournalReader skipping(again, vesk::job::OutputRecords::Skip);
  std::size_t at = 0;
  for (;;) {
    auto next = skipping.next();
    if (!next.has_value()) {
      if (!failed) __builtin_trap();
      break;
    }
    if (!*next) {
      if (failed || at != kept.size()) __builtin_trap();
      break;
    }
    if (at == kept.size() || !(**next == kept[at])) __builtin_trap();
    ++at;
  }
  return 0;
}
