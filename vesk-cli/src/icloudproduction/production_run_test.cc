/*
 * Tests of the production run: the pure space formula and the space check, zip selection,
 * move_if_absent, and whole runs against a local HTTP server built by the ProductionTest fixture,
 * which supplies server_, dest_, made_, root_, status_, progress_, control_ and services(). Each
 * fixture's SetUp makes the encrypted parts, writes the account CSV into an encrypted bundle and
 * registers routes before any run starts. The run tests cover end-to-end output and a golden
 * report, a stop followed by a rerun, errors raised before the file phase, and reruns after a
 * kill. Further tests check that TemporaryManifest removes only the run's own leftovers, and that
 * temporary-looking content and same-named parts are handled.
 */
#include "icloudproduction/production_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "base/os_error.h"
#include "icloudproduction/file_tree.h"
#include "icloudproduction/production_test_support.h"
#include "icloudproduction/temporary_manifest.h"
#include "icloudproduction/zip_test_tools.h"
#include "report/production_report.h"
#include "report/text_sink.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/bind_mount.h"
#include "testing/small_tmpfs.h"
#include "testing/forwarding_file_system.h"

namespace vesk::icloudproduction {
namespace {

namespace stdfs = std::filesystem;
using prodtest::ProductionTest;
using testing::read_file;
using testing::write_file;

// The largest 64-bit value, the one production_space_required saturates at.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Checks the pure formula ⌊7 × total / 2⌋ around the point where 7 × total stops fitting in 64
// bits, then the free-space comparison and its two error kinds.
TEST(ProductionSpaceTest, RequiresThreeAndAHalfTimesWithoutWrapping) {
  // Pairs of (listed total, bytes required): 3 needs ⌊21 / 2⌋ = 10 and 3000 needs 10500. For 2^62
  // the product 7 × 2^61 still fits below 2^64, while 2^63 would need 7 × 2^62 and saturates.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0},
      {3, 10},
      {3000, 10500},
      {kMax / 7 * 2, kMax / 7 * 7},
      // 7 x total wraps in 64 bits from here on; the need saturates instead.
      {kMax / 7 + 1, (kMax / 7 + 1) / 2 * 7 + ((kMax / 7 + 1) % 2) * 3},
      {std::uint64_t{1} << 62, (std::uint64_t{1} << 62) / 2 * 7},
      {std::uint64_t{1} << 63, kMax},
      {kMax, kMax},
  };
  // The expected value in the odd case is computed as 7 × ⌊t / 2⌋ plus 3 when t is odd, which
  // equals ⌊7t / 2⌋ without ever forming 7t. Streaming `total` names the failing case.
  for (const auto& [total, required] : cases) EXPECT_EQ(production_space_required(total), required) << total;

  testing::TempDir dir;
  testing::FaultInjectingFileSystem fs(platform::posix_file_system());
  // 3000 listed bytes need 10500, so 10499 free fails with the folder, the need and the
  // availability in the error.
  fs.set_free_space(10499);
  auto r = check_production_space(fs, 3000, dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::insufficient_space(dir.path().string(), 10500, 10499));
  // Exactly the required amount passes: the check adds no margin.
  fs.set_free_space(10500);
  EXPECT_TRUE(check_production_space(fs, 3000, dir.path()).has_value());
  // kMax / 2 times 7 wraps in 64 bits, so the need saturates to kMax, and kMax − 1 free bytes are
  // one short.
  fs.set_free_space(kMax - 1);
  r = check_production_space(fs, kMax / 2, dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().required(), kMax);
  // When the free space cannot be read, the error is DirectoryNotFound carrying the system's text
  // for EIO, not InsufficientSpace.
  fs.fail(testing::FaultInjectingFileSystem::Op::FreeSpace, EIO);
  EXPECT_EQ(check_production_space(fs, 1, dir.path()).error(),
            EngineError::directory_not_found(OsError{EIO}.text()));
}

// Builds a destination with one folder per rule of select_zip_tasks and expects only A/b and
// C/file_first at first.
TEST(ZipSelectionTest, FirstEligibleSubFolderOfEachAccountFolder) {
  testing::TempDir d;
  // A holds a sub-folder with the production marker, which is passed over, so A's task is its
  // later sub-folder b.
  stdfs::create_directories(d / "A/x_production_1");
  stdfs::create_directories(d / "A/b");
  stdfs::create_directories(d / "B/only");
  // B's only sub-folder already has its archive beside it, so B gives no task unless it is listed
  // as merged.
  write_file(d / "B/only.zip", "made earlier");
  // C holds a plain file as well as a folder; only the folder counts as a sub-folder.
  stdfs::create_directories(d / "C/file_first");
  write_file(d / "C/a_file", "");
  // The two fixed folders are never account folders, even when they hold sub-folders.
  stdfs::create_directories(d / std::string(kDownloadedFolder) / "x");
  stdfs::create_directories(d / std::string(kDecryptedFolder) / "x");
  // A top folder whose name carries the marker is skipped, and loose.txt is not a folder at all.
  stdfs::create_directories(d / "bundle_production_1/export");
  write_file(d / "loose.txt", "");
  std::vector<ZipTask> tasks = select_zip_tasks(platform::posix_file_system(), d.path(), {});
  // Tasks come in listing order, which the file system decides, so they are sorted by label before
  // indexing.
  std::sort(tasks.begin(), tasks.end(), [](const ZipTask& a, const ZipTask& b) { return a.label < b.label; });
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].label, "A/b");
  EXPECT_EQ(tasks[0].folder, d / "A/b");
  EXPECT_EQ(tasks[0].zip_path, d / "A/b.zip");
  EXPECT_EQ(tasks[1].label, "C/file_first");

  // A folder this run merged files into is zipped again although its
  // archive exists.
  tasks = select_zip_tasks(platform::posix_file_system(), d.path(), {stdfs::path("B")});
  // With B marked as merged, B/only is selected although B/only.zip exists; sorted, it sits
  // between A/b and C/file_first.
  std::sort(tasks.begin(), tasks.end(), [](const ZipTask& a, const ZipTask& b) { return a.label < b.label; });
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[1].label, "B/only");
  EXPECT_EQ(tasks[1].zip_path, d / "B/only.zip");
}

// Three calls in turn cover the rename, the deletion when the target exists, and the missing
// source.
TEST(MoveIfAbsentTest, MovesOrDeletesTheSource) {
  testing::TempDir d;
  platform::FileSystem& fs = platform::posix_file_system();
  write_file(d / "a", "new");
  // No target yet, so the source is renamed and its content appears at b.
  ASSERT_TRUE(move_if_absent(fs, d / "a", d / "b").has_value());
  EXPECT_EQ(read_file(d / "b"), "new");
  write_file(d / "a", "newer");
  // b exists now, so the newer source is deleted and b keeps its first content.
  ASSERT_TRUE(move_if_absent(fs, d / "a", d / "b").has_value());
  EXPECT_FALSE(stdfs::exists(d / "a"));
  EXPECT_EQ(read_file(d / "b"), "new");
  // With the source gone nothing is done and the rename's ENOENT comes back.
  EXPECT_EQ(move_if_absent(fs, d / "a", d / "b").error().code, ENOENT);
}

