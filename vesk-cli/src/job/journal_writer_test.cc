/*
 * Tests JournalWriter on real files in a temporary directory, reading results back through
 * read_journal. Round trips, invalid UTF-8, concurrent appends and a file cut mid-line use plain
 * writers. Partial writes and a held sync use writer_over, which wraps the opened file in a double
 * that forwards to the real file, so a test can make one write stop half-way or one sync block
 * until released.
 */
#include "job/journal_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "job/journal_reader.h"
#include "testing/temp_dir.h"
#include "testing/forwarding_file_system.h"

namespace vesk::job {
namespace {

platform::FileSystem& fs() { return platform::posix_file_system(); }

std::unique_ptr<JournalWriter> open_writer(const std::filesystem::path& path) {
  auto w = JournalWriter::open(fs(), path);
  EXPECT_TRUE(w.has_value());
  // Answers nullptr when the open failed, after the expectation has recorded the failure.
  return w.has_value() ? std::move(w).value() : nullptr;
}

std::vector<Record> read_back(const std::filesystem::path& path) {
  auto records = read_journal(fs(), path);
  EXPECT_TRUE(records.has_value()) << engine_error_text(records.error());
  return records.has_value() ? std::move(records).value() : std::vector<Record>{};
}

Record file_record(std::string name) {
  FileCopyResult r;
  r.source_path = "/src/" + name;
  r.dest_path = "/dst/" + name;
  r.src_hash = r.dest_hash = std::string(64, 'e');
  r.verified = true;
  return Record{Record::File{std::move(r)}};
}

// One record of each kind, with paths that need escaping (a tab, quotes), a non-ASCII directory
// name and a line over 20000 bytes long.
std::vector<Record> one_of_each() {
  JobSpec spec;
  spec.sources = {JobSource{"https://h/x", ExpectedHash{HashAlgorithm::Sha256, "AA"}, std::nullopt},
                  JobSource{"/evidence", std::nullopt, std::filesystem::path("/e/list.csv")}};
  spec.destination = "/dst";
  spec.report_path = "/r.txt";
  return {
      Record{Record::Job{"20240501-093015-0a1f", "2024-05-01 09:30:15", spec}},
      Record{Record::SessionStart{"2024-05-01 09:30:16"}},
      Record{Record::CreatedDirs{{"/dst/a", "/dst/a/ü"}}},
      Record{Record::Preexisting{SourceKind::Local, {"/dst/old"}}},
      Record{Record::Started{"/src/\t\"x\"", "/dst/\t\"x\""}},
      file_record("a"),
      Record{Record::Started{"/src/" + std::string(10000, 'l'), "/dst/" + std::string(10000, 'l')}},
      Record{Record::SessionEnd{"2024-05-01 09:31:00", JobStatus::Stopped, std::nullopt, 44}},
  };
}

TEST(JournalWriterTest, WrittenRecordsReadBackTheSame) {
  testing::TempDir dir;
  const auto path = dir / "j.jsonl";
  const std::vector<Record> records = one_of_each();
  {
    auto w = open_writer(path);
    // append_record drops failures, so only the read-back comparison shows that every line
    // arrived.
    for (const Record& r : records) append_record(*w, r);
    (void)w->sync();
  }
  EXPECT_TRUE(read_back(path) == records);

  // A second writer on the same file appends after what is there.
  open_writer(path)->append(file_record("b")).value();
  std::vector<Record> more = records;
  more.push_back(file_record("b"));
  EXPECT_TRUE(read_back(path) == more);
}

TEST(JournalWriterTest, RecordWithPathThatIsNotUtf8WritesNothing) {
  testing::TempDir dir;
  const auto path = dir / "j.jsonl";
  auto w = open_writer(path);
  ASSERT_TRUE(w->append(Record{Record::SessionStart{"T"}}).has_value());
  const std::string before = testing::read_file(path);

  // The bad byte is in the source path; record_line rejects it before any write is made.
  auto r = w->append(Record{Record::Started{"/src/\xff", "/dst/ok"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
  // The destination path here is not valid UTF-8 either; append_record drops the error, and the
  // file still matches its earlier content.
  append_record(*w, Record{Record::Started{"/src/ok", "/dst/\xed\xb0\x80"}});
  EXPECT_EQ(testing::read_file(path), before);

  ASSERT_TRUE(w->append(file_record("next")).has_value());
  // Two lines, the session start and "next": the rejected records left nothing behind.
  EXPECT_EQ(read_back(path).size(), 2u);
}

TEST(JournalWriterTest, ConcurrentAppendsGiveWholeLines) {
  testing::TempDir dir;
  const auto path = dir / "j.jsonl";
  auto w = open_writer(path);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Lines of different lengths, some past a page, so that torn writes would show.
        const std::string name =
            std::to_string(t) + "-" + std::to_string(i) + std::string((t * 997 + i * 31) % 5000, 'x');
        append_record(*w, file_record(name));
        // Syncs run while other threads append, so flushes and writes overlap.
        if (i % 50 == 0) (void)w->sync();
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::string text = testing::read_file(path);
  // Exactly 8 × 150 = 1200 line feeds: the file starts empty and every write ends a line, so no
  // spare line feed is ever written.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kPerThread);
  std::set<std::string> names;
  for (const Record& r : read_back(path)) names.insert(std::get<Record::File>(r.value).result.source_path);
  // Every name present and distinct, so no line was lost or merged with another.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(JournalWriterTest, LineCutShortByACrashDoesNotSwallowTheNextRecord) {
  testing::TempDir dir;
  const auto path = dir / "j.jsonl";
  const std::string start = record_line(Record{Record::SessionStart{"T"}}).value();
  // The first 40 bytes of a line, without its line feed, as a crash would leave them.
  const std::string cut = record_line(file_record("cut")).value().substr(0, 40);
  testing::write_file(path, start + cut);

  // The fresh writer reads the cut line's last byte and writes a line feed before the new line.
  open_writer(path)->append(file_record("after")).value();
  const std::string after = record_line(file_record("after")).value();
  EXPECT_EQ(testing::read_file(path), start + cut + "\n" + after);
  // The cut fragment yields no record on reading.
  EXPECT_TRUE(read_back(path) == (std::vector<Record>{Record{Record::SessionStart{"T"}}, file_record("after")}));

  // A file that ends cleanly gets no extra line feed.
  open_writer(path)->append(file_record("again")).value();
  // Each record_line already ends in a line feed, so "again" follows "after" with nothing between
  // them.
  EXPECT_EQ(testing::read_file(path), start + cut + "\n" + after + record_line(file_record("again")).value());
}

// A real file whose next write can be made to stop part-way with ENOSPC.
class FailingFile final : public testing::ForwardingWritableFile {
 public:
  explicit FailingFile(std::unique_ptr<platform::WritableFile> real) : ForwardingWritableFile(std::move(real)) {}
  std::atomic<bool> fail_next_write{false};

  platform::OsResult<void> write_all(std::span<const std::byte> data) override {
    // exchange clears the flag, so only one write fails; that write puts its first half in the
    // file and then reports ENOSPC.
    if (fail_next_write.exchange(false)) {
      (void)ForwardingWritableFile::write_all(data.first(data.size() / 2));
      return OsError{ENOSPC};
    }
    return ForwardingWritableFile::write_all(data);
  }
};

// A writer over a new journal at `path`, its file wrapped in the double
// `File`; answers the writer and the double.
template <class File>
std::pair<std::unique_ptr<JournalWriter>, File*> writer_over(const std::filesystem::path& path) {
  // Opened as JournalWriter::open opens it, in append mode, and then handed to the double.
  auto real = fs().open_write(path, platform::CreateMode::Append);
  EXPECT_TRUE(real.has_value());
  auto file = std::make_unique<File>(std::move(real).value());
  // The raw pointer stays valid as long as the writer owns the double.
  File* wrapped = file.get();
  return {std::make_unique<JournalWriter>(std::move(file)), wrapped};
}

TEST(JournalWriterTest, PartialWriteIsReportedAndTheNextLineStartsClean) {
  testing::TempDir dir;
  const auto path = dir / "j.jsonl";
  const auto [w, failing] = writer_over<FailingFile>(path);

  ASSERT_TRUE(w->append(file_record("one")).has_value());
  failing->fail_next_write = true;
  auto dropped = w->append(file_record("two"));
  ASSERT_FALSE(dropped.has_value());
  // append reports the OS error's text.
  EXPECT_EQ(dropped.error(), OsError{ENOSPC}.text());
  // After the failure the writer reads the file's end again, finds half a line, and writes a line
  // feed first, so "three" starts a line of its own.
  ASSERT_TRUE(w->append(file_record("three")).has_value());

  // The half of "two" is not read back as a record.
  EXPECT_TRUE(read_back(path) == (std::vector<Record>{file_record("one"), file_record("three")}));
}

TEST(JournalWriterTest, AppendAllWritesTheBatchInOrderLeavingOutWhatCannotBeALine) {
  testing::TempDir dir;
  const auto path = dir / "j.jsonl";
  auto w = open_writer(path);
  ASSERT_TRUE(w->append(file_record("first")).has_value());
  Record bad = file_record("x");
  std::get<Record::File>(bad.value).result.source_path = "/src/\xff";
  const std::vector<Record> batch{file_record("a"), bad, file_record("b")};
  // The bad record is left out without failing the others, and the rest still go in one write.
  EXPECT_EQ(w->append_all(batch), (std::vector<bool>{true, false, true}));
  // An empty batch writes nothing and answers an empty vector.
  EXPECT_TRUE(w->append_all({}).empty());
  EXPECT_TRUE(read_back(path) == (std::vector<Record>{file_record("first"), file_record("a"), file_record("b")}));
}

TEST(JournalWriterTest, AFailedBatchCountsNoLineAndTheNextLineStartsClean) {
  testing::TempDir dir;
  const auto path = dir / "j.jsonl";
  const auto [w, failing] = writer_over<FailingFile>(path);

  failing->fail_next_write = true;
  // The write failed, so neither record counts, though part of the batch reached the file.
  EXPECT_EQ(w->append_all(std::vector<Record>{file_record("a"), file_record("b")}), (std::vector<bool>{false, false}));
  ASSERT_TRUE(w->append(file_record("c")).has_value());
  // The first half of the batch reached the file: all of "a", none of "b".
  EXPECT_TRUE(read_back(path) == (std::vector<Record>{file_record("a"), file_record("c")}));
}

// A file whose sync holds until the test lets it go (or a minute passes).
class HeldSyncFile final : public testing::ForwardingWritableFile {
 public:
  explicit HeldSyncFile(std::unique_ptr<platform::WritableFile> real) : ForwardingWritableFile(std::move(real)) {}
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> released{false};

  platform::OsResult<void> sync() override {
    // Tells the test that the writer is inside the file's sync, where it holds sync_mu_ but not
    // mu_.
    entered.set_value();
    // released is true only if the test let the sync go before the minute ran out.
    released = release.get_future().wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    return ForwardingWritableFile::sync();
  }
};

TEST(JournalWriterTest, AnAppendDoesNotWaitForASyncUnderWay) {
  testing::TempDir dir;
  const auto path = dir / "j.jsonl";
  const auto [w, held] = writer_over<HeldSyncFile>(path);

  auto entered = held->entered.get_future();
  // Nothing is written yet, but synced_ is 0, so this sync still reaches the file's sync and sets
  // entered.
  std::thread syncing([&] { EXPECT_TRUE(w->sync().has_value()); });
  entered.wait();
  // With the sync holding the writer, this append would wait out the minute.
  EXPECT_TRUE(w->append(file_record("a")).has_value());
  held->release.set_value();
  syncing.join();
  // True shows that the append returned while the sync was still held, not after the timeout.
  EXPECT_TRUE(held->released);
  EXPECT_TRUE(read_back(path) == (std::vector<Record>{file_record("a")}));
}

}  // namespace
}  // namespace vesk::job
