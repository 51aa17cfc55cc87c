/*
 * Checks the production report's text against golden files and tests how write_production_report
 * treats the report path. file() and mixed_outcome() build an outcome holding one file of each
 * kind the report distinguishes; input() adds fixed times, a bundle URL and an enabled report;
 * text_of() renders the result through a StringSink. The file test performs real writes in a
 * TempDir and uses a fault-injecting file system to make one write fail.
 */
#include "report/production_report.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/engine_error.h"
#include "base/os_error.h"
#include "platform/file_system.h"
#include "platform/standard_output.h"
#include "report/golden.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/temp_dir.h"

namespace vesk::report {
namespace {

using testing::digest;
using vesk::testing::read_file;
using vesk::testing::TempDir;
using vesk::testing::write_file;

// Every file starts with Apple hash digest('a'); the cases that need no comparison reset it.
ProductionFileOutcome file(std::string name) {
  ProductionFileOutcome f;
  f.file_name = name;
  f.url = "https://apple.example/p/" + name + "?sig=1";
  f.dest_path = "/mnt/prod/" + name;
  f.apple_hash = digest('a');
  return f;
}

// One file of every kind the report tells apart.
ProductionOutcome mixed_outcome() {
  ProductionOutcome o;
  ProductionFileOutcome pass = file("pass.zip.gpg");
  pass.downloaded_hash = digest('A');  // equal to the Apple hash but for letter case
  pass.hash_verified = true;
  pass.decrypted_path = "/mnt/prod/pass.zip";
  pass.unzipped_path = "/mnt/prod/pass.zip_unzipped";
  o.files.push_back(pass);

  // Decrypted and unzipped with two renames and no downloaded hash. It stays [PASS] and appears in
  // RENAMED FILES.
  ProductionFileOutcome resumed = file("resumed.zip.gpg");
  resumed.decrypted_path = "/mnt/prod/resumed.zip";
  resumed.unzipped_path = "/mnt/prod/resumed.zip_unzipped";
  resumed.renamed = {{"resumed.zip/acct/Photos/a.jpg", "a (1).jpg"}, {"resumed.zip/acct/b.txt", "b (2).txt"}};
  o.files.push_back(resumed);

  // Its collisions make it [WARN], and with no unzipped_path its entry reads "Unzipped: NO".
  ProductionFileOutcome warn = file("warn.zip.gpg");
  warn.apple_hash.reset();
  warn.downloaded_hash = digest('c');  // nothing to compare with: no mark
  warn.decrypted_path = "/mnt/prod/warn.zip";
  warn.collisions = {"acct/Notes/n.txt", "acct/Notes/m.txt"};
  o.files.push_back(warn);

  // digest('d') differs from the Apple digest('a'), so the entry shows the MISMATCH mark and,
  // because of the error, is tagged [FAIL].
  ProductionFileOutcome mismatch = file("mismatch.zip.gpg");
  mismatch.downloaded_hash = digest('d');
  mismatch.error = "Hash mismatch: expected " + digest('a') + ", got " + digest('d');
  o.files.push_back(mismatch);

  // The hashes match, so the check mark appears, yet the unzip error still makes it [FAIL] with no
  // Decrypted or Unzipped lines.
  ProductionFileOutcome unzip = file("broken.zip.gpg");
  unzip.downloaded_hash = digest('a');
  unzip.hash_verified = true;
  unzip.decrypted_path = "/mnt/prod/broken.zip";
  unzip.error = "Failed to unzip archive: not a ZIP archive";
  o.files.push_back(unzip);

  // No downloaded hash, so its entry has only the URL, Apple Hash and Error lines.
  ProductionFileOutcome aborted = file("late.zip.gpg");
  aborted.dest_path = "/mnt/prod";
  aborted.error = "Aborted";
  o.files.push_back(aborted);

  o.zip_failures = {{"acct1/Photos", "Failed to open '/mnt/prod/acct1/Photos/x': no such file"},
                    {"acct2/Mail", "Failed to finalise zip '/mnt/prod/acct2/Mail.zip': disk full"}};
  // The counts are set by hand, and the header prints them as given. They agree with the files
  // above: failed 3 (mismatch, broken, late), verified 2 (pass, broken), decrypted 4 (pass,
  // resumed, warn, broken), unzipped 2 (pass, resumed), two collisions and two renames.
  o.total = 6;
  o.verified = 2;
  o.decrypted = 4;
  o.unzipped = 2;
  o.failed = 3;
  o.collision_count = 2;
  o.renamed_count = 2;
  o.zipped = 3;
  return o;
}

ProductionReportInput input(ProductionOutcome outcome, ProductionReportStatus status) {
  ProductionReportInput in;
  in.outcome = std::move(outcome);
  in.bundle_url = "https://apple.example/bundle/case_production_1.zip.gpg?sig=2";
  in.destination = "/mnt/prod";
  in.started_at = "2024-05-01 10:00:00";
  in.finished_at = "2024-05-01 10:00:59";
  // 59000 ms matches the 59 seconds between the two times. The stopped golden case overrides it
  // with 3661000 ms, which is one hour, one minute and one second.
  in.elapsed_ms = 59000;
  in.report_enabled = true;
  in.status = std::move(status);
  return in;
}

std::string text_of(const ProductionReportInput& in) {
  StringSink sink;
  // A failing sink fails the test here but still returns whatever text was gathered.
  EXPECT_TRUE(write_production_report_text(sink, in).has_value());
  return sink.text();
}

TEST(ProductionReport, GoldenTexts) {
  using Kind = ProductionReportStatus::Kind;
  ProductionReportInput stopped = input(mixed_outcome(), {Kind::Stopped, ""});
  stopped.elapsed_ms = 3661000;
  testing::expect_golden("production_report_stopped.txt", text_of(stopped));
  // A failed run uses an empty outcome, so this golden file shows zero counts and no file entries.
  testing::expect_golden(
      "production_report_failed.txt",
      text_of(input(ProductionOutcome{},
                    {Kind::Failed, engine_error_text(EngineError::decrypt("Decryption failed: incorrect passphrase"))})));
}

TEST(ProductionReport, WrittenUnderATemporaryNameAndPlacedWhole) {
  TempDir dir;
  ProductionReportInput in = input(mixed_outcome(), {});
  in.report_path = dir / "report.txt";
  write_file(*in.report_path, "an earlier run's report\n");

  // With the report disabled, the call succeeds and leaves the earlier file untouched.
  in.report_enabled = false;
  ASSERT_TRUE(write_production_report(platform::posix_file_system(), platform::posix_standard_output(), in));
  EXPECT_EQ(read_file(*in.report_path), "an earlier run's report\n");

  // A production keeps no record of earlier runs' reports: it replaces none.
  in.report_enabled = true;
  auto taken = write_production_report(platform::posix_file_system(), platform::posix_standard_output(), in);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), EngineError::write_report("a file already exists at the report path: " +
                                                     in.report_path->string()));
  EXPECT_EQ(read_file(*in.report_path), "an earlier run's report\n");

  // The path is cleared so that the only obstacle left is the injected ENOSPC on the file write.
  std::filesystem::remove(*in.report_path);
  vesk::testing::FaultInjectingFileSystem faulty(platform::posix_file_system());
  faulty.fail(vesk::testing::FaultInjectingFileSystem::Op::FileWrite, ENOSPC);
  auto failed = write_production_report(faulty, platform::posix_standard_output(), in);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), EngineError::write_report("the report could not be written to " +
                                                      in.report_path->string() + ": " + OsError{ENOSPC}.text()));
  // An empty folder shows that the failed attempt left no temporary file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // With the path empty and no faults, the file holds exactly the rendered text, and a single
  // folder entry shows that the temporary name did not remain.
  ASSERT_TRUE(write_production_report(platform::posix_file_system(), platform::posix_standard_output(), in));
  EXPECT_EQ(read_file(*in.report_path), text_of(in));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace vesk::report