// A whole production served from 127.0.0.1: a bundle holding the account
// CSV, two good parts that overlap, a missing link and a wrong digest.
class ProductionRunTest : public ProductionTest {
 protected:
  // Builds four parts and a CSV that exercises digest case, size parsing, a missing link and a
  // wrong digest, then encrypts the bundle and serves every file except p3.
  void SetUp() override {
    ProductionTest::SetUp();
    // The first part puts three files in acct1/Photos, one of them in a sub-folder.
    d1_ = make_part("p1_2024.zip.gpg", {{"acct1/Photos/a.jpg", "photo A"},
                                        {"acct1/Photos/same.txt", "same bytes"},
                                        {"acct1/Photos/sub/deep.txt", "deep"}});
    // The second part repeats a.jpg with other bytes, which must be renamed, and same.txt with
    // identical bytes, which must not be; it also brings acct2.
    d2_ = make_part("p2_2024.zip.gpg", {{"acct1/Photos/a.jpg", "photo A, another take"},
                                        {"acct1/Photos/same.txt", "same bytes"},
                                        {"acct2/Mail/m.eml", "mail"}});
    // The fourth part is listed with an all-zero digest, so its download fails verification.
    d4_ = make_part("p4_2024.zip.gpg", {{"acct3/Docs/d.txt", "doc"}});
    // The CSV lists the second digest in upper case; that row still verifies, so the comparison
    // ignores case.
    std::string upper2 = d2_;
    std::transform(upper2.begin(), upper2.end(), upper2.begin(), [](unsigned char c) { return std::toupper(c); });
    // Columns come in an unusual order. Sizes: "+100" is 100, "1 KB" 1024, "0.5 KiB" 512, empty is
    // unknown. The known total, 1636, drives the space check, and sorting by size gives the order
    // p1, p4, p2, p3.
    const std::string csv =
        "GPG_Size,Notes,File_Link,GPG_SHA256,File_Name\r\n"
        "+100,first," + server_->url("/files/p1_2024.zip.gpg") + "," + d1_ + ",p1_2024.zip.gpg\r\n"
        "1 KB,\"second, upper-case digest\"," + server_->url("/files/p2_2024.zip.gpg") + "," + upper2 +
        ",p2_2024.zip.gpg\r\n"
        ",missing," + server_->url("/files/p3_2024.zip.gpg") + "," + std::string(64, 'a') + ",p3_2024.zip.gpg\r\n"
        "0.5 KiB,wrong digest," + server_->url("/files/p4_2024.zip.gpg") + "," + std::string(64, '0') +
        ",p4_2024.zip.gpg\r\n";
    // The account CSV sits in a sub-folder of the extracted archive, beside an unrelated file.
    make_zip(made_ / "bundle.zip",
             {{"export/readme.txt", "production"}, {"export/meta/ACME-account-download-details.csv", csv}});
    // The bundle's name carries the production marker, so the folder it extracts into is never
    // zipped.
    encrypt(made_ / "bundle.zip", made_ / "acme_production_2024.zip.gpg");
    // p3 gets no route, so its link fails on the server.
    server_->route("/bundle/acme_production_2024.zip.gpg", file_route(made_ / "acme_production_2024.zip.gpg"));
    server_->route("/files/p1_2024.zip.gpg", file_route(made_ / "p1_2024.zip.gpg"));
    server_->route("/files/p2_2024.zip.gpg", file_route(made_ / "p2_2024.zip.gpg"));
    server_->route("/files/p4_2024.zip.gpg", file_route(made_ / "p4_2024.zip.gpg"));
    // A folder the destination held before: a link in it that leads nowhere
    // makes its zip fail.
    stdfs::create_directories(dest_ / "legacy/Docs");
    // A dangling link in a folder the destination held before makes that folder's zip fail while
    // the other zips succeed.
    stdfs::create_symlink(root_ / "nowhere", dest_ / "legacy/Docs/dangling");
  }

  // Runs the fixture's production with the destination also serving as the work folder, as the
  // application passes it.
  Result<ProductionOutcome> run(std::shared_ptr<CopyControl> control) {
    return run_icloud_production(services(), bundle_url(), Passphrase(prodtest::kPassphrase), dest_.path(),
                                 ThreadSpeed::Full, std::move(control), status_.fn(), progress_, dest_.path());
  }
  // The bundle's URL on the test server; the server's port varies, so the report replaces this
  // prefix.
  std::string bundle_url() const { return server_->url("/bundle/acme_production_2024.zip.gpg"); }

  // Holds the second archive until the first is done, so that the first merges first.
  void part2_after_part1() {
    // With hold_after at 0 the second part's response is held from its start until the server is
    // released.
    testing::HttpRoute held = file_route(made_ / "p2_2024.zip.gpg");
    held.hold_after = 0;
    server_->route("/files/p2_2024.zip.gpg", held);
    // The release comes when the first part reports done, so p1's a.jpg lands first and p2's copy
    // becomes "a (1).jpg".
    status_.on_line([this](std::string_view line) {
      if (line == "Done: p1_2024.zip.gpg") server_->release();
    });
  }

  // The report of `outcome` with the run's varying parts made fixed: the
  // server's port, the destination, the digests of the parts made at test
  // time, and the system's error text.
  std::string fixed_report(const ProductionOutcome& outcome) {
    // Fills the report input; the times and elapsed milliseconds are fixed so that the golden file
    // matches. 3661000 ms is 1 h 1 min 1 s.
    report::ProductionReportInput in;
    in.outcome = outcome;
    in.bundle_url = bundle_url();
    in.destination = dest_.path().string();
    in.started_at = "2024-05-01 10:00:00";
    in.finished_at = "2024-05-01 11:01:01";
    in.elapsed_ms = 3661000;
    in.report_enabled = true;
    in.report_path = root_ / "production report.txt";
    // The report goes to a file under root_, outside the destination, so it never shows up in the
    // trees compared later.
    EXPECT_TRUE(report::write_production_report(fs_, platform::posix_standard_output(), in).has_value());
    // The report shows the upper-case digest as the CSV gave it, so that form needs its own
    // substitution.
    std::string upper2 = d2_;
    std::transform(upper2.begin(), upper2.end(), upper2.begin(), [](unsigned char c) { return std::toupper(c); });
    // Each varying text is replaced by a fixed marker before the report is compared.
    return prodtest::substitute(read_file(*in.report_path),
                                {{server_->url(""), "http://127.0.0.1:PORT"},
                                 {dest_.path().string(), "/DEST"},
                                 {d1_, "<sha256 of archive 1>"},
                                 {d2_, "<sha256 of archive 2>"},
                                 {upper2, "<SHA256 OF ARCHIVE 2>"},
                                 {d4_, "<sha256 of archive 4>"},
                                 {OsError{ENOENT}.text(), "<ENOENT text>"}});
  }

  // Files of the destination that a finished run has merged.
  std::map<std::string, std::string> merged_files() {
    // Keys of prodtest::tree are paths relative to the destination, folders ending in '/'.
    std::map<std::string, std::string> out;
    for (const auto& [name, content] : prodtest::tree(dest_.path())) {
      // Only account folders are kept, which leaves out the fixed folders, the extracted bundle
      // and legacy.
      if (name.starts_with("acct")) out[name] = content;
    }
    return out;
  }

  void expect_finished_tree() {
    const std::map<std::string, std::string> merged = merged_files();
    // Archive contents are taken from `merged` itself, so this checks only that each archive
    // exists; a missing one reads "missing" and the comparison fails. acct3 is absent because p4
    // never verifies.
    const std::map<std::string, std::string> expected = {
        {"acct1/", ""},
        {"acct1/Photos/", ""},
        {"acct1/Photos.zip", merged.count("acct1/Photos.zip") ? merged.at("acct1/Photos.zip") : "missing"},
        {"acct1/Photos/a.jpg", "photo A"},
        {"acct1/Photos/a (1).jpg", "photo A, another take"},
        {"acct1/Photos/same.txt", "same bytes"},
        {"acct1/Photos/sub/", ""},
        {"acct1/Photos/sub/deep.txt", "deep"},
        {"acct2/", ""},
        {"acct2/Mail/", ""},
        {"acct2/Mail.zip", merged.count("acct2/Mail.zip") ? merged.at("acct2/Mail.zip") : "missing"},
        {"acct2/Mail/m.eml", "mail"},
    };
    EXPECT_EQ(merged, expected);
  }

  // The SHA-256 digests of the three parts served, as make_part returned them.
  std::string d1_, d2_, d4_;
};

