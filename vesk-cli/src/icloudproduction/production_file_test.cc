/*
 * Tests the per-file stage of a production run: how an entry's link becomes its stem, decrypted
 * and staging paths, how entries that share any path are chained, and how process_production_file
 * downloads, decrypts, extracts, merges and tidies one entry or resumes from what is already on
 * disk. The fixture builds one encrypted part holding two files, serves it, and runs single
 * entries through a context built from its services. The multi-entry tests share one
 * ProductionFilePhase between production_file_worker calls and read results back with
 * collect_production_results.
 */
#include "icloudproduction/production_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "icloudproduction/production_test_support.h"
#include "report/production_report.h"
#include "report/text_sink.h"

namespace vesk::icloudproduction {
namespace {

namespace stdfs = std::filesystem;
using icloudcopy::ProductionEntry;
using prodtest::ProductionTest;
using testing::read_file;
using testing::write_file;

// Tests that only look at paths take the placeholder digest; the last field is fixed at 1.
ProductionEntry entry(std::string file_name, std::string link, std::string digest = "00") {
  return ProductionEntry{std::move(file_name), std::move(link), std::move(digest), 1};
}

TEST(ProductionFilePathsTest, NamesFromTheLink) {
  struct Case {
    const char* link;
    const char* stem;
    const char* decrypted;
    const char* staging;
  };
  // Trace of the first row: the query is dropped, a trailing ".gpg" is cut to give stem
  // "case.zip", the decrypted file is the stem, and staging is the stem plus "_unzipped". The
  // match is case-sensitive, so ".GPG" stays in the stem. A bare ".gpg" is kept whole rather than
  // leaving an empty stem.
  const Case cases[] = {
      {"https://h/x/case.zip.gpg?sig=1", "case.zip", "case.zip", "case.zip_unzipped"},
      {"https://h/x/part.gpg", "part", "part", "part_unzipped"},
      // Without ".gpg" the decrypted file must not be the file it is read from.
      {"https://h/x/PART.GPG", "PART.GPG", "PART.GPG.zip", "PART.GPG_unzipped"},
      {"https://h/x/plain", "plain", "plain.zip", "plain_unzipped"},
      {"https://h/x/.gpg", ".gpg", ".gpg.zip", ".gpg_unzipped"},
  };
  for (const Case& c : cases) {
    const ProductionFilePaths p = production_file_paths(entry("f", c.link), "/d");
    EXPECT_EQ(p.stem, c.stem) << c.link;
    EXPECT_EQ(p.decrypted, stdfs::path("/d") / c.decrypted) << c.link;
    EXPECT_EQ(p.staging, stdfs::path("/d") / c.staging) << c.link;
    // Decryption writes the decrypted file while reading the encrypted one, so the two may not be
    // the same path in any row.
    EXPECT_NE(p.decrypted, p.encrypted) << c.link;
  }
}

TEST(ProductionFilePathsTest, EntriesSharingAnyPathFormOneGroupInEntryOrder) {
  const std::vector<ProductionEntry> entries = {
      entry("a", "https://h/1/a.gpg"),        // 0: decrypted "a"
      entry("b", "https://h/1/b.zip.gpg"),    // 1: alone
      entry("a2", "https://h/2/a"),           // 2: encrypted "a" = 0's decrypted
      entry("dup", "https://h/1/b.zip.gpg"),  // 3: same link as 1
      entry("c", "https://h/1/c.gpg"),        // 4: alone
      entry("c2", "https://h/9/c.gpg?x=1"),   // 5: another link ending in c.gpg
      entry("d", "https://h/1/d"),            // 6: decrypted "d.zip"
      entry("dz", "https://h/1/d.zip.gpg"),   // 7: decrypted "d.zip" = 6's
  };
  // Each slot holds the index of the next later entry sharing a path, or kNoNext. 0 leads to 2
  // because 2's encrypted "a" is 0's decrypted "a". 1 leads to 3 through the same link. 4 leads to
  // 5 by name alone, despite the other folder and the query. 6 leads to 7 through "d.zip". Chains
  // only point forward, in entry order.
  EXPECT_EQ(path_sharing_next(entries),
            (std::vector<std::size_t>{2, 3, kNoNext, kNoNext, 5, kNoNext, 7, kNoNext}));
}

class ProductionFileTest : public ProductionTest {
 protected:
  void SetUp() override {
    ProductionTest::SetUp();
    // make_part returns the digest of the encrypted part, which the tests then list as the entry's
    // expected digest.
    digest_ = make_part("case.zip.gpg", {{"acct/Photos/p.jpg", "photo"}, {"acct/Notes/n.txt", "note"}});
    server_->route("/f/case.zip.gpg", file_route(made_ / "case.zip.gpg"));
  }

