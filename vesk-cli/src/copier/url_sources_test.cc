/*
 * Drives the URL-source phase of a copy run end to end through copy_job_driver. Each test gets its
 * own LoopbackHttpServer, which is given routes per path, and a CurlHttpClient wired into the
 * fixture's services. A CopyJobInput is built with its URL sources ahead of any local ones. Resume
 * tests create a journal with new_job, end its session, reopen it by id and run again, then
 * compare results, request counts, status lines and the destination tree. SwapAtCreateFileSystem
 * swaps the destination for a link the moment a file is first created beneath it.
 * run_stopped_when_held stops a run from a second thread while a response is paused partway.
 */
#include "copier/url_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cctype>
#include <mutex>
#include <set>
#include <tuple>

#include "copier/copy_run_fixture.h"
#include "fsops/partial_file.h"
#include "hasher/hash_test_util.h"
#include "platform/curl_http_client.h"
#include "testing/forwarding_file_system.h"
#include "testing/loopback_http_server.h"

namespace vesk::copier {
namespace {

using vesk::testing::read_file;
using vesk::testing::write_file;

// Builds a route that answers with `text` as its body plus the given response headers; every other
// HttpRoute field keeps its default, which is why the 404 case below sets status itself.
testing::HttpRoute body(std::string text, std::vector<std::pair<std::string, std::string>> headers = {}) {
  testing::HttpRoute r;
  r.body = std::move(text);
  r.headers = std::move(headers);
  return r;
}

// Adds a Content-Disposition filename so the download is saved under `name` rather than the URL's
// last segment; e.g. named("c", "c.bin") on /fetch is logged as "Copied: fetch as c.bin".
testing::HttpRoute named(std::string text, const std::string& name) {
  return body(std::move(text), {{"Content-Disposition", "attachment; filename=\"" + name + "\""}});
}

// Gives an expected digest in another letter case than the computed one; the unsigned char
// parameter keeps std::toupper defined for bytes above 127.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

class UrlSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server that fails to start ends the test here rather than leaving later calls on a null
    // server_.
    server_ = testing::LoopbackHttpServer::start();
    ASSERT_TRUE(server_);
    // Without an HTTP client, a run with anything to fetch fails with a Download error, so every
    // test installs one.
    fx_.services.http = &client_;
    // The destination must exist beforehand because the run opens it as a held folder and writes
    // the downloads from it.
    stdfs::create_directories(fx_.dst);
  }

  CopierSource url(const std::string& path, std::optional<ExpectedHash> expected = std::nullopt) {
    return CopierSource{CopierSource::Url{server_->url(path), std::move(expected)}};
  }

  CopyJobInput input(std::vector<CopierSource> urls, ConflictMode mode = ConflictMode::Skip,
                     std::vector<stdfs::path> locals = {}) {
    CopyJobInput in = fx_.input(std::move(locals), mode);
    // URLs go in front of the locals, so result and status numbering in the tests can expect URL
    // items first.
    in.sources.insert(in.sources.begin(), urls.begin(), urls.end());
    return in;
  }

  // Mirrors `in` source for source into a JobSpec: URLs carry their expected hashes, locals only
  // their path. It then creates the job and begins its first session. The caller points in.journal
  // at the result and ends the session itself.
  job::JobJournal new_job(const CopyJobInput& in) {
    JobSpec spec;
    for (const auto& s : in.sources) {
      if (const auto* u = std::get_if<CopierSource::Url>(&s.value)) {
        spec.sources.push_back(JobSource{u->url, u->expected_hash, {}});
      } else {
        spec.sources.push_back(JobSource{std::get<CopierSource::Local>(s.value).path.string(), {}, {}});
      }
    }
    spec.destination = in.destination.string();
    spec.conflict_mode = in.conflict_mode;
    auto journal = job::create_job(fx_.services.fs, fx_.jobs(), spec);
    EXPECT_TRUE(journal.has_value());
    job::begin_session(*journal);
    return std::move(journal).value();
  }

