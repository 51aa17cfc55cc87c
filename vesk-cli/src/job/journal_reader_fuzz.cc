// libFuzzer target of the journal line reader: any bytes as a journal. Every
// record it reads must write back to a line that reads as the same record,
// since a resumed job trusts what it reads. Built with VESK_FUZZ (clang only).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "job/journal_reader.h"
#include "job/journal_record.h"
#include "testing/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::testing::MemoryFile file(data, size);
  auto records = vesk::job::read_journal(file);
  if (!records) return 0;
  for (const vesk::job::Record& record : *records) {
    auto line = vesk::job::record_line(record);
    if (!line) continue;  // a path that is not UTF-8 is never written
    std::string_view text = *line;
    if (!text.ends_with('\n')) __builtin_trap();
    text.remove_suffix(1);
    auto back = vesk::job::parse_record_line(text);
    if (!back || !(*back == record)) __builtin_trap();
  }
  return 0;
}
