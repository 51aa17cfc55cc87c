/*
 * Compares test output byte for byte with a stored golden file, or rewrites that file when the
 * environment asks for it.
 */
#include "testing/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/temp_dir.h"

namespace vesk::testing {

void expect_golden(const std::filesystem::path& dir, std::string_view name, const std::string& actual) {
  const std::filesystem::path path = dir / name;
  const char* update = std::getenv("VESK_UPDATE_GOLDEN");
  // Only the exact value "1" switches to writing; any other value, or none, compares.
  if (update != nullptr && std::string_view(update) == "1") {
    write_file(path, actual);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; run with VESK_UPDATE_GOLDEN=1";
  EXPECT_EQ(read_file(path), actual) << "differs from " << path;
}

}  // namespace vesk::testing