  // Runs one entry at full speed with the fixture's password, control, bars and status recorder;
  // the root is the destination folder.
  ProductionFileOutcome process(const ProductionEntry& e) {
    const stdfs::path root = dest_.path();
    const Passphrase password(prodtest::kPassphrase);
    const StatusFn status = status_.fn();
    const ProductionFileContext ctx{services(), root, ThreadSpeed::Full, password, control_, bars_, status, progress_};
    return process_production_file(ctx, e);
  }

  // Both files of the part must land under the destination root at their archive paths.
  void expect_merged() {
    EXPECT_EQ(read_file(dest_ / "acct/Photos/p.jpg"), "photo");
    EXPECT_EQ(read_file(dest_ / "acct/Notes/n.txt"), "note");
  }

  std::string digest_;
};

TEST_F(ProductionFileTest, DownloadsDecryptsExtractsMergesAndTidies) {
  const ProductionEntry e = entry("Case File", server_->url("/f/case.zip.gpg?sig=1"), digest_);
  const ProductionFileOutcome o = process(e);
  ASSERT_FALSE(o.error) << *o.error;
  EXPECT_TRUE(o.hash_verified);
  EXPECT_EQ(o.downloaded_hash, digest_);
  // Working paths sit directly in the root and are reported even though tidying later moves or
  // removes them.
  EXPECT_EQ(o.dest_path, dest_ / "case.zip.gpg");
  EXPECT_EQ(o.decrypted_path, dest_ / "case.zip");
  EXPECT_EQ(o.unzipped_path, dest_ / "case.zip_unzipped");
  expect_merged();
  // The download is kept byte for byte in the downloaded folder.
  EXPECT_EQ(read_file(dest_ / kDownloadedFolder / "case.zip.gpg"), read_file(made_ / "case.zip.gpg"));
  // The kept decrypted archive is named after the stem plus ".zip": "case.zip" gives
  // "case.zip.zip" here, and "plainname" gives "plainname.zip" below.
  EXPECT_TRUE(stdfs::exists(dest_ / kDecryptedFolder / "case.zip.zip"));
  for (const char* gone : {"case.zip.gpg", "case.zip", "case.zip_unzipped"}) {
    EXPECT_FALSE(stdfs::exists(dest_ / gone)) << gone;
  }
  // One status line per step, in the order the steps run.
  EXPECT_EQ(status_.lines_for("Case File"),
            (std::vector<std::string>{"Downloading Case File", "Decrypting Case File", "Extracting Case File",
                                      "Merging Case File"}));
}

// What an earlier run left on disk decides where an entry starts; none of
// these cases asks the server for anything.
TEST_F(ProductionFileTest, ResumesFromWhatAnEarlierRunLeft) {
  // The listed digest is upper-cased so the check must accept a digest in either letter case.
  std::string upper = digest_;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const ProductionEntry e = entry("Case File", server_->url("/f/case.zip.gpg"), upper);

  // An encrypted file with the listed digest (in other letter case).
  stdfs::copy_file(made_ / "case.zip.gpg", dest_ / "case.zip.gpg");
  // An encrypted file whose hash matches skips the download; it is hashed, so the hash is
  // reported, in lowercase.
  ProductionFileOutcome o = process(e);
  ASSERT_FALSE(o.error) << *o.error;
  EXPECT_TRUE(o.hash_verified);
  EXPECT_EQ(o.downloaded_hash, digest_);
  expect_merged();

  // A decrypted archive: extracted and merged, not downloaded or decrypted.
  stdfs::remove_all(dest_ / "acct");
  // With only the decrypted archive present, nothing is hashed, so neither the verification nor
  // the hash is reported.
  stdfs::copy_file(made_ / "case.zip.gpg.plain.zip", dest_ / "case.zip");
  o = process(e);
  ASSERT_FALSE(o.error) << *o.error;
  EXPECT_FALSE(o.hash_verified);
  EXPECT_FALSE(o.downloaded_hash);
  expect_merged();

  // A staging folder: merged as it is.
  stdfs::remove_all(dest_ / "acct");
  // The staging folder is merged as found and then removed.
  stdfs::create_directories(dest_ / "case.zip_unzipped/acct/Photos");
  stdfs::create_directories(dest_ / "case.zip_unzipped/acct/Notes");
  write_file(dest_ / "case.zip_unzipped/acct/Photos/p.jpg", "photo");
  write_file(dest_ / "case.zip_unzipped/acct/Notes/n.txt", "note");
  o = process(e);
  ASSERT_FALSE(o.error) << *o.error;
  expect_merged();
  EXPECT_FALSE(stdfs::exists(dest_ / "case.zip_unzipped"));

  EXPECT_EQ(server_->requests("/f/case.zip.gpg"), 0);
  // A run that starts from the encrypted file prints no "Resuming" line. Runs that start from a
  // decrypted archive or a staging folder print "Resuming" and then only the steps still left.
  EXPECT_EQ(status_.lines_for("Case File"),
            (std::vector<std::string>{"Decrypting Case File", "Extracting Case File", "Merging Case File",
                                      "Resuming Case File", "Extracting Case File", "Merging Case File",
                                      "Resuming Case File", "Merging Case File"}));
}

TEST_F(ProductionFileTest, AnEncryptedFileWithAnotherDigestIsDownloadedAgain) {
  // A file whose hash differs from the listed digest is fetched again: one request.
  write_file(dest_ / "case.zip.gpg", "a download cut short");
  const ProductionFileOutcome o = process(entry("Case File", server_->url("/f/case.zip.gpg"), digest_));
  ASSERT_FALSE(o.error) << *o.error;
  EXPECT_EQ(server_->requests("/f/case.zip.gpg"), 1);
  expect_merged();
}

TEST_F(ProductionFileTest, ALinkWithoutGpgDecryptsBesideTheFileItReads) {
  server_->route("/f/plainname", file_route(made_ / "case.zip.gpg"));
  const ProductionFileOutcome o = process(entry("Plain", server_->url("/f/plainname"), digest_));
  ASSERT_FALSE(o.error) << *o.error;
  // With no ".gpg" to cut, ".zip" is appended so the decrypted file sits beside "plainname" rather
  // than over it.
  EXPECT_EQ(o.decrypted_path, dest_ / "plainname.zip");
  expect_merged();
  EXPECT_EQ(read_file(dest_ / kDownloadedFolder / "plainname"), read_file(made_ / "case.zip.gpg"));
  EXPECT_EQ(read_file(dest_ / kDecryptedFolder / "plainname.zip"), read_file(made_ / "case.zip.gpg.plain.zip"));
}

// An entry that the extraction may not write fails the file with the
// entry's name (controls replaced, so it cannot forge a report line); the
// report shows it, and nothing of the archive reaches the destination.
TEST_F(ProductionFileTest, AnEntryWithoutASafeNameFailsTheFileAndTheReportNamesIt) {
  // The part holds one safe entry and one whose name climbs out of the folder and contains a
  // newline.
  const std::string digest = make_part("bad.zip.gpg", {{"acct/Photos/q.jpg", "photo"}, {"../escape\n.txt", "out"}});
  server_->route("/f/bad.zip.gpg", file_route(made_ / "bad.zip.gpg"));
  ProductionFileOutcome o = process(entry("Bad File", server_->url("/f/bad.zip.gpg"), digest));
  // The newline in the name is shown as "_", so the error stays on one report line.
  const std::string error = "Failed to unzip archive: unsafe entry name: ../escape_.txt";
  EXPECT_EQ(o.error, error);
  EXPECT_FALSE(o.unzipped_path);
  // Neither the safe entry nor the staging folder is left behind, so the merge never started.
  EXPECT_FALSE(stdfs::exists(dest_ / "acct"));
  EXPECT_FALSE(stdfs::exists(dest_ / "bad.zip_unzipped"));
  EXPECT_FALSE(stdfs::exists(dest_ / "escape\n.txt"));

  // The failed outcome is fed to the text report to see the error in both places where the report
  // prints it.
  report::ProductionReportInput in;
  in.outcome.files.push_back(std::move(o));
  in.outcome.total = in.outcome.failed = 1;
  report::StringSink sink;
  ASSERT_TRUE(report::write_production_report_text(sink, in).has_value());
  EXPECT_NE(sink.text().find("[FAIL]  Bad File\n"), std::string::npos) << sink.text();
  EXPECT_NE(sink.text().find("   Error:           " + error + "\n"), std::string::npos) << sink.text();
  EXPECT_NE(sink.text().find("  \u2717  Bad File\n     " + error + "\n"), std::string::npos) << sink.text();
}

TEST_F(ProductionFileTest, AStopBeforeTheEntryStartsLeavesItAborted) {
  // A stop requested before the call makes the entry end at once, with no request and with
  // dest_path left as the root.
  control_->stop();
  const ProductionFileOutcome o = process(entry("Case File", server_->url("/f/case.zip.gpg"), digest_));
  EXPECT_EQ(o.error, "Aborted");
  EXPECT_EQ(o.dest_path, dest_.path());
  EXPECT_FALSE(o.downloaded_hash);
  EXPECT_EQ(server_->requests("/f/case.zip.gpg"), 0);
}

// Duplicate rows and two links ending in one name work on the same three
// paths: they must never be in progress at once.
TEST_F(ProductionFileTest, EntriesSharingANameAreProcessedOneAfterAnother) {
  // hold_after = 0 makes the server hold each response until release(). This lets the test see how
  // many entries are downloading at the same moment.
  testing::HttpRoute held = file_route(made_ / "case.zip.gpg");
  held.hold_after = 0;
  server_->route("/f/case.zip.gpg", held);
  server_->route("/g/case.zip.gpg", held);
  // Entries one and two share a link; three uses another folder but the same file name. All three
  // therefore share their three paths.
  const std::vector<ProductionEntry> entries = {
      entry("one", server_->url("/f/case.zip.gpg"), digest_),
      entry("two", server_->url("/f/case.zip.gpg"), digest_),
      entry("three", server_->url("/g/case.zip.gpg"), digest_),
  };

  std::mutex mu;
  std::set<std::string> in_progress;
  std::size_t most = 0;
  // "Downloading " and "Done: " are 12 and 6 characters long, so the substrings give the entry
  // name. most records the largest number of entries between the two lines.
  status_.on_line([&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.starts_with("Downloading ")) in_progress.insert(std::string(line.substr(12)));
    if (line.starts_with("Done: ")) in_progress.erase(std::string(line.substr(6)));
    most = std::max(most, in_progress.size());
  });

