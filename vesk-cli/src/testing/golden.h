// Golden files: byte-exact outputs compared with a file kept beside the
// tests. For tests only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::testing {

// Compares `actual` byte for byte with `dir`/`name`. With the environment
// variable VESK_UPDATE_GOLDEN=1 it writes `actual` there instead (only ever
// deliberately).
void expect_golden(const std::filesystem::path& dir, std::string_view name, const std::string& actual);

}  // namespace vesk::testing