  // Runs the job, stopping it once the server holds a response part sent,
  // then lets the server go on.
  Result<CopyRunResult> run_stopped_when_held(const CopyJobInput& in) {
    // Waits up to ten seconds for one response to be held after its hold_after bytes, asks the run
    // to stop, then releases the server so the paused transfer can end and the run can return.
    std::thread stopper([&] {
      server_->wait_held(1, std::chrono::seconds(10));
      fx_.control->stop();
      server_->release();
    });
    auto run = copy_job_driver(fx_.services, in);
    // Joined before returning because the thread captures `in` and the fixture by reference.
    stopper.join();
    return run;
  }

  RunFixture fx_;
  std::unique_ptr<testing::LoopbackHttpServer> server_;
  platform::CurlHttpClient client_;
};

TEST_F(UrlSourcesTest, UrlBesideLocalSourceIsDownloadedJournaledAndReusedOnResume) {
  const std::string contents = "evidence bytes";
  const std::string digest = vesk::testing::one_shot_digest(HashAlgorithm::Sha256, contents);
  server_->route("/files/doc.pdf", body(contents));
  server_->route("/plain.bin", body("no hash given"));
  write_file(fx_.src / "local.txt", "local");
  // The expected digest is SHA-256 written in uppercase while the job hashes with MD5, so the
  // result shows which algorithm and which text are used.
  auto in = input({url("/files/doc.pdf", ExpectedHash{HashAlgorithm::Sha256, upper(digest)}), url("/plain.bin")},
                  ConflictMode::Skip, {fx_.src / "local.txt"});
  in.algorithm = HashAlgorithm::Md5;

  std::string id;
  std::vector<FileCopyResult> first_urls;
  {
    auto journal = new_job(in);
    id = journal.id;
    in.journal = &journal;
    auto run = copy_job_driver(fx_.services, in);
    ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
    ASSERT_EQ(run->results.size(), 3u);
    const FileCopyResult& doc = run->results[0];
    EXPECT_EQ(doc.source_path, server_->url("/files/doc.pdf")) << "URL results come first";
    EXPECT_EQ(doc.dest_path, fx_.dst / "doc.pdf");
    EXPECT_EQ(doc.file_size, contents.size());
    EXPECT_EQ(doc.src_hash, upper(digest)) << "the expected digest is kept as given";
    EXPECT_EQ(doc.dest_hash, digest) << "hashed with the digest's own algorithm, not the job's";
    EXPECT_TRUE(doc.verified);
    EXPECT_FALSE(doc.error.has_value());
    const FileCopyResult& plain = run->results[1];
    EXPECT_EQ(plain.src_hash, "N/A");
    EXPECT_EQ(plain.dest_hash, vesk::testing::one_shot_digest(HashAlgorithm::Md5, "no hash given"));
    EXPECT_FALSE(plain.verified) << "a hashed download without an expected digest is not verified";
    EXPECT_TRUE(run->results[2].verified);
    EXPECT_EQ(read_file(fx_.dst / "doc.pdf"), contents);
    EXPECT_EQ(read_file(fx_.dst / "local.txt"), "local");
    // Keeps the two URL results to compare with the resumed run's, which must reuse them
    // unchanged.
    first_urls.assign(run->results.begin(), run->results.begin() + 2);
    job::end_session(journal, status_of(run->outcome), std::nullopt);
  }
  auto journal = fx_.reopen_job(id);
  in.journal = &journal;
  // The resume reuses both journaled URL results: each route stays at one request and the results
  // equal the first session's field for field.
  auto again = copy_job_driver(fx_.services, in);
  ASSERT_TRUE(again.has_value()) << engine_error_text(again.error());
  EXPECT_EQ(server_->requests("/files/doc.pdf"), 1) << "a verified download is not fetched again";
  EXPECT_EQ(server_->requests("/plain.bin"), 1) << "an unverified hashed download counts as done too";
  ASSERT_EQ(again->results.size(), 3u);
  EXPECT_EQ(again->results[0], first_urls[0]);
  EXPECT_EQ(again->results[1], first_urls[1]);
  job::end_session(journal, status_of(again->outcome), std::nullopt);
}