// A full run, checked count by count and against a golden report, then a second run that must
// change nothing already merged or zipped.
TEST_F(ProductionRunTest, EndToEndThenResumeChangesNothingVerified) {
  // Keeps p1 ahead of p2 so that the renamed file is always p2's a.jpg.
  part2_after_part1();
  auto first = run(control_);
  ASSERT_TRUE(first.has_value()) << engine_error_text(first.error());
  const ProductionOutcome& o = *first;

  // Processing order: sizes 100, 512, 1024, then the unknown size.
  std::vector<std::string> order;
  // The outcome lists files in processing order, smallest listed size first and the unknown size
  // last.
  for (const auto& f : o.files) order.push_back(f.file_name);
  EXPECT_EQ(order, (std::vector<std::string>{"p1_2024.zip.gpg", "p4_2024.zip.gpg", "p2_2024.zip.gpg",
                                             "p3_2024.zip.gpg"}));
  // Two parts pass verification, decryption and extraction; p3 and p4 fail. One rename (a (1).jpg)
  // and no collision are counted.
  EXPECT_EQ(o.total, 4u);
  EXPECT_EQ(o.verified, 2u);
  EXPECT_EQ(o.decrypted, 2u);
  EXPECT_EQ(o.unzipped, 2u);
  EXPECT_EQ(o.failed, 2u);
  EXPECT_EQ(o.collision_count, 0u);
  EXPECT_EQ(o.renamed_count, 1u);
  // acct1/Photos and acct2/Mail are zipped; legacy/Docs fails on its dangling link.
  EXPECT_EQ(o.zipped, 2u);
  ASSERT_EQ(o.zip_failures.size(), 1u);
  EXPECT_EQ(o.zip_failures[0].folder, "legacy/Docs");
  // The mismatch error shows the listed digest and the digest of the bytes that were received.
  EXPECT_EQ(o.files[1].error, "Hash mismatch: expected " + std::string(64, '0') + ", got " + d4_);
  EXPECT_EQ(o.files[1].downloaded_hash, d4_);
  // Each failing part is requested twice, so a failed download is attempted a second time.
  EXPECT_EQ(server_->requests("/files/p4_2024.zip.gpg"), 2);
  EXPECT_EQ(server_->requests("/files/p3_2024.zip.gpg"), 2);
  expect_finished_tree();
  // The failed folder gets no archive, and the extracted bundle's folder is not zipped.
  const auto zips = prodtest::tree(dest_.path());
  EXPECT_FALSE(zips.count("legacy/Docs.zip"));
  EXPECT_FALSE(zips.count("acme_production_2024/export.zip"));

  // The bundle and the decrypted archives are kept in the fixed folders.
  EXPECT_EQ(read_file(dest_ / kDownloadedFolder / "acme_production_2024.zip.gpg"),
            read_file(made_ / "acme_production_2024.zip.gpg"));
  // The decrypted bundle is kept in the decrypted folder, byte for byte the zip that was
  // encrypted.
  EXPECT_EQ(read_file(dest_ / kDecryptedFolder / "acme_production_2024.zip"), read_file(made_ / "bundle.zip"));
  // p1's decrypted archive is kept in the decrypted folder under this name and equals the plain
  // archive that make_part wrote.
  EXPECT_EQ(read_file(dest_ / kDecryptedFolder / "p1_2024.zip.zip"), read_file(made_ / "p1_2024.zip.gpg.plain.zip"));
  // p2's downloaded ciphertext is kept in the downloaded folder.
  EXPECT_EQ(read_file(dest_ / kDownloadedFolder / "p2_2024.zip.gpg"), read_file(made_ / "p2_2024.zip.gpg"));

  // No status line may contain the passphrase.
  const std::vector<std::string> lines = status_.lines();
  for (const std::string& line : lines) EXPECT_EQ(line.find(prodtest::kPassphrase), std::string::npos) << line;
  // The first six lines are the three bundle stages, each with its "Done:" line.
  const std::vector<std::string> head(lines.begin(), lines.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"Downloading bundle...", "Done: Bundle downloaded...",
                                            "Decrypting bundle...", "Done: Bundle Decrypted...",
                                            "Extracting archive...", "Done: Bundle Extracted..."}));
  // Three folders are queued for zipping, legacy/Docs among them, although only two archives are
  // made.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Finalizing: Zipping 3 account folder(s)..."), lines.end());

  // The report must not contain the passphrase either, and must match the golden file after
  // substitution.
  const std::string report = fixed_report(o);
  EXPECT_EQ(report.find(prodtest::kPassphrase), std::string::npos);
  prodtest::expect_golden("production_report_e2e.txt", report);

  // A second run over the same destination: the bundle is not decrypted
  // again, and nothing merged or zipped before changes.
  std::map<std::string, stdfs::file_time_type> times;
  // Modification times of merged files and archives, so that the second run can be shown not to
  // rewrite them.
  for (const auto& [name, content] : merged_files()) {
    if (!name.ends_with('/')) times[name] = stdfs::last_write_time(dest_ / name);
  }
  const auto before = merged_files();
  const auto whole_before = prodtest::tree(dest_.path());
  // A fresh CopyControl for the second run.
  auto second = run(std::make_shared<CopyControl>());
  ASSERT_TRUE(second.has_value()) << engine_error_text(second.error());
  const auto after = merged_files();
  // Every entry merged before still exists with the same content and, for files, the same
  // modification time.
  for (const auto& [name, content] : before) {
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_EQ(after.at(name), content) << name;
    if (!name.ends_with('/')) {
      EXPECT_EQ(stdfs::last_write_time(dest_ / name), times[name]) << name;
    }
  }
  // The same two parts verify and fail; nothing is renamed, and no folder is merged, so no
  // existing archive is made again.
  EXPECT_EQ(second->verified, 2u);
  EXPECT_EQ(second->failed, 2u);
  EXPECT_EQ(second->renamed_count, 0u);
  EXPECT_EQ(second->zipped, 0u);
  // Nothing changes, and nothing is added but the second copies of the
  // encrypted and decrypted files, which tidying leaves where they are
  // because the fixed folders hold those names already.
  std::vector<std::string> added;
  // Names that exist only after the second run.
  for (const auto& [name, content] : prodtest::tree(dest_.path())) {
    if (!whole_before.count(name)) added.push_back(name);
  }
  // Only the re-downloaded and re-decrypted parts appear at the top; their names already exist in
  // the fixed folders, so they stay where they are.
  EXPECT_EQ(added, (std::vector<std::string>{"p1_2024.zip", "p1_2024.zip.gpg", "p2_2024.zip", "p2_2024.zip.gpg"}));
  // Everything from before is still present with unchanged content.
  const auto whole_after = prodtest::tree(dest_.path());
  for (const auto& [name, content] : whole_before) {
    ASSERT_TRUE(whole_after.count(name)) << name;
    EXPECT_EQ(whole_after.at(name), content) << name;
  }
  // Only the second run's own status lines are searched: they follow the first run's lines.
  const std::vector<std::string> again = status_.lines();
  EXPECT_NE(std::find(again.begin() + static_cast<std::ptrdiff_t>(lines.size()), again.end(),
                      "Done: Bundle already extracted, resuming..."),
            again.end());
  // The second run reuses the extracted bundle and never decrypts it again.
  EXPECT_EQ(std::find(again.begin() + static_cast<std::ptrdiff_t>(lines.size()), again.end(),
                      "Decrypting bundle..."),
            again.end());
  // The fresh bundle download was deleted: the fixed folder holds it.
  EXPECT_FALSE(stdfs::exists(dest_ / "acme_production_2024.zip.gpg"));
}

// The first part is merged and the others are held when the run is
// stopped; the zip phase then archives the partly merged account folder,
// and the rerun, which merges more into it, archives it again.
TEST_F(ProductionRunTest, AStopMidRunAndARerunFinishTheJob) {
  // Both later parts are held after 16 bytes; substr(7) strips "/files/" to leave the file name
  // made earlier.
  for (const char* part : {"/files/p2_2024.zip.gpg", "/files/p4_2024.zip.gpg"}) {
    testing::HttpRoute held = file_route(made_ / (std::string(part).substr(7)));
    held.hold_after = 16;
    server_->route(part, held);
  }
  // The promise is fulfilled once p1 is done; call_once guards against a repeated "Done" line
  // setting it twice.
  std::promise<void> first_done;
  std::once_flag once;
  status_.on_line([&first_done, &once](std::string_view line) {
    if (line == "Done: p1_2024.zip.gpg") std::call_once(once, [&first_done] { first_done.set_value(); });
  });
  // The Result is given an error first; the runner thread overwrites it with the run's result.
  Result<ProductionOutcome> stopped = EngineError::aborted();
  std::thread runner([&] { stopped = run(control_); });
  // Waits until both held downloads are in progress and p1 is merged, so the stop arrives in the
  // file phase.
  const bool held = server_->wait_held(2, std::chrono::seconds(60)) &&
                    first_done.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Stop first, then release, so the held downloads resume only to see the stop.
  control_->stop();
  server_->release();
  runner.join();
  // Asserted only after join, so a timeout never leaves a joinable thread behind.
  ASSERT_TRUE(held);
  ASSERT_TRUE(stopped.has_value()) << engine_error_text(stopped.error());
  // Three of four fail: the two held parts are aborted, and p3 fails too.
  EXPECT_EQ(stopped->total, 4u);
  EXPECT_EQ(stopped->failed, 3u);
  for (const auto& f : stopped->files) {
    if (f.file_name == "p2_2024.zip.gpg" || f.file_name == "p4_2024.zip.gpg") {
      EXPECT_EQ(f.error, "Operation aborted") << f.file_name;
    }
  }
  // The zip phase ran after the stop.
  EXPECT_EQ(stopped->zipped, 1u);
  // The zip phase ignores the stop: acct1/Photos is zipped with p1's files only, and legacy/Docs
  // still fails. acct2 does not exist yet.
  EXPECT_EQ(stopped->zip_failures.size(), 1u);
  EXPECT_EQ(ziptest::read_all_entries(dest_ / "acct1/Photos.zip"),
            (std::map<std::string, std::string>{
                {"a.jpg", "photo A"}, {"same.txt", "same bytes"}, {"sub/", "<folder>"}, {"sub/deep.txt", "deep"}}));
  // No partly downloaded file is left under a final name.
  for (const char* part : {"p2_2024.zip.gpg", "p4_2024.zip.gpg"}) {
    // The cut-short downloads must not stand under their final names in the destination.
    EXPECT_FALSE(stdfs::exists(dest_ / part)) << part;
  }

  // The rerun uses a fresh control, since control_ stays stopped.
  auto rerun = run(std::make_shared<CopyControl>());
  ASSERT_TRUE(rerun.has_value()) << engine_error_text(rerun.error());
  // p1 and p2 verify and extract again. p2's a.jpg meets p1's and is renamed once more, counted in
  // this run.
  EXPECT_EQ(rerun->verified, 2u);
  EXPECT_EQ(rerun->unzipped, 2u);
  EXPECT_EQ(rerun->failed, 2u);
  EXPECT_EQ(rerun->renamed_count, 1u);
  expect_finished_tree();
  // acct1/Photos is zipped again although its archive exists, because this run merged into it;
  // acct2/Mail is new.
  EXPECT_EQ(rerun->zipped, 2u);
  // The re-made archive now holds p2's renamed photo as well.
  EXPECT_EQ(ziptest::read_all_entries(dest_ / "acct1/Photos.zip"),
            (std::map<std::string, std::string>{{"a (1).jpg", "photo A, another take"},
                                                {"a.jpg", "photo A"},
                                                {"same.txt", "same bytes"},
                                                {"sub/", "<folder>"},
                                                {"sub/deep.txt", "deep"}}));
  EXPECT_EQ(ziptest::read_all_entries(dest_ / "acct2/Mail.zip"),
            (std::map<std::string, std::string>{{"m.eml", "mail"}}));
}

