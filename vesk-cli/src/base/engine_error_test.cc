/*
 * Checks engine_error_text against fixed expected strings. Every detail-carrying kind must insert
 * its detail verbatim, only the Aborted kind counts as a stop, and the insufficient-space message
 * must lay out its three sizes and destination exactly.
 */
#include "base/engine_error.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(EngineErrorTest, DisplayTextsInsertDetailUnchanged) {
  struct Row {
    EngineError error;
    const char* text;
  };
  // The details " a " and "" check that the text neither trims nor needs a detail.
  // InsufficientSpace has its own test because it carries byte counts.
  const Row rows[] = {
      {EngineError::directory_not_found("/x"), "Directory not found: /x"},
      {EngineError::directory_not_readable(" a "), "Directory not readable:  a "},
      {EngineError::create_directory("d"), "Failed to create directory: d"},
      {EngineError::copy_file("c"), "Failed to copy file: c"},
      {EngineError::read_file(""), "Failed to read file: "},
      {EngineError::write_report("w"), "Failed to write report: w"},
      {EngineError::aborted(), "Operation aborted"},
      {EngineError::download("u"), "Failed to download file: u"},
      {EngineError::decrypt("g"), "Failed to decrypt GPG file: g"},
      {EngineError::unzip("z"), "Failed to unzip archive: z"},
  };
  for (const Row& r : rows) EXPECT_EQ(engine_error_text(r.error), r.text);
}

TEST(EngineErrorTest, OnlyAbortedIsAStop) {
  EXPECT_TRUE(EngineError::aborted().is_aborted());
  // A detail that reads like the aborted message is still a read failure, because is_aborted goes
  // by kind, never by text.
  EXPECT_FALSE(EngineError::read_file("Operation aborted").is_aborted());
}

TEST(EngineErrorTest, InsufficientSpaceText) {
  EXPECT_EQ(engine_error_text(EngineError::insufficient_space("/mnt/dest", 5'000'000'000, 1'073'741'824)),
            "Insufficient disk space on destination\n\n"
            "  Required:   4.66 GB\n"
            "  Available:  1.00 GB\n"
            "  Shortage:   3.66 GB\n\n"
            "Destination: /mnt/dest");
  // More available than required: the shortage floors at zero.
  EXPECT_EQ(engine_error_text(EngineError::insufficient_space("d", 10, 2048)),
            "Insufficient disk space on destination\n\n"
            "  Required:   10 bytes\n"
            "  Available:  2.00 KB\n"
            "  Shortage:   0 bytes\n\n"
            "Destination: d");
}

}  // namespace
}  // namespace vesk
