// Record: one line of a job journal, a tagged union of ten kinds, and its
// line form: one compact JSON object whose first key `record` holds the tag
// word ("job", "session_start", "started", "preexisting", "created_dirs",
// "file", "session_end", "report", "temporary", "source_root"), followed by
// the kind's fields. Plain values and
// pure functions; thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "job/folder_identity.h"
#include "records/records.h"
#include "report/report_file.h"

namespace vesk::job {

struct Record {
  // The first line of every journal.
  struct Job {
    std::string id;          // the job identifier, also the journal's file name
    std::string created_at;  // local time, "%Y-%m-%d %H:%M:%S"
    JobSpec spec;
    friend bool operator==(const Job&, const Job&) = default;
  };
  struct SessionStart {
    std::string at;
    friend bool operator==(const SessionStart&, const SessionStart&) = default;
  };
  // A file is about to be copied to `dest`. The paths as their bytes: a
  // journal holds one of these for nearly every file, and a path object
  // would build a list of its components on every read.
  struct Started {
    std::string source;
    std::string dest;
    // For a move about to rename its source: the source's digest (none
    // without hashing) and size, read just before, which a resume checks
    // the moved file against. Absent in other records and in journals of
    // earlier versions; "digest" and "size" are written only when present,
    // so that a record without them keeps its earlier line.
    std::optional<std::string> digest{};
    std::optional<std::uint64_t> size{};
    friend bool operator==(const Started&, const Started&) = default;
  };
  // Destinations that existed before the job wrote anything for sources of
  // this kind, and the identity of the destination folder the run accepted
  // (absent in journals of earlier versions; its fields, "dest_device" and
  // "dest_inode", then "dest_volume", "dest_born_ns" and "dest_mount" where
  // known, then "dest_fs_type" and "dest_generation", null where unknown,
  // are written only when present, so that a record without them keeps its
  // earlier line; journals of earlier versions lack the later fields).
  struct Preexisting {
    SourceKind kind = SourceKind::Local;
    std::vector<std::filesystem::path> dests;
    std::optional<FolderIdentity> destination{};
    friend bool operator==(const Preexisting&, const Preexisting&) = default;
  };
  // Folders the job created in the destination.
  struct CreatedDirs {
    std::vector<std::filesystem::path> dirs;
    friend bool operator==(const CreatedDirs&, const CreatedDirs&) = default;
  };
  struct File {
    FileCopyResult result;
    friend bool operator==(const File&, const File&) = default;
  };
  struct SessionEnd {
    std::string at;
    JobStatus status = JobStatus::Completed;
    std::optional<std::string> error;
    std::uint64_t elapsed_ms = 0;
    friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
  };

  // A report the job is about to place at its report path (report_file.h),
  // so that a later session or the deletion of the job's output knows it
  // for the job's own.
  struct Report {
    report::ReportMark mark;
    friend bool operator==(const Report&, const Report&) = default;
  };

  // A temporary file the job is about to create (a download or a report
  // under way), recorded first so that it can be found and removed after a
  // kill.
  struct Temporary {
    std::string path;  // the path as its bytes
    friend bool operator==(const Temporary&, const Temporary&) = default;
  };

  // The identity of a move's local source folder, as the job's first
  // session held it, so that a resume tells it from another folder or a
  // link put in its place: "path", then "src_device" and "src_inode",
  // "src_volume", "src_born_ns" and "src_mount" where known, and
  // "src_fs_type" and "src_generation", null where unknown, as a
  // Preexisting record writes the destination's. Absent in journals of
  // earlier versions.
  struct SourceRoot {
    std::string path;  // the path as its bytes
    FolderIdentity identity;
    friend bool operator==(const SourceRoot&, const SourceRoot&) = default;
  };

  using Value = std::variant<Job, SessionStart, Started, Preexisting, CreatedDirs, File, SessionEnd, Report,
                             Temporary, SourceRoot>;
  Value value;

  friend bool operator==(const Record&, const Record&) = default;
};

// The tag word of the record's kind.
std::string_view record_tag(const Record& record);

// The record's journal line: its compact JSON object and a line feed. Fails
// with kPathNotUtf8 when one of its paths is not valid UTF-8.
Result<std::string, RecordError> record_line(const Record& record);

// Reads one journal line (without its line feed; surrounding JSON white
// space allowed). Fails when the line is not exactly one JSON object, when
// `record` is missing, repeated or not one of the ten tag words (exact
// case), or when the kind's fields break the reading rules of records.h;
// `error` of a session end may be missing (null), and so may the digest and
// the size of a Started record; the destination of a Preexisting record is
// read when both its device and inode fields are there (one alone is an
// error; the other parts of the identity are read when there). Keys may come
// in any order; unknown keys are ignored.
Result<Record, RecordError> parse_record_line(std::string_view line);

}  // namespace vesk::job