  const stdfs::path root = dest_.path();
  ProductionFilePhase phase(entries, fs_, root);
  const Passphrase password(prodtest::kPassphrase);
  const StatusFn status = status_.fn();
  const ProductionFileContext ctx{services(), root, ThreadSpeed::Full, password, control_, bars_, status, progress_};
  std::vector<std::thread> threads;
  // Three workers pull from one phase; the path chain must make them take these entries one at a
  // time.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { production_file_worker(phase, ctx); });
  ASSERT_TRUE(server_->wait_held(1, std::chrono::seconds(20)));
  // While the first download is held, no second request may arrive.
  EXPECT_FALSE(server_->wait_held(2, std::chrono::milliseconds(500)));
  server_->release();
  for (auto& t : threads) t.join();

  const std::vector<ProductionFileOutcome> outcomes = collect_production_results(phase, root);
  ASSERT_EQ(outcomes.size(), 3u);
  for (const ProductionFileOutcome& o : outcomes) EXPECT_FALSE(o.error) << o.file_name << ": " << *o.error;
  EXPECT_EQ(most, 1u);
  expect_merged();
  // The first tidied into the fixed folders; the later ones found them taken
  // and left their copies in place, whole.
  EXPECT_EQ(read_file(dest_ / kDownloadedFolder / "case.zip.gpg"), read_file(made_ / "case.zip.gpg"));
  // Later entries found the fixed-folder names taken, so their encrypted and decrypted copies stay
  // in the root.
  EXPECT_EQ(read_file(dest_ / "case.zip.gpg"), read_file(made_ / "case.zip.gpg"));
  EXPECT_EQ(read_file(dest_ / "case.zip"), read_file(made_ / "case.zip.gpg.plain.zip"));
  // The last status line counts finished entries over the total.
  EXPECT_EQ(status_.lines().back().substr(0, 4), "3/3 ");
}

// Servers that name downloads themselves (Content-Disposition): two entries
// whose server gives one name, and a third whose own encrypted path is that
// name, each keep their own encrypted file.
TEST_F(ProductionFileTest, ServerGivenNamesNeverShareAPath) {
  // The part of the whole-run tests, made once per process.
  const std::string other = make_part("p4_2024.zip.gpg", {{"acct3/Docs/d.txt", "doc"}});
  // Both routes answer with the same server-given name, "export.zip.gpg", and the third entry's
  // link ends in that name itself.
  for (const auto& [url_path, file] :
       {std::pair{"/f/case.zip.gpg", "case.zip.gpg"}, std::pair{"/g/other.zip.gpg", "p4_2024.zip.gpg"}}) {
    testing::HttpRoute named = file_route(made_ / file);
    named.headers = {{"Content-Disposition", "attachment; filename=\"export.zip.gpg\""}};
    server_->route(url_path, named);
  }
  server_->route("/h/export.zip.gpg", file_route(made_ / "case.zip.gpg"));
  const std::vector<ProductionEntry> entries = {
      entry("one", server_->url("/f/case.zip.gpg"), digest_),
      entry("two", server_->url("/g/other.zip.gpg"), other),
      entry("three", server_->url("/h/export.zip.gpg"), digest_),
  };
  const stdfs::path root = dest_.path();
  ProductionFilePhase phase(entries, fs_, root);
  const Passphrase password(prodtest::kPassphrase);
  const StatusFn status = status_.fn();
  const ProductionFileContext ctx{services(), root, ThreadSpeed::Full, password, control_, bars_, status, progress_};
  // On one thread the entries run strictly in list order.
  production_file_worker(phase, ctx);  // one thread: the entries in order

  const std::vector<ProductionFileOutcome> outcomes = collect_production_results(phase, root);
  ASSERT_EQ(outcomes.size(), 3u);
  for (const ProductionFileOutcome& o : outcomes) EXPECT_FALSE(o.error) << o.file_name << ": " << *o.error;
  // Entry one runs first yet still gets "(1)", because the plain name belongs to entry three's own
  // link. The numbers go before the last extension.
  EXPECT_EQ(outcomes[0].dest_path, root / "export.zip (1).gpg");
  EXPECT_EQ(outcomes[1].dest_path, root / "export.zip (2).gpg");
  EXPECT_EQ(outcomes[2].dest_path, root / "export.zip.gpg");
  EXPECT_EQ(read_file(root / "export.zip (1).gpg"), read_file(made_ / "case.zip.gpg"));
  EXPECT_EQ(read_file(root / "export.zip (2).gpg"), read_file(made_ / "p4_2024.zip.gpg"));
  // The third's own file was tidied into the fixed folder.
  EXPECT_EQ(read_file(dest_ / kDownloadedFolder / "export.zip.gpg"), read_file(made_ / "case.zip.gpg"));
  expect_merged();
  EXPECT_EQ(read_file(dest_ / "acct3/Docs/d.txt"), "doc");
}

}  // namespace
}  // namespace vesk::icloudproduction