// A file system that runs `swap` once, just before the first file below
// `below` is created, whether by path or from a held folder.
class SwapAtCreateFileSystem final : public vesk::testing::ForwardingFileSystem {
 public:
  SwapAtCreateFileSystem(platform::FileSystem& base, stdfs::path below, std::function<void()> swap)
      : ForwardingFileSystem(base), below_(std::move(below)), swap_(std::move(swap)) {}
  // A creation by path at or below `below_` fires the swap first, then resolves the path afresh,
  // so it would follow the link into the swapped-in folder.
  platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write(const stdfs::path& p,
                                                                         platform::CreateMode mode) override {
    if (lies_at_or_below(p, below_)) std::call_once(swapped_, swap_);
    return base().open_write(p, mode);
  }
  // Folders opened at or below `below_` are wrapped so that creating through them also fires the
  // swap; the handle was opened before any swap and still refers to the original directory.
  platform::OsResult<std::unique_ptr<platform::Folder>> open_folder(const stdfs::path& p) override {
    VESK_ASSIGN_OR_RETURN(auto folder, base().open_folder(p));
    if (!lies_at_or_below(p, below_)) return folder;
    return std::unique_ptr<platform::Folder>(new Swapping(std::move(folder), *this));
  }

 private:
  class Swapping final : public vesk::testing::ForwardingFolder {
   public:
    Swapping(std::unique_ptr<platform::Folder> base, SwapAtCreateFileSystem& fs)
        : ForwardingFolder(std::move(base)), fs_(fs) {}
    // Fires the swap, then creates the file relative to the handle opened earlier, so the file
    // lands in the renamed original folder and not behind the new link.
    platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write_beneath(
        const stdfs::path& relative, platform::CreateMode mode) override {
      std::call_once(fs_.swapped_, fs_.swap_);
      return ForwardingFolder::open_write_beneath(relative, mode);
    }

   private:
    SwapAtCreateFileSystem& fs_;
  };

  stdfs::path below_;
  std::function<void()> swap_;
  // One flag shared by the path route and the folder route, so the swap runs once whichever
  // creates first.
  std::once_flag swapped_;
};

// A destination swapped for a link to another folder as a download's
// temporary is made: the download is written, checked and renamed into
// place in the folder the run holds, and the other folder's file of the
// same name is left as it was.
TEST_F(UrlSourcesTest, ADownloadIsWrittenIntoTheHeldDestinationWhateverIsSwappedIn) {
  server_->route("/doc.pdf", body("downloaded"));
  const stdfs::path victim = fx_.tmp / "victim";
  stdfs::create_directories(victim);
  write_file(victim / "doc.pdf", "evidence");
  const stdfs::path held = fx_.tmp / "dst.held";
  // Moves the real destination aside to dst.held and puts a symlink to `victim` at its path;
  // anything written by path after this would reach victim's doc.pdf.
  SwapAtCreateFileSystem fs(platform::posix_file_system(), fx_.dst, [&] {
    stdfs::rename(fx_.dst, held);
    stdfs::create_directory_symlink(victim, fx_.dst);
  });
  // Services built on the swapping file system, with progress bars off.
  CopyServices services{fs, fx_.terminal, console::BarsDrawing::Off};
  services.http = &client_;
  auto in = input({url("/doc.pdf")});
  auto journal = new_job(in);
  in.journal = &journal;
  auto run = copy_job_driver(services, in);
  ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
  ASSERT_EQ(run->results.size(), 1u);
  EXPECT_FALSE(run->results[0].error.has_value()) << *run->results[0].error;
  EXPECT_EQ(read_tree(victim), (Tree{{"doc.pdf", "evidence"}})) << "nothing of the download's is there";
  // The download ended up in the folder the run had opened, now named dst.held.
  EXPECT_EQ(read_file(held / "doc.pdf"), "downloaded");
}

