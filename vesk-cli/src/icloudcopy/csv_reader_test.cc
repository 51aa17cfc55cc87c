/*
 * Tests CsvReader on files written to a temporary folder. read_all gathers the header and every
 * record into rows, or stops at the first error text, and each Dialect case compares that outcome
 * with its expected rows or text.
 */
#include "icloudcopy/csv_reader.h"

#include <gtest/gtest.h>

#include <variant>

#include "testing/temp_dir.h"

namespace vesk::icloudcopy {
namespace {

using Rows = std::vector<CsvRecord>;  // the header first

// Every record of `contents` (header first), or the first error.
std::variant<Rows, std::string> read_all(std::string_view contents) {
  testing::TempDir dir;
  testing::write_file(dir / "f.csv", contents);
  auto reader = CsvReader::open(platform::posix_file_system(), dir / "f.csv");
  if (!reader) return reader.error();
  Rows rows;
  auto header = reader->read_header();
  if (!header) return header.error();
  rows.push_back(*header);
  for (;;) {
    auto row = reader->next_record();
    if (!row) return row.error();
    // An empty optional marks the end of the file, so the rows gathered so far are complete.
    if (!*row) return rows;
    rows.push_back(**row);
  }
}

struct Case {
  const char* name;
  std::string_view contents;
  std::variant<Rows, std::string> expected;
};

TEST(CsvReaderTest, Dialect) {
  const Case cases[] = {
      {"lf", "a,b\n1,2\n", Rows{{"a", "b"}, {"1", "2"}}},
      {"crlf, no final line end", "a,b\r\n1,2\r\n3,4", Rows{{"a", "b"}, {"1", "2"}, {"3", "4"}}},
      {"cr", "a,b\r1,2\r", Rows{{"a", "b"}, {"1", "2"}}},
      {"byte-order mark", "\xEF\xBB\xBF" "a,b\n1,2\n", Rows{{"a", "b"}, {"1", "2"}}},
      {"empty lines", "\n\r\na,b\n\n\r\n\r1,2\n\n", Rows{{"a", "b"}, {"1", "2"}}},
      {"quoting", "a,b\n\"x,y\",\"say \"\"hi\"\"\"\n\"two\r\nlines\",\"\"\n",
       Rows{{"a", "b"}, {"x,y", "say \"hi\""}, {"two\r\nlines", ""}}},
      {"blank cells kept", "a,b\n,\n 1 , 2 \n", Rows{{"a", "b"}, {"", ""}, {" 1 ", " 2 "}}},
      {"quote inside a bare cell", "a,b\nx\"y,2\n", Rows{{"a", "b"}, {"x\"y", "2"}}},
      {"text after a closing quote", "a,b\n\"x\"y,2\n", Rows{{"a", "b"}, {"xy", "2"}}},
      {"empty file", "", Rows{{}}},
      {"mark only", "\xEF\xBB\xBF", Rows{{}}},
      {"too few fields", "a,b\n1,2\n1\n",
       std::string("CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, but the previous record has 2 fields")},
      {"too many fields after a mark", "\xEF\xBB\xBF" "a,b\n1,2,3\n",
       std::string("CSV error: record 1 (line: 2, byte: 7): found record with 3 fields, but the previous record has 2 fields")},
      {"lines inside quotes count", "a,b\n\"x\ny\",2\n\n3\n",
       std::string("CSV error: record 2 (line: 5, byte: 13): found record with 1 fields, but the previous record has 2 fields")},
      {"invalid UTF-8", "a,b\n1,\xff\n",
       std::string("CSV error: record 1 (line: 2, byte: 4): invalid UTF-8 in field 2")},
      {"invalid UTF-8 in the header", "a,\xc3\n",
       std::string("CSV error: record 0 (line: 1, byte: 0): invalid UTF-8 in field 2")},
      {"unclosed quote", "a,b\n1,\"2\n3,4\n",
       std::string("CSV error: record 1 (line: 2, byte: 4): quoted field not closed before the end of the file")},
  };
  for (const Case& c : cases) EXPECT_EQ(read_all(c.contents), c.expected) << c.name;
}

TEST(CsvReaderTest, ReadsPastTheBufferSize) {
  std::string contents = "name,value\n";
  // 200,000 bytes is more than three 64 KiB chunks, so the quoted field spans several refills, and
  // so do the rows after it. The 5002 rows are the header, the big row and 5000 short ones.
  std::string big(200'000, 'x');
  contents += "\"" + big + "\",1\r\n";
  for (int i = 0; i < 5000; ++i) contents += "n" + std::to_string(i) + ",v\r\n";
  auto rows = read_all(contents);
  ASSERT_TRUE(std::holds_alternative<Rows>(rows)) << std::get<std::string>(rows);
  const Rows& r = std::get<Rows>(rows);
  ASSERT_EQ(r.size(), 5002u);
  EXPECT_EQ(r[1][0], big);
  EXPECT_EQ(r[5001], (CsvRecord{"n4999", "v"}));
}

TEST(CsvReaderTest, OpenFailureIsTheSystemsText) {
  testing::TempDir dir;
  auto reader = CsvReader::open(platform::posix_file_system(), dir / "missing.csv");
  ASSERT_FALSE(reader.has_value());
  // The error is the system's text alone, without the path prefix that the loaders add.
  EXPECT_EQ(reader.error(), OsError{ENOENT}.text());
}

}  // namespace
}  // namespace vesk::icloudcopy
