#include "base/format_size.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cstdint>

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
  // A GUI toolkit may switch LC_NUMERIC to a locale with a decimal comma.
  const char* set = setlocale(LC_NUMERIC, "de_DE.UTF-8");
  if (set == nullptr) set = setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  EXPECT_EQ(format_size(1536), "1.50 KB");
  setlocale(LC_NUMERIC, "C");
  if (set == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
}

}  // namespace
}  // namespace vesk