TEST_F(UrlSourcesTest, NoHashModeDownloadsWithoutADigestUnlessOneIsExpected) {
  server_->route("/a.txt", body("x"));
  server_->route("/b.txt", body("y"));
  server_->route("/c.txt", body("z"));
  const std::string digest_b = vesk::testing::one_shot_digest(HashAlgorithm::Sha256, "y");
  auto in = input({url("/a.txt"), url("/b.txt", ExpectedHash{HashAlgorithm::Sha256, digest_b}),
                   url("/c.txt", ExpectedHash{HashAlgorithm::Sha256, "00"})});
  in.hash_mode = HashMode::NoHash;
  auto run = copy_job_driver(fx_.services, in);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->results.size(), 3u);
  // Under NoHash a download with no expected digest gets "N/A" as its hash yet counts as verified.
  EXPECT_EQ(run->results[0].dest_hash, "N/A");
  EXPECT_TRUE(run->results[0].verified) << "a download made without hashing that succeeded";
  // A digest the user gave is checked all the same.
  EXPECT_EQ(run->results[1].dest_hash, digest_b);
  EXPECT_TRUE(run->results[1].verified);
  EXPECT_EQ(run->results[1].error, std::nullopt);
  EXPECT_FALSE(run->results[2].verified);
  ASSERT_TRUE(run->results[2].error.has_value());
  EXPECT_NE(run->results[2].error->find("Hash mismatch"), std::string::npos) << *run->results[2].error;
}

// Every item of a run, URL or local file, is numbered in one sequence that
// ends at the run's count of results, a resumed session's included; a
// download that failed is sent as failed, with its reason.
TEST_F(UrlSourcesTest, StatusLinesNumberEveryItemOnceAndSayWhyADownloadFailed) {
  server_->route("/ok.bin", body("fine"));
  server_->route("/bad.bin", body("tampered"));
  write_file(fx_.src / "a.txt", "a");
  write_file(fx_.src / "b.txt", "b");
  // Five items: a good download, a path the server has no route for, a download whose expected
  // "00" digest cannot match, and two local files.
  auto in = input({url("/ok.bin"), url("/missing.bin"), url("/bad.bin", ExpectedHash{HashAlgorithm::Sha256, "00"})},
                  ConflictMode::Skip, {fx_.src / "a.txt", fx_.src / "b.txt"});
  std::mutex mu;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> lines;
  in.on_status = [&](std::uint64_t done, std::uint64_t total, std::string_view text) {
    std::lock_guard lock(mu);
    // Only calls with a nonzero total are kept, so the test sees just the numbered per-item lines.
    if (total > 0) lines.emplace_back(done, total, std::string(text));
  };
  auto error_of = [](const CopyRunResult& run, const std::string& source) {
    for (const auto& r : run.results) {
      if (r.source_path == source) return r.error.value_or("");
    }
    return std::string("no result");
  };

  std::string id;
  {
    auto journal = new_job(in);
    id = journal.id;
    in.journal = &journal;
    auto run = copy_job_driver(fx_.services, in);
    ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
    ASSERT_EQ(run->results.size(), 5u);
    ASSERT_EQ(lines.size(), 5u);
    // Workers number their lines as they finish and may send them in
    // another order; the numbers are what the log shows.
    std::sort(lines.begin(), lines.end());
    std::set<std::string> texts;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& [done, total, text] = lines[i];
      EXPECT_EQ(done, i + 1) << text;
      EXPECT_EQ(total, 5u) << text;
      texts.insert(text);
      // The downloads' lines come before the local files'.
      EXPECT_EQ(i < 3, text.find(".bin") != std::string::npos) << text;
    }
    const std::string missing = error_of(*run, server_->url("/missing.bin"));
    const std::string bad = error_of(*run, server_->url("/bad.bin"));
    EXPECT_NE(missing, "");
    EXPECT_NE(bad.find("Hash mismatch"), std::string::npos) << bad;
    EXPECT_EQ(texts, (std::set<std::string>{"Copied: ok.bin", "Failed: missing.bin: " + missing,
                                            "Failed: bad.bin: " + bad, "Copied: a.txt", "Copied: b.txt"}));
    job::end_session(journal, status_of(run->outcome), std::nullopt);
  }
  // The retry fetches the two failed downloads again; the three items done
  // are counted first.
  lines.clear();
  auto journal = fx_.reopen_job(id);
  in.journal = &journal;
  auto again = copy_job_driver(fx_.services, in);
  ASSERT_TRUE(again.has_value()) << engine_error_text(again.error());
  ASSERT_EQ(again->results.size(), 5u);
  ASSERT_EQ(lines.size(), 2u);
  // The three items finished in the first session take numbers 1 to 3, so the two retried
  // downloads are 4 and 5 of 5.
  EXPECT_EQ(std::get<0>(lines[0]), 4u);
  EXPECT_EQ(std::get<0>(lines[1]), 5u);
  for (const auto& [done, total, text] : lines) {
    EXPECT_EQ(total, 5u);
    // Both retries fail again: the missing path still has no route and the bad digest still cannot
    // match.
    EXPECT_TRUE(text.starts_with("Failed: ")) << text;
  }
  job::end_session(journal, status_of(again->outcome), std::nullopt);
}

