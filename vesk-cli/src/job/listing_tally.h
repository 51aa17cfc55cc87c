// What the job list shows of a journal, built record by record without
// keeping the records: the last Job record, the last session, and how many
// sources' last recorded results are done and failed. Sources are told
// apart as the job store tells them apart (path_equal: "/s//a" is "/s/a"),
// so a later result replaces an earlier one exactly as in a replay. One
// ListingTally is used by one thread at a time; a JournalTally is thread
// safe; the free functions are pure and thread safe.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/path.h"
#include "job/job_listing.h"
#include "job/journal_record.h"
#include "records/records.h"
#include "records/session_summary.h"

namespace vesk::job {

// A source told apart by the first 128 bits of the BLAKE3 digest of its
// path_key: equal exactly when path_equal holds, short of a collision no one
// can make, and a fixed 16 bytes where the key itself can be a deep path
// long.
using SourceDigest = std::array<unsigned char, 16>;
SourceDigest source_digest(std::string_view path);

struct SourceDigestHash {
  std::size_t operator()(const SourceDigest& d) const {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// How a source's last recorded result counts in the job list.
enum class ResultClass : std::uint8_t {
  Neither,  // neither verified nor failed (skipped, an unverified download), or no result
  Done,     // verified, without an error
  Failed,   // with an error
};

ResultClass result_class(const FileCopyResult& result);

struct ResultCounts {
  std::uint64_t done_files = 0;
  std::uint64_t failed_files = 0;

  // A source's last result goes from `before` to `after`.
  void replace(ResultClass before, ResultClass after);
};

class ListingTally {
 public:
  void apply(const Record& record);

  // The job's entry; nullopt when no Job record was applied.
  std::optional<JobListEntry> entry() const;

 private:
  std::optional<Record::Job> job_;
  std::optional<SessionSummary> last_session_;
  std::unordered_map<SourceDigest, ResultClass, SourceDigestHash> last_class_;
  ResultCounts counts_;
};

// The job list's view of an open job's journal, kept as the job appends to
// it, so that the session's end can write the journal's summary without
// reading the journal again. It starts from the journal as it was opened
// and follows every record that changes what the list shows; once one of
// those may or may not have reached the journal (a failed write), it no
// longer knows the journal and says so. Thread safe.
class JournalTally {
 public:
  // Starts from a journal whose last results count as `at_open`.
  explicit JournalTally(ResultCounts at_open = {}) : counts_(at_open) {}

  // Runs `append`, which appends the File records of `results` and answers,
  // for each, whether its line reached the journal, and counts the results
  // whose lines did. Holds the tally's lock throughout, so that results of
  // one source are counted in the journal's order. `earlier[i]` is how the
  // source of `results[i]` last counted in the journal as opened (Neither
  // without one).
  template <class AppendAll>
  void append_files(std::span<const FileCopyResult* const> results, std::span<const ResultClass> earlier,
                    AppendAll&& append) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::vector<bool> appended = append();
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!appended[i]) {
        exact_ = false;
        continue;
      }
      const ResultClass now = result_class(*results[i]);
      auto [it, inserted] = session_class_.try_emplace(source_digest(results[i]->source_path), now);
      counts_.replace(inserted ? earlier[i] : it->second, now);
      it->second = now;
    }
  }

  // Starts again from a journal whose last results count as `at_open`.
  void start_from(ResultCounts at_open);

  // A session's start record was appended (`appended`), or it may or may
  // not have reached the journal.
  void session_started(bool appended);

  // A record that changes what the list shows may or may not be in the
  // journal.
  void lose_track();

  // The counts of the journal now, when a session started and track was
  // never lost; else nullopt.
  std::optional<ResultCounts> counts() const;

 private:
  mutable std::mutex mu_;
  ResultCounts counts_;                                          // guarded by mu_
  std::unordered_map<SourceDigest, ResultClass, SourceDigestHash> session_class_;  // guarded by mu_
  bool exact_ = true;                                            // guarded by mu_
  bool in_session_ = false;                                      // guarded by mu_
};

// The entry of a job whose last Job record is `job`, with `counts`, and
// whose last session is `last_session` (none: no session).
JobListEntry listing_entry(const Record::Job& job, const ResultCounts& counts,
                           const std::optional<SessionSummary>& last_session);

}  // namespace vesk::job