// Each error raised before the file phase, in turn, on the same fixture.
TEST_F(ProductionRunTest, ErrorsBeforeTheFilePhase) {
  // A stop while the bundle downloads is a download error.
  testing::HttpRoute held = file_route(made_ / "acme_production_2024.zip.gpg");
  // The bundle download is held after 16 bytes so that the stop lands inside it.
  held.hold_after = 16;
  server_->route("/bundle/acme_production_2024.zip.gpg", held);
  Result<ProductionOutcome> r = EngineError::aborted();
  std::thread runner([&] { r = run(control_); });
  // The stop is sent only once the bundle request is held.
  ASSERT_TRUE(server_->wait_held(1, std::chrono::seconds(60)));
  control_->stop();
  server_->release();
  runner.join();
  ASSERT_FALSE(r.has_value());
  // A stop during the bundle download reports Download "Operation aborted", not Aborted.
  EXPECT_EQ(r.error(), EngineError::download("Operation aborted"));

  // A wrong passphrase: the passphrase is not in the error.
  auto wrong = run_icloud_production(services(), bundle_url(), Passphrase("not it"), dest_.path(),
                                     ThreadSpeed::Full, std::make_shared<CopyControl>(), status_.fn(), progress_,
                                     dest_.path());
  // A wrong passphrase fails the bundle's decryption, and the error text does not echo the
  // passphrase.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), EngineError::Kind::Decrypt);
  EXPECT_EQ(engine_error_text(wrong.error()).find("not it"), std::string::npos);

  // A bundle without the account CSV.
  make_zip(made_ / "empty.zip", {{"export/readme.txt", "nothing"}});
  // A bundle holding only a readme has no account CSV.
  encrypt(made_ / "empty.zip", made_ / "empty_production_1.zip.gpg");
  server_->route("/bundle/empty_production_1.zip.gpg", file_route(made_ / "empty_production_1.zip.gpg"));
  auto none = run_icloud_production(services(), server_->url("/bundle/empty_production_1.zip.gpg"),
                                    Passphrase(prodtest::kPassphrase), dest_.path(), ThreadSpeed::Full,
                                    std::make_shared<CopyControl>(), status_.fn(), progress_, dest_.path());
  ASSERT_FALSE(none.has_value());
  // The run fails with the fixed ReadFile error.
  EXPECT_EQ(none.error(), no_account_csv_error());

  // Not enough space for 3.5 times the listed sizes (1,636 bytes).
  testing::FaultInjectingFileSystem small(fs_);
  // The known sizes add to 1636 bytes, which need ⌊7 × 1636 / 2⌋ = 5726; one byte less is
  // available.
  small.set_free_space(5725);
  auto full = run_icloud_production(ProductionServices{small, *client_, terminal_}, bundle_url(),
                                    Passphrase(prodtest::kPassphrase), dest_.path(), ThreadSpeed::Full,
                                    std::make_shared<CopyControl>(), status_.fn(), progress_, dest_.path());
  ASSERT_FALSE(full.has_value());
  // The error names the destination, as the folder checked, with need and availability.
  EXPECT_EQ(full.error(), EngineError::insufficient_space(dest_.path().string(), 5726, 5725));

  // A destination that cannot be made, and a list of temporaries that is
  // not this program's, each named with what stands there.
  testing::TempDir elsewhere;
  // A link to nothing where the destination should be cannot be made a folder: EEXIST.
  const stdfs::path dangling = elsewhere / "dangling";
  stdfs::create_symlink(elsewhere / "nowhere", dangling);
  // A destination whose manifest name is taken by a folder.
  const stdfs::path listless = elsewhere / "listless";
  const stdfs::path manifest = listless / std::string(kTemporaryManifestName);
  stdfs::create_directories(manifest);
  // Each destination is paired with the exact error text expected.
  const std::pair<stdfs::path, EngineError> refusals[] = {
      {dangling, EngineError::create_directory(path_display(dangling) + ": " + OsError{EEXIST}.text())},
      {listless, EngineError::read_file(path_display(manifest) + " is not a list of this program's temporaries (" +
                                        OsError{EISDIR}.text() + "): move or rename it, then run the production "
                                        "again")},
  };
  // Each destination also serves as the work folder; each error is compared by its display text.
  for (const auto& [dest, error] : refusals) {
    auto refused = run_icloud_production(services(), bundle_url(), Passphrase(prodtest::kPassphrase), dest,
                                         ThreadSpeed::Full, std::make_shared<CopyControl>(), status_.fn(),
                                         progress_, dest);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(engine_error_text(refused.error()), engine_error_text(error));
  }
}