// A download that failed wrote nothing: tried again once the server has the
// file, it is saved under its own name, unless a file has come to stand
// there meanwhile.
TEST_F(UrlSourcesTest, ARetriedFailedDownloadKeepsItsOwnNameUnlessAFileStandsThere) {
  struct Row {
    const char* what;
    ConflictMode mode;
    bool users_file;
    // The destination tree expected after the retry.
    Tree want;
  };
  const Row rows[] = {
      {"nothing there, Skip", ConflictMode::Skip, false, {{"missing.bin", "found"}}},
      {"nothing there, Keep Both", ConflictMode::KeepBoth, false, {{"missing.bin", "found"}}},
      {"the user's file there, Keep Both", ConflictMode::KeepBoth, true,
       {{"missing.bin", "the user's"}, {"missing (1).bin", "found"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from an empty destination and a new job.
    stdfs::remove_all(fx_.dst);
    stdfs::create_directories(fx_.dst);
    testing::HttpRoute gone;
    // The first attempt gets a 404, so it ends as a failed result.
    gone.status = 404;
    server_->route("/missing.bin", gone);
    auto in = input({url("/missing.bin")}, row.mode);
    std::string id;
    {
      auto journal = new_job(in);
      id = journal.id;
      in.journal = &journal;
      auto run = copy_job_driver(fx_.services, in);
      ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
      ASSERT_EQ(run->results.size(), 1u);
      ASSERT_TRUE(run->results[0].error.has_value());
      job::end_session(journal, status_of(run->outcome), std::nullopt);
    }
    // The failed download left nothing behind in the destination, not even its temporary.
    ASSERT_EQ(read_tree(fx_.dst), Tree{});
    // Puts a file at the URL's own name before the retry; the retry must not replace it, and under
    // KeepBoth the download is saved as "missing (1).bin".
    if (row.users_file) write_file(fx_.dst / "missing.bin", "the user's");
    server_->route("/missing.bin", body("found"));
    auto journal = fx_.reopen_job(id);
    in.journal = &journal;
    auto again = copy_job_driver(fx_.services, in);
    ASSERT_TRUE(again.has_value()) << engine_error_text(again.error());
    ASSERT_EQ(again->results.size(), 1u);
    EXPECT_FALSE(again->results[0].error.has_value()) << *again->results[0].error;
    EXPECT_EQ(read_tree(fx_.dst), row.want);
    job::end_session(journal, status_of(again->outcome), std::nullopt);
    // Cleared so the next row's run does not use this row's journal, which is destroyed at the end
    // of the iteration.
    in.journal = nullptr;
  }
}

// Run again under Skip, every item of the run finds its destination taken:
// each is logged as skipped, whether its URL's own name or the name the
// server gives was found, and numbered with the local file's line.
TEST_F(UrlSourcesTest, RunAgainUnderSkipLogsEverySkippedDownloadInTheOneNumbering) {
  server_->route("/a.bin", body("a"));
  server_->route("/b.bin", body("b"));
  server_->route("/fetch", named("c", "c.bin"));
  write_file(fx_.src / "local.txt", "local");
  auto in = input({url("/a.bin"), url("/b.bin"), url("/fetch")}, ConflictMode::Skip, {fx_.src / "local.txt"});
  std::mutex mu;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> lines;
  in.on_status = [&](std::uint64_t done, std::uint64_t total, std::string_view text) {
    std::lock_guard lock(mu);
    if (total > 0) lines.emplace_back(done, total, std::string(text));
  };
  // Each pass creates a new job rather than resuming, so on the second pass nothing is reused from
  // a journal and Skip meets destinations written by the first.
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "run again" : "first run");
    lines.clear();
    auto journal = new_job(in);
    in.journal = &journal;
    auto run = copy_job_driver(fx_.services, in);
    ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
    ASSERT_EQ(run->results.size(), 4u);
    ASSERT_EQ(lines.size(), 4u);
    std::sort(lines.begin(), lines.end());
    std::set<std::string> texts;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& [done, total, text] = lines[i];
      EXPECT_EQ(done, i + 1) << text;
      EXPECT_EQ(total, 4u) << text;
      texts.insert(text);
    }
    if (again) {
      const std::string why = ": destination exists (skip mode)";
      // The /fetch item is logged under its URL's name "fetch" even though the file found was the
      // server-given c.bin.
      EXPECT_EQ(texts, (std::set<std::string>{"Skipped: a.bin" + why, "Skipped: b.bin" + why,
                                              "Skipped: fetch" + why,
                                              "Skipped: local.txt: destination file already exists"}));
      // A destination found under the URL's own name is skipped without a request.
      EXPECT_EQ(server_->requests("/a.bin"), 1) << "a destination that exists is not fetched again";
    } else {
      EXPECT_EQ(texts, (std::set<std::string>{"Copied: a.bin", "Copied: b.bin", "Copied: fetch as c.bin",
                                              "Copied: local.txt"}));
    }
    job::end_session(journal, status_of(run->outcome), std::nullopt);
    in.journal = nullptr;
  }
}

