// ResultCommitter: the group commit of a run's finished files. Nothing is
// claimed that is not durable: a result that says a file is done reaches the
// journal, the live report and the run's results only once the file's data
// and name are on stable storage. Results handed over gather in a batch; one
// thread makes each batch durable with one sync of each volume its files lie
// on (RunVolumes), then appends the batch's journal lines, syncs the journal
// once and hands the results on. On a volume synced file by file, whoever
// hands a result over has made its file durable already. Once the journal
// could not be synced, no later result claims its file done: each says why
// instead. A batch gathers for up to kBatchInterval, so that a run of
// small files pays one volume sync per interval rather than one per file,
// and is committed at once when someone waits for it (a move before its
// source goes, the end of the copy phase). Progress events are not held
// back. Thread safe: any thread
// may hand results over while the batch before is being made durable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "copier/run_volumes.h"
#include "job/job_store.h"
#include "job/session.h"
#include "platform/file_system.h"
#include "platform/thread.h"
#include "records/records.h"

namespace vesk::copier {

// How long a batch gathers results while nobody waits for it.
inline constexpr std::chrono::milliseconds kBatchInterval{100};

// The error of a result whose destination could not be made durable,
// followed by the system's text.
inline constexpr std::string_view kNotDurable = "the copy could not be forced to the drive: ";

// The error of a result that claimed its file done whose journal line could
// not be made durable (the journal's sync failed, then or before), followed
// by the system's text.
inline constexpr std::string_view kJournalFailed = job::kJournalFailed;

// The move error of a result waited for with commit() whose journal line
// could not be appended or synced: the source must stay.
inline constexpr std::string_view kNotRecorded =
    "the source was kept because the file could not be recorded in the job's journal";

class ResultCommitter {
 public:
  // Receives a result once it is durable and recorded.
  using Deliver = std::function<void(FileCopyResult)>;
  // Whether the result's destination is still to be made durable: Already
  // when the caller has synced it itself (a move's source removal, a rename).
  enum class Sync : std::uint8_t { Needed, Already };

  // Results go to `journal` (none when null); the volumes of their files
  // are found in `volumes`, which must outlive the committer.
  ResultCommitter(job::JobJournal* journal, RunVolumes& volumes);
  ResultCommitter(const ResultCommitter&) = delete;
  ResultCommitter& operator=(const ResultCommitter&) = delete;
  // Commits whatever is still queued.
  ~ResultCommitter();

  // Hands `result` over; `deliver` gets it, on the committing thread, once
  // it is durable and in the journal. A result that claims its file done
  // (job::counts_as_done) whose volume sync fails is delivered and recorded
  // as failed, kNotDurable and the system's text as its error; one whose
  // journal line cannot be synced, or that comes after such a line, as
  // failed with kJournalFailed and the system's text.
  void submit(FileCopyResult result, Deliver deliver, Sync sync = Sync::Needed);

  // submit, waiting until the result is durable and in the journal with the
  // journal synced; returns it as recorded. For a step whose final result
  // follows (a verified move before its source goes): it is not added to
  // the live report. When its journal line could not be appended or
  // synced, the result comes back with kNotRecorded as its move error.
  FileCopyResult commit(FileCopyResult result, Sync sync = Sync::Needed);

  // Waits until every result handed over so far has been delivered.
  void drain();

 private:
  struct Entry {
    FileCopyResult result;
    Deliver deliver;
    // The volume still to sync for the result; null when none is.
    RunVolume* volume = nullptr;
    job::LiveEntry live = job::LiveEntry::Add;
  };

  // The entry of `result`, its volume found on the calling thread.
  Entry entry_of(FileCopyResult result, Deliver deliver, Sync sync, job::LiveEntry live);

  void enqueue(Entry entry, bool waited_for);
  void run();
  // Makes `batch` durable, records and delivers it. Committing thread only.
  void commit_batch(std::vector<Entry>& batch);

  job::JobJournal* journal_;
  RunVolumes& volumes_;
  std::mutex mu_;
  std::condition_variable wake_;       // a result was queued, or stopping
  std::condition_variable delivered_;  // a batch was delivered
  std::vector<Entry> queue_;           // guarded by mu_
  std::uint64_t submitted_ = 0;        // guarded by mu_
  std::uint64_t done_ = 0;             // guarded by mu_
  bool stopping_ = false;              // guarded by mu_
  std::uint32_t waiting_ = 0;          // callers waiting for a commit; guarded by mu_
  bool threaded_ = false;              // set once by the constructor
  Thread thread_;
};

}  // namespace vesk::copier
