#include "base/format_size.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "testing/temp_dir.h"

namespace vesk {
namespace {

TEST(FormatSizeTest, Table) {
  struct Row {
    std::uint64_t bytes;
    const char* text;
  };
  const Row rows[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},  // still below the MB threshold
      {1048576, "1.00 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {5000000000, "4.66 GB"},
      {3926258176, "3.66 GB"},
      // Exact ties go to the even digit: 1.125 KB and 1.375 KB.
      {1152, "1.12 KB"},
      {1408, "1.38 KB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const Row& r : rows) EXPECT_EQ(format_size(r.bytes), r.text) << r.bytes;
}

TEST(FormatSizeTest, IgnoresTheProcessLocale) {
  // A GUI toolkit switches LC_NUMERIC to the user's locale, which may use a
  // decimal comma. Build such a locale into a private folder for the test.
  testing::TempDir dir;
  const std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE.UTF-8 here";
  setenv("LOCPATH", dir.path().c_str(), 1);
  ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.2f", 1.5);
  EXPECT_STREQ(probe, "1,50");  // the locale really is in effect
  EXPECT_EQ(format_size(1536), "1.50 KB");
  setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
}

}  // namespace
}  // namespace vesk