// The destination already holds a file that the user keeps; the server
// names its file either by the URL or by Content-Disposition.
struct ConflictRow {
  ConflictMode mode;
  bool server_named;
};

class UrlConflictTest : public UrlSourcesTest, public ::testing::WithParamInterface<ConflictRow> {};

TEST_P(UrlConflictTest, AppliesTheModeToTheNameTheFileIsSavedUnder) {
  const ConflictRow row = GetParam();
  const std::string path = row.server_named ? "/fetch" : "/a.txt";
  // For server_named, the URL is /fetch and only the response's Content-Disposition names it
  // a.txt, so the conflict can be found only after the request is made.
  server_->route(path, row.server_named ? named("new", "a.txt") : body("new"));
  write_file(fx_.dst / "a.txt", "kept");
  auto in = input({url(path)}, row.mode);
  // Held in an optional so the journal can be destroyed before the job is reopened at the end.
  std::optional<job::JobJournal> journal = new_job(in);
  const std::string id = journal->id;
  in.journal = &*journal;
  auto run = copy_job_driver(fx_.services, in);
  const stdfs::path kept = fx_.dst / "a.txt";

  // Abort when the URL's own name exists fails the whole run before any request and leaves the
  // user's file as it was.
  if (row.mode == ConflictMode::Abort && !row.server_named) {
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), EngineError::copy_file("Abort: destination file already exists: " + path_display(kept)));
    EXPECT_EQ(server_->requests(path), 0);
    EXPECT_EQ(read_tree(fx_.dst), (Tree{{"a.txt", "kept"}}));
    job::end_session(*journal, JobStatus::Failed, engine_error_text(run.error()));
    return;
  }
  ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
  ASSERT_EQ(run->results.size(), 1u);
  const FileCopyResult& r = run->results[0];
  EXPECT_EQ(r.source_path, server_->url(path));
  switch (row.mode) {
    case ConflictMode::Skip:
      EXPECT_TRUE(r.skipped);
      EXPECT_EQ(r.skip_reason, "destination exists (skip mode)");
      EXPECT_FALSE(r.error.has_value());
      EXPECT_EQ(r.dest_path, kept);
      EXPECT_EQ(r.src_hash, "N/A");
      EXPECT_EQ(r.dest_hash, "N/A");
      // Under Skip a server-given name costs one request because that name is known only from the
      // response; the URL's own name costs none.
      EXPECT_EQ(server_->requests(path), row.server_named ? 1 : 0);
      EXPECT_EQ(read_tree(fx_.dst), (Tree{{"a.txt", "kept"}}));
      break;
    // Abort on a server-given name fails only this download, with the abort text as its error, and
    // the run still succeeds.
    case ConflictMode::Abort:
      EXPECT_FALSE(r.verified);
      EXPECT_EQ(r.error, "Abort: destination file already exists: " + path_display(kept));
      EXPECT_EQ(read_tree(fx_.dst), (Tree{{"a.txt", "kept"}}));
      break;
    case ConflictMode::KeepBoth:
      EXPECT_FALSE(r.error.has_value()) << *r.error;
      // KeepBoth picks the first free "{stem} (n){ext}": stem "a", n = 1, ext ".txt" gives "a
      // (1).txt".
      EXPECT_EQ(r.dest_path, fx_.dst / "a (1).txt");
      EXPECT_EQ(read_tree(fx_.dst), (Tree{{"a.txt", "kept"}, {"a (1).txt", "new"}}));
      break;
    case ConflictMode::Overwrite:
    case ConflictMode::KeepNewer:
      EXPECT_FALSE(r.error.has_value()) << *r.error;
      EXPECT_EQ(r.dest_path, kept);
      EXPECT_EQ(read_tree(fx_.dst), (Tree{{"a.txt", "new"}}));
      break;
  }
  job::end_session(*journal, status_of(run->outcome), std::nullopt);
  journal.reset();
  // Skipped URLs are not journaled; every finished download is.
  auto reopened = fx_.reopen_job(id);
  // Only downloads that went through reach the journal; a Skip result and an Abort failure both
  // leave no completed result for the URL.
  EXPECT_EQ(job::completed_result(reopened, server_->url(path)).has_value(),
            row.mode != ConflictMode::Skip && row.mode != ConflictMode::Abort);
}

