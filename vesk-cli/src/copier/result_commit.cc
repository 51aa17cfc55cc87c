#include "copier/result_commit.h"

#include <algorithm>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "job/journal_writer.h"
#include "job/session.h"

namespace vesk::copier {
namespace {

// Turns every claim of `batch` into a failure that says why.
template <class Entries>
void fail_claims(Entries& batch, const std::string& text) {
  for (auto& e : batch) {
    if (job::counts_as_done(e.result)) e.result.error = std::string(kJournalFailed) + text;
  }
}

}  // namespace

ResultCommitter::ResultCommitter(job::JobJournal* journal, RunVolumes& volumes)
    : journal_(journal), volumes_(volumes) {
  auto started = Thread::start([this] { run(); });
  // Without a thread of its own each result is committed on the thread that
  // hands it over: slower, never less durable.
  if (started) {
    thread_ = std::move(*started);
    threaded_ = true;
  }
}

ResultCommitter::~ResultCommitter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

ResultCommitter::Entry ResultCommitter::entry_of(FileCopyResult result, Deliver deliver, Sync sync,
                                                 job::LiveEntry live) {
  Entry e{std::move(result), std::move(deliver), nullptr, live};
  if (sync == Sync::Already || !job::counts_as_done(e.result)) return e;
  // Looked up here, on the worker's thread, not one by one on the
  // committer's.
  auto volume = volumes_.of(containing_folder(std::filesystem::path(e.result.dest_path)));
  if (!volume) {
    e.result.error = std::string(kNotDurable) + volume.error().text();
  } else if (!(*volume)->per_file()) {
    e.volume = *volume;
  }
  return e;
}

void ResultCommitter::submit(FileCopyResult result, Deliver deliver, Sync sync) {
  enqueue(entry_of(std::move(result), std::move(deliver), sync, job::LiveEntry::Add), false);
}

FileCopyResult ResultCommitter::commit(FileCopyResult result, Sync sync) {
  std::promise<FileCopyResult> recorded;
  auto future = recorded.get_future();
  enqueue(entry_of(std::move(result), [&recorded](FileCopyResult r) { recorded.set_value(std::move(r)); }, sync,
                   job::LiveEntry::Skip),
          true);
  FileCopyResult r = future.get();
  if (threaded_) {
    std::lock_guard lock(mu_);
    --waiting_;
  }
  return r;
}

void ResultCommitter::enqueue(Entry entry, bool waited_for) {
  if (!threaded_) {
    std::vector<Entry> batch;
    batch.push_back(std::move(entry));
    // One batch at a time, as the committing thread would.
    std::lock_guard lock(mu_);
    commit_batch(batch);
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // The committer sleeps until the queue has something in it, then until
    // the batch's interval ends or someone waits: only those two change what
    // it waits for. Woken for every result, it would take the lock as often
    // as the workers do, and they would queue behind it.
    wake = queue_.empty() || waited_for;
    queue_.push_back(std::move(entry));
    ++submitted_;
    if (waited_for) ++waiting_;
  }
  if (wake) wake_.notify_one();
}

void ResultCommitter::drain() {
  std::unique_lock lock(mu_);
  ++waiting_;
  wake_.notify_one();
  delivered_.wait(lock, [this] { return done_ == submitted_; });
  --waiting_;
}

void ResultCommitter::run() {
  // The queue and the batch trade places, so that the queue starts each
  // interval with room for as many results as the last batch held: a queue
  // that grew from nothing would move its results while the workers wait
  // for its lock.
  std::vector<Entry> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    // More results join the batch until the interval ends or someone waits.
    wake_.wait_for(lock, kBatchInterval, [this] { return stopping_ || waiting_ > 0; });
    batch.swap(queue_);
    lock.unlock();
    commit_batch(batch);
    const std::size_t committed = batch.size();
    batch.clear();
    lock.lock();
    done_ += committed;
    delivered_.notify_all();
  }
}

void ResultCommitter::commit_batch(std::vector<Entry>& batch) {
  // Each volume once, in the order first met.
  std::vector<RunVolume*> volumes;
  for (const Entry& e : batch) {
    if (e.volume != nullptr && std::find(volumes.begin(), volumes.end(), e.volume) == volumes.end()) {
      volumes.push_back(e.volume);
    }
  }
  for (RunVolume* volume : volumes) {
    if (auto synced = volume->sync(); !synced) {
      const std::string text = std::string(kNotDurable) + synced.error().text();
      for (Entry& e : batch) {
        if (e.volume == volume) e.result.error = text;
      }
    }
  }
  if (journal_ != nullptr) {
    // A journal that could not be synced before takes no claim now: its
    // lines may never reach the disk, whatever a later sync answers.
    if (const auto failed = journal_->writer->sync_failure()) fail_claims(batch, failed->text());
    std::vector<job::ResultToRecord> results;
    results.reserve(batch.size());
    for (const Entry& e : batch) results.push_back(job::ResultToRecord{&e.result, e.live});
    // One write for the batch: each line written alone would hold the
    // journal's lock once per file, against the workers' Started lines.
    const bool appended = job::record_file_results(*journal_, results);
    auto synced = journal_->writer->sync();
    if (!synced) fail_claims(batch, synced.error().text());
    // A step waited for before something that must not happen unrecorded
    // (a move's source removal) learns that it may not go on.
    if (!appended || !synced) {
      for (Entry& e : batch) {
        if (e.live == job::LiveEntry::Skip && !e.result.move_error) e.result.move_error = std::string(kNotRecorded);
      }
    }
  }
  for (Entry& e : batch) {
    if (e.deliver) e.deliver(std::move(e.result));
  }
}

}  // namespace vesk::copier
