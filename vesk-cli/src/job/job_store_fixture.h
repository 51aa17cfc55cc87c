// Test fixture of the job store tests: a jobs folder in a fresh temporary
// folder and journals written record by record, with chosen times. Test
// only; not thread safe.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "job/journal_record.h"
#include "platform/file_system.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vesk::job {

inline JobSpec test_spec(const std::filesystem::path& destination) {
  JobSpec spec;
  spec.sources = {JobSource{"/src/a", std::nullopt, std::nullopt}, JobSource{"https://h/f", std::nullopt, std::nullopt}};
  spec.destination = destination.string();
  spec.move_files = true;
  return spec;
}

// test_spec with what a form rebuilt from the job must carry again: an Apple
// CSV for its path, an expected digest for its URL, and a report.
inline JobSpec spec_with_extras() {
  JobSpec spec = test_spec("/dst");
  spec.sources[0].icloud_csv = "/src/a/acct-account-download-details.csv";
  spec.sources[1].expected_hash = ExpectedHash{HashAlgorithm::Blake3, "abab"};
  spec.report_enabled = true;
  spec.report_path = "/dst/forensic_report_202405010900.txt";
  return spec;
}

inline Record job_record(const std::string& id, const std::string& created_at = "2024-05-01 09:30:15",
                         JobSpec spec = test_spec("/dst")) {
  return Record{Record::Job{id, created_at, std::move(spec)}};
}
inline Record session_start(const std::string& at) { return Record{Record::SessionStart{at}}; }
inline Record session_end(const std::string& at, JobStatus status, std::optional<std::string> error = std::nullopt,
                          std::uint64_t elapsed_ms = 0) {
  return Record{Record::SessionEnd{at, status, std::move(error), elapsed_ms}};
}
inline Record started(const std::filesystem::path& source, const std::filesystem::path& dest) {
  return Record{Record::Started{source, dest}};
}
inline Record created_dirs(std::vector<std::filesystem::path> dirs) { return Record{Record::CreatedDirs{std::move(dirs)}}; }
// The identity of the folder at `folder` now, as a run records it.
inline FolderIdentity identity_of(const std::filesystem::path& folder) {
  auto opened = platform::posix_file_system().open_folder(folder);
  EXPECT_TRUE(opened.has_value()) << folder;
  if (!opened) return {};
  return folder_identity((*opened)->info(), (*opened)->drive_identity());
}
// The same as the earlier version recorded it: its device and inode alone.
inline FolderIdentity earlier_identity_of(const std::filesystem::path& folder) {
  struct stat st;
  EXPECT_EQ(::stat(folder.c_str(), &st), 0) << folder;
  return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}
// A local copy's Preexisting record that accepted the folder at
// `destination` as it is now.
inline Record preexisting_at(const std::filesystem::path& destination) {
  return Record{Record::Preexisting{SourceKind::Local, {}, identity_of(destination)}};
}

// A result that went through hashing and verification with the digests
// given; `verified` when they agree.
inline FileCopyResult file_result(const std::filesystem::path& source, const std::filesystem::path& dest,
                                  std::string src_hash = "aa", std::string dest_hash = "aa") {
  FileCopyResult r;
  r.source_path = source;
  r.dest_path = dest;
  r.verified = src_hash == dest_hash && src_hash != "N/A";
  r.src_hash = std::move(src_hash);
  r.dest_hash = std::move(dest_hash);
  return r;
}
inline FileCopyResult failed_result(const std::filesystem::path& source, const std::filesystem::path& dest) {
  FileCopyResult r = file_result(source, dest, "N/A", "N/A");
  r.error = "Read failed";
  return r;
}
inline Record file_record(FileCopyResult result) { return Record{Record::File{std::move(result)}}; }
// The Report record of a report whose (first) bytes are `text`.
inline Record report_record(std::string_view text, bool growing = false) {
  report::ReportDigest digest;
  digest.add(text);
  return Record{Record::Report{digest.mark(growing)}};
}

class JobStoreTest : public ::testing::Test {
 protected:
  platform::FileSystem& fs_ = platform::posix_file_system();
  vesk::testing::FakeClock clock_;
  vesk::testing::TempDir tmp_;
  std::filesystem::path jobs_ = tmp_ / "jobs";

  void SetUp() override { std::filesystem::create_directories(jobs_); }

  // Writes the journal of `id` holding `records`, in the writer's line form.
  std::filesystem::path write_journal(const std::string& id, const std::vector<Record>& records) {
    std::string text;
    for (const Record& r : records) text += record_line(r).value();
    const auto path = jobs_ / (id + ".jsonl");
    vesk::testing::write_file(path, text);
    return path;
  }

  // Sets the modification time of `path` to `age` before clock_'s now.
  void set_age(const std::filesystem::path& path, std::chrono::seconds age) {
    const auto when = clock_.wall_now() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const platform::FileTime t{ns / 1'000'000'000, static_cast<std::int32_t>(ns % 1'000'000'000)};
    ASSERT_TRUE(fs_.set_times(path, platform::FileTimes{t, t}).has_value());
  }

  bool exists(const std::filesystem::path& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }
};

}  // namespace vesk::job