// Ten cases: each of the five modes with the file named by the URL and by the server.
INSTANTIATE_TEST_SUITE_P(
    Modes, UrlConflictTest,
    ::testing::Values(ConflictRow{ConflictMode::Skip, false}, ConflictRow{ConflictMode::Skip, true},
                      ConflictRow{ConflictMode::Abort, false}, ConflictRow{ConflictMode::Abort, true},
                      ConflictRow{ConflictMode::KeepBoth, false}, ConflictRow{ConflictMode::KeepBoth, true},
                      ConflictRow{ConflictMode::Overwrite, false}, ConflictRow{ConflictMode::Overwrite, true},
                      ConflictRow{ConflictMode::KeepNewer, false}, ConflictRow{ConflictMode::KeepNewer, true}));

TEST_F(UrlSourcesTest, TwoDownloadsOfOneRunNeverShareAPath) {
  for (const auto mode : {ConflictMode::Overwrite, ConflictMode::KeepBoth, ConflictMode::Skip}) {
    // The mode is traced as its integer value.
    SCOPED_TRACE(static_cast<int>(mode));
    stdfs::remove_all(fx_.dst);
    stdfs::create_directories(fx_.dst);
    // Both URLs get the same server-given name, so the second download meets a path the run itself
    // is already writing.
    server_->route("/one", named("first", "same.txt"));
    server_->route("/two", named("second", "same.txt"));
    auto run = copy_job_driver(fx_.services, input({url("/one"), url("/two")}, mode));
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->results.size(), 2u);
    // Neither download may fail, not even under Skip, where the second must still be saved under
    // another path.
    EXPECT_FALSE(run->results[0].error.has_value() || run->results[1].error.has_value());
    EXPECT_NE(run->results[0].dest_path, run->results[1].dest_path);
    Tree tree = read_tree(fx_.dst);
    ASSERT_EQ(tree.size(), 2u);
    // Each path holds its own download's body, so neither download overwrote the other.
    EXPECT_EQ(tree[std::filesystem::path(run->results[0].dest_path).filename().string()], "first");
    EXPECT_EQ(tree[std::filesystem::path(run->results[1].dest_path).filename().string()], "second");
  }
}