// What kills during a download, a decryption, an extraction, a merge and a
// zip leave behind: the rerun removes what the killed run recorded before
// it starts, never takes it for content, and ends as a run that was never
// killed. A file of the user's named like a temporary stays.
TEST_F(ProductionRunTest, ARerunRemovesTheTemporariesAKillLeft) {
  // A finished run on dest_ is the reference; a second destination is then built as a kill leaves
  // one and must end the same after a rerun.
  part2_after_part1();
  ASSERT_TRUE(run(control_).has_value());
  // The whole tree of the finished destination, compared with the rerun's tree later.
  const auto finished = prodtest::tree(dest_.path());
  // The archives' entries, keyed "{archive}:{entry}", since the archives are compared by entries,
  // not bytes.
  std::map<std::string, std::string> finished_zips;
  for (const char* zip : {"acct1/Photos.zip", "acct2/Mail.zip"}) {
    for (const auto& [name, content] : ziptest::read_all_entries(dest_ / zip)) {
      finished_zips[std::string(zip) + ":" + name] = content;
    }
  }

  // A second destination, left as a kill in the file phase leaves one: the
  // bundle done and tidied, the first part killed while merging, others
  // killed while downloading, decrypting and extracting, and an archive of
  // an earlier run's zip phase cut short.
  testing::TempDir killed(root_.path());
  // The killed destination repeats the legacy folder and its dangling link.
  stdfs::create_directories(killed / "legacy/Docs");
  stdfs::create_symlink(root_ / "nowhere", killed / "legacy/Docs/dangling");
  // The bundle has been downloaded, decrypted, extracted and tidied into the fixed folders.
  stdfs::copy(dest_ / "acme_production_2024", killed / "acme_production_2024", stdfs::copy_options::recursive);
  stdfs::create_directories(killed / kDownloadedFolder);
  stdfs::create_directories(killed / kDecryptedFolder);
  stdfs::copy_file(dest_ / kDownloadedFolder / "acme_production_2024.zip.gpg",
                   killed / kDownloadedFolder / "acme_production_2024.zip.gpg");
  stdfs::copy_file(dest_ / kDecryptedFolder / "acme_production_2024.zip",
                   killed / kDecryptedFolder / "acme_production_2024.zip");
  // p1's ciphertext and plain archive lie at the top, as after a download and decryption.
  stdfs::copy_file(made_ / "p1_2024.zip.gpg", killed / "p1_2024.zip.gpg");
  stdfs::copy_file(made_ / "p1_2024.zip.gpg.plain.zip", killed / "p1_2024.zip");
  // p1's extraction lacks a.jpg, which has already been merged into acct1/Photos, so the kill fell
  // mid-merge.
  stdfs::create_directories(killed / "p1_2024.zip_unzipped/acct1/Photos/sub");
  write_file(killed / "p1_2024.zip_unzipped/acct1/Photos/same.txt", "same bytes");
  write_file(killed / "p1_2024.zip_unzipped/acct1/Photos/sub/deep.txt", "deep");
  stdfs::create_directories(killed / "acct1/Photos");
  write_file(killed / "acct1/Photos/a.jpg", "photo A");
  // Temporaries in the manifest, one per phase a kill can cut; the last is listed but never
  // created, so its removal meets nothing.
  const std::vector<stdfs::path> recorded = {
      killed / "acct1/Photos/same.txt.partial-0123abcd",          // a merge cut short
      killed / "p2_2024.zip_unzipped.partial-89abcdef",           // an extraction
      killed / "acct1/Photos.zip.partial-aaaabbbb",               // a zip
      killed / "p2_2024.zip.partial-01234567",                    // a decryption
      killed / "p4_2024.zip.gpg.partial-76543210",                // a download
      killed / "p1_2024.zip_unzipped/acct1/x.jpg.partial-0badf00d"  // recorded, never created
  };
  {
    // The killed run's manifest, left as a kill leaves it: here its
    // removals fail at the end instead.
    testing::FaultInjectingFileSystem stuck(fs_);
    // The killed run's manifest is recorded through a wrapper whose removals fail, so closing it
    // cannot remove anything.
    TemporaryManifest manifest(stuck, killed.path());
    ASSERT_TRUE(manifest.record(recorded).has_value());
    // Half-made contents are written for the first five entries, as the interrupted work would
    // have left them.
    write_file(recorded[0], "");
    stdfs::create_directories(recorded[1] / "acct9/Half");
    write_file(recorded[1] / "acct9/Half/h.txt", "half");
    write_file(recorded[2], "PK half an archive");
    write_file(recorded[3], "half decrypted");
    write_file(recorded[4], "half downloaded");
    // Making removals fail just before the manifest closes imitates a kill that leaves manifest
    // and temporaries in place.
    stuck.fail(testing::FaultInjectingFileSystem::Op::RemoveFile, EIO, 0);
    stuck.fail(testing::FaultInjectingFileSystem::Op::RemoveDir, EIO, 0);
  }
  // The manifest survived its owner's end.
  ASSERT_TRUE(stdfs::exists(killed / std::string(kTemporaryManifestName)));
  // A user's file with a temporary-looking name but not in the manifest; it must survive.
  write_file(killed / "notes.partial-0123abcd", "the user's own");
  // The rerun, with the killed destination also as the work folder.
  auto rerun = run_icloud_production(services(), bundle_url(), Passphrase(prodtest::kPassphrase), killed.path(),
                                     ThreadSpeed::Full, std::make_shared<CopyControl>(), status_.fn(), progress_,
                                     killed.path());
  ASSERT_TRUE(rerun.has_value()) << engine_error_text(rerun.error());

  // The user's file stays untouched and is set aside before the remaining names are checked.
  auto after = prodtest::tree(killed.path());
  ASSERT_TRUE(after.count("notes.partial-0123abcd"));
  EXPECT_EQ(after.at("notes.partial-0123abcd"), "the user's own");
  after.erase("notes.partial-0123abcd");
  // No other temporary is left and the manifest is gone.
  for (const auto& [name, content] : after) {
    EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
  }
  EXPECT_FALSE(after.count(std::string(kTemporaryManifestName)));
  // Every entry of the finished tree is present with equal content, except the account archives,
  // which are compared by entries.
  for (const auto& [name, content] : finished) {
    if (name.ends_with(".zip") && name.starts_with("acct")) continue;  // compared by their entries
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_EQ(after.at(name), content) << name;
  }
  // Equal size means nothing extra, such as a half-extracted account, was taken for content.
  EXPECT_EQ(after.size(), finished.size());
  std::map<std::string, std::string> rerun_zips;
  for (const char* zip : {"acct1/Photos.zip", "acct2/Mail.zip"}) {
    for (const auto& [name, content] : ziptest::read_all_entries(killed / zip)) {
      rerun_zips[std::string(zip) + ":" + name] = content;
    }
  }
  // The archives hold exactly the finished run's entries; both are made again because the rerun
  // merged into both folders.
  EXPECT_EQ(rerun_zips, finished_zips);
  EXPECT_EQ(rerun->zipped, 2u);
}

// A second run on the same destination while the first still runs (holds
// its manifest) removes none of the first one's temporaries; once the first
// has ended without removing them (a kill), the next run removes them.
TEST(TemporaryManifestTest, ALiveRunsTemporariesAreLeftAlone) {
  // A manifest still held by a live run protects its temporaries from a second run; once it ends
  // without removing them, the next run does.
  testing::TempDir d;
  platform::FileSystem& fs = platform::posix_file_system();
  const stdfs::path temporary = d / "a.zip.partial-0123abcd";
  testing::FaultInjectingFileSystem stuck(fs);
  // The first run's manifest uses the failing-capable wrapper so that its end can later be made to
  // leave everything.
  auto first = std::make_unique<TemporaryManifest>(stuck, d.path());
  // A one-element span records a single temporary.
  ASSERT_TRUE(first->record(std::span(&temporary, 1)).has_value());
  write_file(temporary, "under way");
  {
    // Opening a second manifest on the same destination leaves the first run's temporary alone.
    TemporaryManifest second(fs, d.path());
    EXPECT_EQ(read_file(temporary), "under way");
    const stdfs::path own = d / "b.zip.partial-89abcdef";
    // The second one cannot record while the first holds the destination.
    EXPECT_FALSE(second.record(std::span(&own, 1)).has_value()) << "two runs at once on one destination";
  }
  EXPECT_EQ(read_file(temporary), "under way");
  // With removals failing, resetting the first manifest leaves its temporary and its manifest
  // file, as a kill would.
  stuck.fail(testing::FaultInjectingFileSystem::Op::RemoveFile, EIO, 0);
  first.reset();  // as a kill would leave it
  EXPECT_TRUE(stdfs::exists(temporary));
  // A manifest opened now takes over the leftover list, removing the temporary and then the
  // manifest file.
  TemporaryManifest next(fs, d.path());
  EXPECT_FALSE(stdfs::exists(temporary));
  EXPECT_FALSE(stdfs::exists(d / std::string(kTemporaryManifestName)));
}

