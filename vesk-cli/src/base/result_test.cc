/*
 * Checks that Result carries values and errors, including through VESK_TRY and
 * VESK_ASSIGN_OR_RETURN, that it needs unexpected when the value and error types match, and that
 * it can hold a move-only value.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vesk {
namespace {

// The EngineError converts implicitly because int and EngineError are different types.
Result<int> parse(bool ok) {
  if (!ok) return EngineError::read_file("bad");
  return 7;
}

Result<std::string> twice(bool ok) {
  // The macro declares v here, or returns parse's error as a Result<std::string>.
  VESK_ASSIGN_OR_RETURN(const int v, parse(ok));
  return std::to_string(v * 2);
}

// VESK_TRY discards the int on success, and return {} builds a successful Result<void>.
Result<void> check(bool ok) {
  VESK_TRY(parse(ok));
  return {};
}

TEST(ResultTest, PropagatesValuesAndErrors) {
  EXPECT_EQ(*twice(true), "14");
  ASSERT_FALSE(twice(false).has_value());
  EXPECT_EQ(engine_error_text(twice(false).error()), "Failed to read file: bad");
  EXPECT_TRUE(check(true).has_value());
  EXPECT_EQ(check(false).error().kind(), EngineError::Kind::ReadFile);
}

// With std::string on both sides, a bare string is taken as the value, so the error needs
// unexpected.
TEST(ResultTest, SameValueAndErrorTypeNeedsUnexpected) {
  Result<std::string, std::string> v = std::string("value");
  Result<std::string, std::string> e = unexpected(std::string("error"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "value");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), "error");
}

// std::move(r).value() picks the rvalue overload, which moves the pointer out instead of copying
// it.
TEST(ResultTest, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(3);
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 3);
}

}  // namespace
}  // namespace vesk