TEST_F(UrlSourcesTest, StopDuringDownloadsEndsTheRunBeforeAnyLocalFile) {
  // A 4096-byte body paused after 1024 bytes keeps the download in progress while the stop is
  // made.
  testing::HttpRoute slow = body(std::string(4096, 'x'));
  slow.hold_after = 1024;
  server_->route("/slow.bin", slow);
  write_file(fx_.src / "local.txt", "local");
  auto in = input({url("/slow.bin")}, ConflictMode::Skip, {fx_.src / "local.txt"});
  auto run = run_stopped_when_held(in);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->outcome.kind, CopyOutcome::Kind::Stopped);
  // The unfinished URL is listed first, then the local file, which was never copied.
  EXPECT_EQ(run->not_attempted, (std::vector<stdfs::path>{server_->url("/slow.bin"), fx_.src / "local.txt"}));
  EXPECT_TRUE(run->results.empty());
  EXPECT_FALSE(present(fx_.dst / "local.txt"));
  EXPECT_FALSE(present(fx_.dst / "slow.bin"));
}

TEST_F(UrlSourcesTest, AStoppedSessionKeepsWhatEndedAndTheResumeClearsItsOwnTemporaries) {
  server_->route("/done.bin", body("finished first"));
  testing::HttpRoute slow = body(std::string(4096, 'x'));
  slow.hold_after = 1024;
  server_->route("/slow.bin", slow);
  auto in = input({url("/done.bin"), url("/slow.bin")});
  // Slow thread speed for this run, one of the settings a resumed session must also handle.
  in.thread_speed = ThreadSpeed::Slow;
  std::string id;
  {
    auto journal = new_job(in);
    id = journal.id;
    in.journal = &journal;
    auto run = run_stopped_when_held(in);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->outcome.kind, CopyOutcome::Kind::Stopped);
    ASSERT_EQ(run->results.size(), 1u);
    EXPECT_EQ(run->results[0].dest_path, fx_.dst / "done.bin");
    // done.bin ended before the stop and is a result; only slow.bin is reported as not attempted.
    EXPECT_EQ(run->not_attempted, std::vector<stdfs::path>{server_->url("/slow.bin")});
    // Left as a kill would leave them: this job's temporary (recorded when
    // it was created), another job's, and a user's file named like one of
    // this job's, never recorded.
    write_file(fsops::partial_path(fx_.dst / "slow.bin", id), "cut short");
    // A temporary with another job's id, which this job's resume must not touch.
    write_file(fsops::partial_path(fx_.dst / "other.bin", "20200101-000000-0000"), "another job");
    write_file(fsops::partial_path(fx_.dst / "mine.bin", id), "the user's own");
  }
  auto journal = fx_.reopen_job(id);
  // done.bin was journaled as soon as it ended, even though the session was stopped.
  EXPECT_TRUE(job::completed_result(journal, server_->url("/done.bin")).has_value())
      << "journaled when it ended, not after the download phase";
  // A fresh control, because the previous one is still in the stopped state.
  fx_.control = std::make_shared<CopyControl>();
  in.control = fx_.control;
  in.journal = &journal;
  auto again = copy_job_driver(fx_.services, in);
  ASSERT_TRUE(again.has_value());
  // The journaled download is reused and not fetched again.
  EXPECT_EQ(server_->requests("/done.bin"), 1);
  Tree tree = read_tree(fx_.dst);
  // The resume removed its own recorded temporary of slow.bin and fetched slow.bin whole. The
  // other job's temporary stays, and so does the user's same-named file, which was never recorded.
  EXPECT_EQ(tree, (Tree{{"done.bin", "finished first"},
                        {"slow.bin", std::string(4096, 'x')},
                        {"other.bin.partial-20200101-000000-0000", "another job"},
                        {"mine.bin.partial-" + id, "the user's own"}}));
}

}  // namespace
}  // namespace vesk::copier