// Manifests that others could have left in a destination: whatever they
// list, nothing outside the run's own folders is removed, and none of them
// holds the run up.
TEST(TemporaryManifestTest, HostileManifestsTouchNothingOutsideTheRun) {
  // Each case plants a manifest in the destination and temporary-looking files in a sibling
  // folder; none of them may be touched, and the malformed kinds must refuse the run.
  platform::FileSystem& fs = platform::posix_file_system();
  using Make = std::function<void(const stdfs::path& dest, const stdfs::path& victim)>;
  // Builds a manifest maker: a header line, then each entry ending in a NUL.
  const auto listing = [](std::string_view header, std::vector<std::string> entries) {
    return [header = std::string(header), entries](const stdfs::path& dest, const stdfs::path&) {
      std::string text = header;
      for (const std::string& e : entries) text += e + '\0';
      write_file(dest / std::string(kTemporaryManifestName), text);
    };
  };
  // The two header forms the manifest reader accepts.
  const std::string v1 = "vesk production temporaries 1\n";
  const std::string v2 = "vesk production temporaries 2\n";
  // A case name, a factory that takes the victim folder and returns the maker, and whether a
  // refusal is expected.
  struct Case {
    std::string name;
    std::function<Make(const stdfs::path& victim)> make;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"absolute paths outside",
       [&](const stdfs::path& victim) {
         // Absolute paths straight into the victim folder, under the first header.
         return listing(v1, {(victim / "ev.partial-0123abcd").native(), (victim / "evdir.partial-89abcdef").native()});
       },
       false},
      {"absolute through ..",
       [&](const stdfs::path& victim) {
         // An absolute path that leaves the destination through "..".
         return Make([&, victim](const stdfs::path& dest, const stdfs::path& v) {
           listing(v1, {(dest / ".." / victim.filename() / "ev.partial-0123abcd").native()})(dest, v);
         });
       },
       false},
      {"relative through ..",
       [&](const stdfs::path& victim) {
         // Second-form entries; "0/" entries are relative to the destination, as the takeover
         // test's list shows. These climb out through "..", or add the victim's absolute path
         // after the prefix.
         return listing(v2, {"0/../" + victim.filename().native() + "/evdir.partial-89abcdef",
                             "1/ev.partial-0123abcd", "0/" + victim.native() + "/ev.partial-0123abcd"});
       },
       false},
      {"through a link in the destination",
       [&](const stdfs::path&) {
         return Make([&](const stdfs::path& dest, const stdfs::path& v) {
           // The link sits inside the destination, so the entries are lexically below it but lead
           // into the victim.
           stdfs::create_directory_symlink(v, dest / "lnk");
           listing(v2, {"0/lnk/ev.partial-0123abcd", "0/lnk/evdir.partial-89abcdef"})(dest, v);
         });
       },
       false},
      {"a FIFO",
       [](const stdfs::path&) {
         return Make([](const stdfs::path& dest, const stdfs::path&) {
           // A FIFO in place of the manifest file.
           ASSERT_EQ(::mkfifo((dest / std::string(kTemporaryManifestName)).c_str(), 0600), 0);
         });
       },
       true},
      {"a link to a manifest elsewhere",
       [&](const stdfs::path&) {
         return Make([&](const stdfs::path& dest, const stdfs::path& v) {
           // The real manifest sits in the victim folder and the destination's manifest name is a
           // link to it.
           listing(v2, {"0/ev.partial-0123abcd"})(v, v);
           stdfs::create_symlink(v / std::string(kTemporaryManifestName), dest / std::string(kTemporaryManifestName));
         });
       },
       true},
      {"a folder",
       [](const stdfs::path&) {
         return Make([](const stdfs::path& dest, const stdfs::path&) {
           // A folder in place of the manifest file.
           stdfs::create_directory(dest / std::string(kTemporaryManifestName));
         });
       },
       true},
      {"larger than any run writes",
       [&](const stdfs::path& victim) {
         return Make([&, victim](const stdfs::path& dest, const stdfs::path& v) {
           listing(v1, {(victim / "ev.partial-0123abcd").native()})(dest, v);
           // A well-formed list padded one byte beyond kMaxManifestBytes.
           stdfs::resize_file(dest / std::string(kTemporaryManifestName), kMaxManifestBytes + 1);
         });
       },
       true},
  };
  // Fresh folders for each case: a victim holding a file and a folder tree with temporary names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    const stdfs::path dest = root / "dest";
    const stdfs::path victim = root / "victim";
    stdfs::create_directories(dest);
    stdfs::create_directories(victim / "evdir.partial-89abcdef/sub");
    write_file(victim / "ev.partial-0123abcd", "evidence");
    write_file(victim / "evdir.partial-89abcdef/sub/e.txt", "evidence");
    // The factory gets the victim; the maker then builds the case's manifest in the destination.
    c.make(victim)(dest, victim);
    const auto before = prodtest::tree(victim);
    {
      // Opening the manifest is where leftovers are removed; the victim's tree is compared once it
      // is closed.
      TemporaryManifest manifest(fs, dest);
      const auto refusal = manifest.refusal();
      EXPECT_EQ(refusal.has_value(), c.refused);
      if (refusal) {
        // Each refusal names the manifest, and a refused manifest records nothing.
        EXPECT_NE(refusal->find(kTemporaryManifestName), std::string::npos) << *refusal;
        const stdfs::path own = dest / "a.zip.partial-01234567";
        EXPECT_FALSE(manifest.record(std::span(&own, 1)).has_value());
      }
    }
    // Whatever the case, the victim folder is unchanged.
    EXPECT_EQ(prodtest::tree(victim), before);
  }
}

// What the run listed itself, below its destination and its work folder,
// goes; a manifest of the first version's absolute form still works inside
// the destination; a live run's manifest is refused, by name.
TEST(TemporaryManifestTest, OwnEntriesGoAndALiveRunIsNamed) {
  // Covers a manifest spanning destination and work folder, the refusal of a live run by name, and
  // reading a first-form manifest.
  platform::FileSystem& fs = platform::posix_file_system();
  testing::TempDir root;
  const stdfs::path dest = root / "dest";
  const stdfs::path work = root / "work";
  stdfs::create_directories(dest / "acct");
  stdfs::create_directories(work);
  // One temporary below the destination, one below the work folder.
  const std::vector<stdfs::path> temporaries = {dest / "acct/a.jpg.partial-0123abcd",
                                                work / "b.zip_unzipped.partial-89abcdef"};
  {
    testing::FaultInjectingFileSystem stuck(fs);
    auto first = std::make_unique<TemporaryManifest>(stuck, dest, work);
    // Both folders are the run's, so both entries record.
    ASSERT_TRUE(first->record(temporaries).has_value());
    const stdfs::path outside = root / "c.partial-01234567";
    // A path outside both folders is refused.
    EXPECT_FALSE(first->record(std::span(&outside, 1)).has_value()) << "outside the run's folders";
    write_file(temporaries[0], "half");
    stdfs::create_directories(temporaries[1] / "x");
    {
      // While the first run holds the list, a second is refused with a message naming the running
      // production, and removes nothing.
      TemporaryManifest second(fs, dest, work);
      ASSERT_TRUE(second.refusal().has_value());
      EXPECT_NE(second.refusal()->find("another production is running"), std::string::npos);
      EXPECT_TRUE(stdfs::exists(temporaries[0]));
    }
    // Failing removals plus reset leave both temporaries as a kill would.
    stuck.fail(testing::FaultInjectingFileSystem::Op::RemoveFile, EIO, 0);
    first.reset();  // as a kill would leave it
  }
  // The extraction folder with its content is still there for the takeover.
  ASSERT_TRUE(stdfs::exists(temporaries[1] / "x"));
  {
    // A new manifest over both folders takes over cleanly and removes the whole list, folders
    // included.
    TemporaryManifest next(fs, dest, work);
    EXPECT_FALSE(next.refusal().has_value());
  }
  EXPECT_FALSE(stdfs::exists(temporaries[0]));
  EXPECT_FALSE(stdfs::exists(temporaries[1]));
  EXPECT_FALSE(stdfs::exists(dest / std::string(kTemporaryManifestName)));

  // A first-form list with an absolute path inside the destination is still honoured.
  write_file(temporaries[0], "half");
  write_file(dest / std::string(kTemporaryManifestName),
             "vesk production temporaries 1\n" + temporaries[0].native() + '\0');
  { TemporaryManifest old(fs, dest, work); }
  EXPECT_FALSE(stdfs::exists(temporaries[0]));
}

// A listed temporary that cannot be removed keeps its manifest, and every
// later run is refused until the manifest is moved: the refusal names what
// stayed and says so, as every refusal of a manifest does. A removal never
// crosses onto another drive mounted in a listed folder, nor into a folder
// bound there: that mount keeps all it holds and is named.
TEST(TemporaryManifestTest, WhatCouldNotBeRemovedIsNamedWithTheWayOut) {
  // An unremovable listed temporary keeps its manifest and makes every later run refuse with a
  // message naming what stayed; other mounts inside a listed folder are left whole.
  platform::FileSystem& fs = platform::posix_file_system();
  enum class Mount { None, Drive, Bind };
  struct Case {
    const char* name;
    // With Mount::None the removals themselves fail with EIO.
    Mount mount;  // none: the removal fails on an I/O error
  };
  // The cases: a removal that fails, another drive mounted in the listed folder, and a same-drive
  // folder bound there.
  for (const Case c : {Case{"an I/O error", Mount::None}, Case{"another drive mounted in it", Mount::Drive},
                       Case{"a folder of the same drive bound in it", Mount::Bind}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    const stdfs::path dest = root / "dest";
    // The listed temporary is a folder; the mount point lies two levels below it.
    const stdfs::path listed = dest / "p.zip_unzipped.partial-0123abcd";
    const stdfs::path mount_at = listed / "acct/drive";
    stdfs::create_directories(mount_at);
    {
      testing::FaultInjectingFileSystem stuck(fs);
      // A killed run's manifest: its own removals fail, so the list outlives it.
      TemporaryManifest killed(stuck, dest);
      ASSERT_TRUE(killed.record(std::span(&listed, 1)).has_value());
      stuck.fail(testing::FaultInjectingFileSystem::Op::RemoveFile, EIO, 0);
    }
    std::optional<testing::SmallTmpfs> drive;
    std::optional<testing::BindMount> bound;
    if (c.mount == Mount::Drive) {
      // A 1 MiB tmpfs over the mount point; the case is skipped, with its reason, when the mount
      // cannot be made.
      drive.emplace(1 << 20, mount_at);
      if (!drive->mounted()) GTEST_SKIP() << drive->why_not();
    } else if (c.mount == Mount::Bind) {
      stdfs::create_directories(root / "elsewhere");
      // Binds a folder of the same drive onto the mount point, skipping likewise.
      bound.emplace(root / "elsewhere", mount_at);
      if (!bound->mounted()) GTEST_SKIP() << bound->why_not();
    }
    // Evidence inside the mount must survive; half.txt is the run's own and may go.
    if (c.mount != Mount::None) write_file(mount_at / "evidence.txt", "evidence");
    write_file(listed / "acct/half.txt", "the run's own");
    testing::FaultInjectingFileSystem failing(fs);
    if (c.mount == Mount::None) failing.fail(testing::FaultInjectingFileSystem::Op::RemoveFile, EIO, 0);
    // Two successive runs are refused alike, showing the manifest is kept after a refusal.
    for (int run = 0; run < 2; ++run) {
      TemporaryManifest next(failing, dest);
      ASSERT_TRUE(next.refusal().has_value());
      const std::string refusal = *next.refusal();
      // A mount case names the mount point; the I/O case names the listed folder itself.
      const stdfs::path named = c.mount != Mount::None ? mount_at : listed;
      EXPECT_NE(refusal.find(named.native()), std::string::npos) << refusal;
      // The reason that follows the named path, for each case; ": Input/output error" is EIO's
      // text.
      const char* why = c.mount == Mount::Drive  ? " is on another drive and was left alone with all it holds"
                        : c.mount == Mount::Bind ? " has another folder mounted on it and was left alone with all it holds"
                                                 : ": Input/output error";
      EXPECT_NE(refusal.find(named.native() + why), std::string::npos) << refusal;
      EXPECT_NE(refusal.find(kTemporaryManifestName), std::string::npos) << refusal;
      // Every refusal ends with the way out, after naming the manifest.
      EXPECT_TRUE(refusal.ends_with(": move or rename it, then run the production again")) << refusal;
    }
    EXPECT_TRUE(stdfs::exists(dest / std::string(kTemporaryManifestName)));
    if (c.mount != Mount::None) {
      // The mount's content is intact while the run's own file beside it is gone.
      EXPECT_EQ(read_file(mount_at / "evidence.txt"), "evidence");
      EXPECT_FALSE(stdfs::exists(listed / "acct/half.txt"));
      // The pipeline's own removal of a tree stays on its drive as well.
      EXPECT_FALSE(remove_tree(fs, listed).has_value());
      EXPECT_EQ(read_file(mount_at / "evidence.txt"), "evidence");
    }
  }
}

// A run's own removals at its end go from the folders it held since it
// began, or since its first temporary where the destination was made
// later: a destination replaced meanwhile by a link to another folder
// holding files of the same names leads them nowhere else.
TEST(TemporaryManifestTest, TheRunsOwnRemovalsGoFromTheFoldersItHeld) {
  // The run's own removals at its end use the folder it held; a link put in the destination's
  // place must not redirect them.
  platform::FileSystem& fs = platform::posix_file_system();
  for (const bool made_by_the_run : {false, true}) {
    SCOPED_TRACE(made_by_the_run ? "destination made during the run" : "destination there before");
    testing::TempDir root;
    const stdfs::path dest = root / "dest";
    const stdfs::path moved = root / "dest.moved";
    const stdfs::path victim = root / "victim";
    const std::string manifest(kTemporaryManifestName);
    const stdfs::path temp = dest / "p.zip.partial-0123abcd";
    // In one pass the destination exists before the manifest opens; in the other the run makes it
    // after.
    if (!made_by_the_run) stdfs::create_directories(dest);
    {
      TemporaryManifest run(fs, dest);
      ASSERT_FALSE(run.refusal().has_value());
      // Made after the manifest opened, so the folder is first held at the run's first temporary.
      if (made_by_the_run) stdfs::create_directories(dest);
      ASSERT_TRUE(run.record(std::span(&temp, 1)).has_value());
      write_file(temp, "half");
      // The real destination moves away and a link to a folder with the same names takes its
      // place.
      stdfs::rename(dest, moved);
      stdfs::create_directories(victim);
      write_file(victim / temp.filename(), "evidence");
      write_file(victim / manifest, "evidence list");
      stdfs::create_directory_symlink(victim, dest);
    }
    // The files under the link are untouched, and the moved folder lost both the temporary and the
    // manifest: the removals went there.
    EXPECT_EQ(read_file(victim / temp.filename()), "evidence");
    EXPECT_EQ(read_file(victim / manifest), "evidence list");
    EXPECT_FALSE(stdfs::exists(moved / temp.filename()));
    EXPECT_FALSE(stdfs::exists(moved / manifest));
  }
}

// Swaps the destination for a link to another folder right after the first
// removal it is asked for, whichever way that removal comes: by path, or
// through a folder held open.
class SwappingFileSystem final : public testing::ForwardingFileSystem {
 public:
  // Forwards everything to `base`, intercepting only removals and folder opens.
  SwappingFileSystem(platform::FileSystem& base, stdfs::path dest, stdfs::path victim)
      : ForwardingFileSystem(base), dest_(std::move(dest)), victim_(std::move(victim)) {}

  // Removes first, then swaps, so every later removal meets the replaced destination.
  platform::OsResult<void> remove_beneath(const stdfs::path& root, const stdfs::path& relative,
                                          platform::RemoveScope scope) override {
    auto removed = base().remove_beneath(root, relative, scope);
    swap_once();
    return removed;
  }
  // Every folder opened is wrapped, so a removal through an open folder triggers the swap too.
  platform::OsResult<std::unique_ptr<platform::Folder>> open_folder(const stdfs::path& p) override {
    // An open failure is returned unchanged.
    VESK_ASSIGN_OR_RETURN(auto folder, base().open_folder(p));
    return std::unique_ptr<platform::Folder>(new SwappingFolder(std::move(folder), *this));
  }

 private:
  class SwappingFolder final : public testing::ForwardingFolder {
   public:
    SwappingFolder(std::unique_ptr<platform::Folder> base, SwappingFileSystem& fs)
        : ForwardingFolder(std::move(base)), fs_(fs) {}
    // Same pattern as the path form: forward the removal, then trigger the one swap.
    platform::OsResult<void> remove_beneath(const stdfs::path& relative, platform::RemoveScope scope) override {
      auto removed = ForwardingFolder::remove_beneath(relative, scope);
      fs_.swap_once();
      return removed;
    }

   private:
    SwappingFileSystem& fs_;
  };

  // exchange returns the old flag, so only the first call renames the destination to
  // "{dest}.moved" and links the victim in its place.
  void swap_once() {
    if (std::exchange(swapped_, true)) return;
    stdfs::rename(dest_, stdfs::path(dest_.native() + ".moved"));
    stdfs::create_directory_symlink(victim_, dest_);
  }

  stdfs::path dest_;
  stdfs::path victim_;
  bool swapped_ = false;
};

// The destination moved away and a link put in its place while an earlier
// run's list is being taken over: the rest of the list is removed from the
// folder the takeover opened, and nothing of the folder the link leads to.
TEST(TemporaryManifestTest, ATakeoverKeepsToTheFolderItOpened) {
  // Three leftovers are listed; the first removal triggers the swap, and the other two must go
  // from the folder the takeover opened.
  testing::TempDir root;
  const stdfs::path dest = root / "dest";
  const stdfs::path victim = root / "victim";
  const std::vector<std::string> names = {"a.partial-00000001", "b.partial-00000002", "c.partial-00000003"};
  stdfs::create_directories(dest);
  // The victim holds files and a folder under the last two names, so a redirected removal would
  // change it.
  stdfs::create_directories(victim / names[2] / "sub");
  write_file(victim / names[1], "evidence");
  write_file(victim / names[2] / "sub" / "e.txt", "evidence");
  // A second-form list whose "0/" entries lie in the destination.
  std::string text = "vesk production temporaries 2\n";
  for (const std::string& name : names) {
    write_file(dest / name, "cut short");
    text += "0/" + name + '\0';
  }
  write_file(dest / std::string(kTemporaryManifestName), text);
  const auto before = prodtest::tree(victim);
  SwappingFileSystem swapping(platform::posix_file_system(), dest, victim);
  { TemporaryManifest takeover(swapping, dest); }
  EXPECT_EQ(prodtest::tree(victim), before);
  // The moved folder is empty: all three leftovers and the manifest file went from it.
  EXPECT_EQ(prodtest::tree(root / "dest.moved"), decltype(before){});
}

// Production content and a user's files whose names look like the
// pipeline's temporaries are content like any other: merged, zipped and
// left in place.
class TemporaryLookingNamesTest : public ProductionTest {
 protected:
  // One part whose content names look like temporaries, and a CSV lying directly in the extracted
  // export folder.
  void SetUp() override {
    ProductionTest::SetUp();
    // A file and a folder with temporary-looking names, inside the account's sub-folder.
    d_ = make_part("p_2024.zip.gpg", {{"acct/Photos/keep.partial-0123abcd", "a photo"},
                                      {"acct/Photos/box.partial-89abcdef/m.eml", "a mail"}});
    const std::string csv = "GPG_Size,Notes,File_Link,GPG_SHA256,File_Name\r\n"
                            "100,p," + server_->url("/p/p_2024.zip.gpg") + "," + d_ + ",p_2024.zip.gpg\r\n";
    make_zip(made_ / "bundle.zip", {{"export/T-account-download-details.csv", csv}});
    encrypt(made_ / "bundle.zip", made_ / "t_production_1.zip.gpg");
    server_->route("/bundle/t_production_1.zip.gpg", file_route(made_ / "t_production_1.zip.gpg"));
    server_->route("/p/p_2024.zip.gpg", file_route(made_ / "p_2024.zip.gpg"));
  }
  // The part's digest.
  std::string d_;
};

// The user's temporary-looking files, at the top and inside the account folder, stay alongside the
// merged ones.
TEST_F(TemporaryLookingNamesTest, AreKeptMergedAndZipped) {
  write_file(dest_ / "mine.partial-deadbeef", "the user's own");
  stdfs::create_directories(dest_ / "acct/Photos");
  write_file(dest_ / "acct/Photos/old.partial-00000000", "the user's too");
  auto run = run_icloud_production(services(), server_->url("/bundle/t_production_1.zip.gpg"),
                                   Passphrase(prodtest::kPassphrase), dest_.path(), ThreadSpeed::Full,
                                   std::make_shared<CopyControl>(), status_.fn(), progress_, dest_.path());
  // The part succeeds, and the folder is zipped without failures.
  ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
  ASSERT_EQ(run->files.size(), 1u);
  EXPECT_EQ(run->files[0].error, std::nullopt);
  EXPECT_EQ(run->zipped, 1u);
  EXPECT_TRUE(run->zip_failures.empty());
  EXPECT_EQ(read_file(dest_ / "mine.partial-deadbeef"), "the user's own");
  // Merged content and the user's file keep their names in the folder.
  std::map<std::string, std::string> expected = {{"box.partial-89abcdef/", ""},
                                                 {"box.partial-89abcdef/m.eml", "a mail"},
                                                 {"keep.partial-0123abcd", "a photo"},
                                                 {"old.partial-00000000", "the user's too"}};
  std::map<std::string, std::string> folder;
  for (const auto& [name, content] : prodtest::tree(dest_ / "acct/Photos")) folder[name] = content;
  EXPECT_EQ(folder, expected);
  // In the archive the sub-folder entry reads "<folder>", as ziptest reports folders.
  expected["box.partial-89abcdef/"] = "<folder>";
  EXPECT_EQ(ziptest::read_all_entries(dest_ / "acct/Photos.zip"), expected);
  // The run's own manifest is removed when it finishes.
  EXPECT_FALSE(stdfs::exists(dest_ / std::string(kTemporaryManifestName)));
}

// Two rows whose links end in one name but carry different archives share
// their working paths; the second is cut short on both attempts, then the
// production runs again.
class SameNamedPartsTest : public ProductionTest {
 protected:
  // Two rows share a file name but point at different URLs and archives, so their working paths
  // collide.
  void SetUp() override {
    ProductionTest::SetUp();
    dx_ = make_part("x_dup.zip.gpg", {{"acct/Photos/x.jpg", "from x"}, {"acct/Photos/same.txt", "x version"}});
    dy_ = make_part("y_dup.zip.gpg", {{"acct/Photos/y.jpg", "from y"}, {"acct/Photos/same.txt", "y version"}});
    // x is listed at 100 and y at 200, so x is processed first and y's same.txt is the one
    // renamed.
    const std::string csv = "GPG_Size,Notes,File_Link,GPG_SHA256,File_Name\r\n"
                            "100,x," + server_->url("/x/dup.zip.gpg") + "," + dx_ + ",dup.zip.gpg\r\n"
                            "200,y," + server_->url("/y/dup.zip.gpg") + "," + dy_ + ",dup.zip.gpg\r\n";
    make_zip(made_ / "bundle.zip", {{"export/DUP-account-download-details.csv", csv}});
    encrypt(made_ / "bundle.zip", made_ / "dup_production_1.zip.gpg");
    server_->route("/bundle/dup_production_1.zip.gpg", file_route(made_ / "dup_production_1.zip.gpg"));
    // Only x is routed here; the test routes y itself.
    server_->route("/x/dup.zip.gpg", file_route(made_ / "x_dup.zip.gpg"));
  }

  // Runs the same-named production into dest_.
  Result<ProductionOutcome> run() {
    return run_icloud_production(services(), server_->url("/bundle/dup_production_1.zip.gpg"),
                                 Passphrase(prodtest::kPassphrase), dest_.path(), ThreadSpeed::Full,
                                 std::make_shared<CopyControl>(), status_.fn(), progress_, dest_.path());
  }

  // The digests of the x and y archives.
  std::string dx_, dy_;
};

// y's server promises 4096 bytes more than it sends, so both attempts end incomplete; the rerun
// must fetch y, not reuse x's files at the shared paths.
TEST_F(SameNamedPartsTest, TheSecondPartResumesOnlyFromItsOwnFiles) {
  testing::HttpRoute cut = file_route(made_ / "y_dup.zip.gpg");
  // The declared length exceeds the body, so each download ends short.
  cut.content_length = cut.body.size() + 4096;
  server_->route("/y/dup.zip.gpg", cut);
  auto first = run();
  ASSERT_TRUE(first.has_value()) << engine_error_text(first.error());
  ASSERT_EQ(first->files.size(), 2u);
  EXPECT_EQ(first->files[0].error, std::nullopt);
  ASSERT_TRUE(first->files[1].error.has_value());
  EXPECT_TRUE(first->files[1].error->starts_with("Incomplete download")) << *first->files[1].error;
  // Two requests: the first attempt and one more.
  EXPECT_EQ(server_->requests("/y/dup.zip.gpg"), 2);

  // y is now served whole for the rerun.
  server_->route("/y/dup.zip.gpg", file_route(made_ / "y_dup.zip.gpg"));
  auto rerun = run();
  ASSERT_TRUE(rerun.has_value()) << engine_error_text(rerun.error());
  for (const ProductionFileOutcome& f : rerun->files) EXPECT_EQ(f.error, std::nullopt) << f.url;
  // A third request proves the second part was downloaded rather than taken from the first part's
  // files.
  EXPECT_EQ(server_->requests("/y/dup.zip.gpg"), 3) << "the second part is fetched, not taken from the first";
  // y's same.txt differs from x's and is renamed "same (1).txt"; the archive holds the same four
  // files.
  const std::map<std::string, std::string> expected = {{"same.txt", "x version"},
                                                       {"same (1).txt", "y version"},
                                                       {"x.jpg", "from x"},
                                                       {"y.jpg", "from y"}};
  std::map<std::string, std::string> folder;
  for (const auto& [name, content] : prodtest::tree(dest_ / "acct/Photos")) folder[name] = content;
  EXPECT_EQ(folder, expected);
  EXPECT_EQ(ziptest::read_all_entries(dest_ / "acct/Photos.zip"), expected);
}

}  // namespace
}  // namespace vesk::icloudproduction
