/*
 * Drives download_one against the fixture's loopback HTTP and HTTPS servers and checks each
 * result's fields together with what is left in the destination folder. The tests cover file
 * naming, refused requests, short or unknown-length bodies, digest comparison, progress pacing,
 * file system faults, power cuts, the caller's hooks, and stops or pauses at each phase.
 * PacedClient and BodyWatchingClient sit between download_one and the real client and forward
 * every sink call. PacedClient uses them to move a fake clock; BodyWatchingClient uses them to
 * tell how many body bytes the download has taken. HeldDownloadTest serves a body that the server
 * holds part way until released, so a test can act while the temporary is open.
 */
#include "downloader/download_one.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/os_error.h"
#include "downloader/download_test_support.h"
#include "fsops/partial_file.h"
#include "hasher/hash_test_util.h"
#include "testing/fake_clock.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/power_cut_file_system.h"

namespace vesk::downloader {
namespace {

using std::chrono::milliseconds;
using testing::HttpRoute;
using testing::LoopbackHttpServer;
using testing::read_file;

// A route that answers with `status` (302 unless given) and only a Location header. The download
// follows it, so names and error texts come from where it leads.
HttpRoute redirect_route(const std::string& location, int status = 302) {
  HttpRoute r;
  r.status = status;
  r.headers = {{"Location", location}};
  return r;
}

// ASCII upper-casing, one byte at a time. Each char goes through unsigned char because
// std::toupper of a negative char value is undefined.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A Content-Disposition filename or filename* names the file, matched in any letter case. When
// both are given, filename* is used. When neither gives a name, the last segment of the URL's
// path, without query or fragment, names it.
TEST_F(DownloadTest, NamesTheFileFromTheResponse) {
  const struct {
    const char* label;
    const char* path;  // requested path (with its query)
    std::vector<std::pair<std::string, std::string>> headers;
    const char* name;
  } cases[] = {
      {"plain filename=", "/cd1", {{"Content-Disposition", "attachment; filename=plain.txt"}}, "plain.txt"},
      {"quoted filename=", "/cd2", {{"Content-Disposition", "attachment; filename=\"quoted name.txt\""}},
       "quoted name.txt"},
      {"header and parameter in other letter case", "/cd3", {{"CONTENT-DISPOSITION", "attachment; FileName=Up.TXT"}},
       "Up.TXT"},
      {"filename*= percent-encoded", "/cd4",
       {{"Content-Disposition", "attachment; filename*=UTF-8''na%C3%AFve%20file.pdf"}},
       "na\xC3\x83\xC2\xAFve file.pdf"},
      {"both, filename* wins", "/cd5",
       {{"Content-Disposition", "attachment; filename=\"plain.txt\"; filename*=UTF-8''star%21.txt"}}, "star!.txt"},
      {"no header: the URL's last segment", "/files/a.bin?sig=1#top", {}, "a.bin"},
      {"no parameter: the URL's last segment", "/files/inline.bin", {{"Content-Disposition", "inline"}},
       "inline.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = c.path;
    // Routes are keyed by path alone, so the query is cut off: "/files/a.bin?sig=1#top" routes
    // "/files/a.bin". A path without '?' gets npos from find and stays whole.
    path = path.substr(0, path.find('?'));
    http_->route(path, body_route(std::string("body of ") + c.label, c.headers));
    // The item's three fields: the URL, no expected digest, no algorithm.
    const auto r = fetch({http_->url(c.path), std::nullopt, std::nullopt});
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.dest_path, dest_.path() / c.name);
    EXPECT_EQ(read_file(dest_.path() / c.name), std::string("body of ") + c.label);
    // The result's URL is the requested one, query and fragment included, not the final URL after
    // any redirect.
    EXPECT_EQ(r.url, http_->url(c.path));
  }
}

// Naming follows redirects to the final response, with one exception: a final segment of
// "download" says nothing about the file, so on_response names it from the request URL instead.
TEST_F(DownloadTest, NamesTheFileFromTheFinalUrlAfterRedirects) {
  http_->route("/files/final.bin", body_route("final"));
  // An absolute redirect to /hop, which then redirects (301) to a relative URL with a query. The
  // file is named "final.bin" from the final URL with its query dropped.
  http_->route("/start", redirect_route(http_->url("/hop")));
  http_->route("/hop", redirect_route("/files/final.bin?x=1", 301));
  // A final segment "download" says nothing: the request URL names it.
  http_->route("/download", body_route("generic"));
  // Its final URL ends in "download", so the name falls back to the request URL's segment,
  // "report.csv".
  http_->route("/report.csv", redirect_route("/download", 307));
  // The redirect may cross to https; only the final response's headers count.
  https_->route("/secure", body_route("secure", {{"Content-Disposition", "attachment; filename=secure.txt"}}));
  // This redirect carries its own Content-Disposition. on_response sees only the final head, so
  // "secure.txt" wins over "wrong.txt".
  http_->route("/to-tls", [&] {
    auto r = redirect_route(https_->url("/secure"));
    r.headers.emplace_back("Content-Disposition", "attachment; filename=wrong.txt");
    return r;
  }());

  auto r = fetch({http_->url("/start"), std::nullopt, std::nullopt});
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.dest_path, dest_.path() / "final.bin");
  EXPECT_EQ(read_file(r.dest_path), "final");

  r = fetch({http_->url("/report.csv"), std::nullopt, std::nullopt});
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.dest_path, dest_.path() / "report.csv");
  EXPECT_EQ(read_file(r.dest_path), "generic");

  r = fetch({http_->url("/to-tls"), std::nullopt, std::nullopt});
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.dest_path, dest_.path() / "secure.txt");
  // Exactly the three published files remain, with no temporary beside them.
  EXPECT_EQ(dest_entries(), (std::vector<std::string>{"final.bin", "report.csv", "secure.txt"}));
}

// Names from the header never leave the folder. Each "/" and NUL becomes "_", and a bare ".."
// gives "download". The expected names are what file_naming makes of each header.
TEST_F(DownloadTest, HostileHeaderNamesStayInsideTheFolder) {
  const struct {
    const char* disposition;
    const char* name;
  } cases[] = {
      {"attachment; filename=\"../x\"", "_x"},
      {"attachment; filename=\"a/b\"", "a_b"},
      {"attachment; filename*=UTF-8''..%2F..%2Fy", "_.._y"},
      {"attachment; filename*=UTF-8''n%00ul", "n_ul"},
      {"attachment; filename=\"..\"", "download"},
      {"attachment; filename=\"/etc/passwd\"", "_etc_passwd"},
  };
  // Each case gets its own path, so no route is served twice.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    const std::string path = "/hostile" + std::to_string(i++);
    http_->route(path, body_route("payload", {{"Content-Disposition", c.disposition}}));
    const auto r = fetch({http_->url(path), std::nullopt, std::nullopt});
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.dest_path, dest_.path() / c.name);
    EXPECT_EQ(read_file(dest_.path() / c.name), "payload");
  }
  // Nothing landed beside the destination folder.
  int outside = 0;
  // Counts every entry under root_ other than dest_ itself; each comparison adds 0 or 1.
  for (const auto& e : std::filesystem::directory_iterator(root_.path())) outside += e.path() != dest_.path();
  EXPECT_EQ(outside, 0);
}

// A status of 400 or more fails as a request error before any file is made. The result then has
// bytes 0, an empty hash and no verdict, even though an expected digest and an algorithm were
// given.
TEST_F(DownloadTest, ErrorStatusFailsTheRequestAndLeavesNoFile) {
  HttpRoute server_error = body_route("boom");
  server_error.status = 500;
  http_->route("/broken.bin", server_error);
  http_->route("/moved.bin", redirect_route("/gone.bin"));

  // "/missing.bin" has no route, so the server answers 404; "/broken.bin" answers 500.
  for (const char* path : {"/missing.bin", "/broken.bin"}) {
    const auto r = fetch({http_->url(path), std::string("00"), HashAlgorithm::Sha256});
    const std::string status = std::string(path) == "/missing.bin" ? "404" : "500";
    EXPECT_EQ(r.error, "Request failed: " + http_->url(path) + ": status code " + status);
    EXPECT_EQ(r.bytes, 0u);
    // The result names the file the URL would give, which run sets before the request; substr(1)
    // drops the leading slash.
    EXPECT_EQ(r.dest_path, dest_.path() / std::string(path).substr(1));
    EXPECT_EQ(r.hash, "");
    EXPECT_EQ(r.verified, std::nullopt);
  }
  const auto r = fetch({http_->url("/moved.bin"), std::nullopt, std::nullopt});
  // After a redirect, the error names the final URL with its status and then the URL it was
  // redirected from.
  EXPECT_EQ(r.error, "Request failed: " + http_->url("/gone.bin") + ": status code 404 (redirected from " +
                         http_->url("/moved.bin") + ")");
  EXPECT_EQ(r.dest_path, dest_.path() / "moved.bin");
  EXPECT_TRUE(dest_entries().empty());
  // A failed download gets no completing progress call.
  for (const auto& call : progress_.calls()) EXPECT_FALSE(call.complete);
}

TEST_F(DownloadTest, OnlyHttpAndHttpsAreFetched) {
  const auto secret = root_.path() / "secret.txt";
  testing::write_file(secret, "local file");
  http_->route("/to-file", redirect_route("file://" + secret.string()));

  for (const std::string& url : {"file://" + secret.string(), http_->url("/to-file"), std::string("ftp://127.0.0.1/x")}) {
    SCOPED_TRACE(url);
    const auto r = fetch({url, std::nullopt, std::nullopt});
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.error->starts_with("Request failed: ")) << *r.error;
    EXPECT_EQ(r.bytes, 0u);
  }
  EXPECT_TRUE(dest_entries().empty());
}

// A CurlHttpClient built with defaults, rather than the fixture's client_, refuses the loopback
// HTTPS server's certificate. The request fails and no file is made. The services' clock is the
// default system clock here.
TEST_F(DownloadTest, UntrustedCertificateIsRefused) {
  https_->route("/tls.bin", body_route("tls"));
  platform::CurlHttpClient system_store_client;
  const DownloadServices services{fs_, system_store_client};
  const auto r =
      download_one(services, {https_->url("/tls.bin"), std::nullopt, std::nullopt}, dest_.path(), bars_, *control_, {});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->starts_with("Request failed: ")) << *r.error;
  EXPECT_TRUE(dest_entries().empty());
}

// The route announces 12000 bytes but sends 5000. With a known length, a Truncated error from the
// client falls through to run's size check, which names the shortfall. bytes is 5000, and the hash
// is empty because hashing comes after that check.
TEST_F(DownloadTest, BodyCutShortIsIncompleteAndDeleted) {
  HttpRoute cut = body_route(std::string(5000, 'x'));
  cut.content_length = 12000;
  http_->route("/cut.bin", cut);
  https_->route("/cut.bin", cut);
  for (auto* server : {http_.get(), https_.get()}) {
    const auto r = fetch({server->url("/cut.bin"), std::nullopt, HashAlgorithm::Sha256});
    EXPECT_EQ(r.error, "Incomplete download: received 5000 of 12000 bytes");
    EXPECT_EQ(r.bytes, 5000u);
    EXPECT_EQ(r.dest_path, dest_.path() / "cut.bin");
    EXPECT_EQ(r.hash, "");
    EXPECT_TRUE(dest_entries().empty());
  }

  // Without an announced length an unfinished chunked body is a failed read,
  // never a complete file.
  HttpRoute chunks = body_route(std::string(3000, 'y'));
  // A chunked body cut off with no announced length: the Truncated error becomes "Read error"
  // carrying the 3000 bytes received.
  chunks.chunked = true;
  chunks.cut_chunked = true;
  http_->route("/chunks.bin", chunks);
  const auto r = fetch({http_->url("/chunks.bin"), std::nullopt, std::nullopt});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->starts_with("Read error: ")) << *r.error;
  EXPECT_EQ(r.bytes, 3000u);
  EXPECT_TRUE(dest_entries().empty());
}

// A zero-length body is a valid download whose digest is that of empty data. A body without
// Content-Length skips the size check. A chunked body delivered in 5-byte pieces is written whole.
TEST_F(DownloadTest, EmptyAndUnknownLengthBodies) {
  http_->route("/empty.bin", body_route(""));
  HttpRoute unknown = body_route(testing::random_contents(300'000, 3));
  unknown.omit_length = true;
  http_->route("/unknown.bin", unknown);
  HttpRoute chunked = body_route("chunked body");
  chunked.chunked = true;
  chunked.piece_bytes = 5;
  http_->route("/chunked.bin", chunked);

  // Content-Length 0 gives the bar the largest uint64 as its length, while length_ is still 0, so
  // the size check passes with 0 bytes received.
  auto r = fetch({http_->url("/empty.bin"), std::nullopt, HashAlgorithm::Sha256});
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.hash, testing::one_shot_digest(HashAlgorithm::Sha256, ""));
  EXPECT_EQ(read_file(dest_.path() / "empty.bin"), "");

  // The 300,000-byte body is larger than the 8,192-byte write buffer, so its chunks take both
  // paths of BufferedWriter.
  r = fetch({http_->url("/unknown.bin"), std::nullopt, std::nullopt});
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.bytes, 300'000u);
  EXPECT_EQ(read_file(dest_.path() / "unknown.bin"), unknown.body);

  r = fetch({http_->url("/chunked.bin"), std::nullopt, std::nullopt});
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(read_file(dest_.path() / "chunked.bin"), "chunked body");
}

// The temporary is renamed over an existing file of the chosen name: the old 10,000 bytes go and
// the new three-byte body takes the name.
TEST_F(DownloadTest, ExistingFileIsReplaced) {
  testing::write_file(dest_.path() / "over.bin", std::string(10'000, 'o'));
  http_->route("/over.bin", body_route("new"));
  const auto r = fetch({http_->url("/over.bin"), std::nullopt, std::nullopt});
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(read_file(dest_.path() / "over.bin"), "new");
}

// The digest is compared with the expected one ignoring letter case but nothing else, so a
// trailing space is a mismatch. A mismatching file is still published, with the mismatch as its
// error and verified false.
TEST_F(DownloadTest, ExpectedHashComparedIgnoringCase) {
  const std::string body = testing::random_contents(300'000, 7);
  http_->route("/data.bin", body_route(body));
  https_->route("/data.bin", body_route(body));
  testing::write_file(root_.path() / "reference.bin", body);

  for (const HashAlgorithm algorithm : testing::kAllAlgorithms) {
    SCOPED_TRACE(testing::algorithm_name(algorithm));
    // A reference digest of the same bytes from a separate file under root_, so the download's own
    // digest is checked against an independent value.
    const std::string digest = testing::tool_digest(algorithm, root_.path() / "reference.bin");
    std::string wrong = digest;
    // Flips the first hex digit: '0' becomes '1', anything else becomes '0'. The result always
    // differs from the digest.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    const struct {
      std::string expected;
      bool match;
    } cases[] = {{digest, true}, {upper(digest), true}, {wrong, false}, {upper(wrong), false}, {digest + " ", false}};
    for (const auto& c : cases) {
      // The digest is taken from the file on disk, whichever way it came.
      for (auto* server : {http_.get(), https_.get()}) {
        // The HTTPS server is tried only for cases[1], the upper-case matching digest; the address
        // comparison picks that one case out.
        if (server == https_.get() && &c != &cases[1]) continue;
        const auto r = fetch({server->url("/data.bin"), c.expected, algorithm});
        EXPECT_EQ(r.hash, digest);
        EXPECT_EQ(r.verified, c.match) << c.expected;
        EXPECT_EQ(r.bytes, body.size());
        if (c.match) {
          EXPECT_EQ(r.error, std::nullopt);
        } else {
          EXPECT_EQ(r.error, "Hash mismatch: expected " + c.expected + ", got " + digest);
        }
        // A mismatching file is kept for examination.
        EXPECT_EQ(read_file(dest_.path() / "data.bin"), body);
      }
    }
  }
  // Hashing without an expected digest: a digest, no verdict.
  const auto r = fetch({http_->url("/data.bin"), std::nullopt, HashAlgorithm::Sha256});
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.verified, std::nullopt);
  EXPECT_EQ(r.hash, testing::one_shot_digest(HashAlgorithm::Sha256, body));
}

// An expected digest without an algorithm makes no digest and no comparison. The result is
// unverified with an empty hash, not a mismatch against an empty digest.
TEST_F(DownloadTest, ExpectedHashWithoutAlgorithmIsNotAMismatch) {
  http_->route("/nohash.bin", body_route("unhashed"));
  const auto r = fetch({http_->url("/nohash.bin"), std::string("ABCDEF"), std::nullopt});
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.verified, std::nullopt);
  EXPECT_EQ(r.hash, "");
  EXPECT_EQ(read_file(dest_.path() / "nohash.bin"), "unhashed");
}

// The first call comes from run's start, with done and total 0. Verification opens with done 0 and
// total equal to the received size. The last call is the completing one, with done equal to total
// and not verifying.
TEST_F(DownloadTest, ProgressCallsFromStartToCompletion) {
  const std::string body = testing::random_contents(200'000, 9);
  http_->route("/p.bin", body_route(body));
  const std::string url = http_->url("/p.bin");
  const auto r = fetch({url, std::nullopt, HashAlgorithm::Blake3});
  ASSERT_EQ(r.error, std::nullopt);
  const auto calls = progress_.calls();
  ASSERT_GE(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_EQ(c.name, url);
  EXPECT_TRUE(calls.front().done == 0 && calls.front().total == 0 && !calls.front().complete &&
              !calls.front().verifying);
  // The first verifying call is the one run makes before hashing; the calls from
  // report_verify_progress come after it.
  const auto verify_start = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.verifying; });
  ASSERT_NE(verify_start, calls.end());
  EXPECT_EQ(verify_start->done, 0u);
  EXPECT_EQ(verify_start->total, body.size());
  EXPECT_TRUE(calls.back().complete && !calls.back().verifying);
  EXPECT_EQ(calls.back().done, body.size());
  EXPECT_EQ(calls.back().total, body.size());
}

// Hands a body to the download in pieces of `piece` bytes and moves a fake
// clock on by `step` before each, as if each piece took that long to come.
class PacedClient final : public platform::HttpClient {
 public:
  // Wraps a real client. Each GET's sink is wrapped for that request only, so one PacedClient can
  // serve several GETs in turn.
  PacedClient(platform::HttpClient& base, testing::FakeClock& clock, std::size_t piece, milliseconds step)
      : base_(base), clock_(clock), piece_(piece), step_(step) {}

  Result<void, platform::HttpError> get(const std::string& url, platform::HttpResponseSink& sink) override {
    Paced paced(sink, *this);
    return base_.get(url, paced);
  }

 private:
  class Paced final : public platform::HttpResponseSink {
   public:
    Paced(platform::HttpResponseSink& inner, PacedClient& client) : inner_(inner), client_(client) {}
    bool on_response(const platform::HttpResponseHead& head) override { return inner_.on_response(head); }
    // Splits each chunk into pieces of at most piece_ bytes and advances the fake clock by step_
    // before handing on each one. The first false from the download stops delivery of the rest.
    bool on_body(std::span<const std::byte> data) override {
      while (!data.empty()) {
        const auto piece = data.first(std::min(data.size(), client_.piece_));
        client_.clock_.advance(client_.step_);
        if (!inner_.on_body(piece)) return false;
        data = data.subspan(piece.size());
      }
      return true;
    }

   private:
    platform::HttpResponseSink& inner_;
    PacedClient& client_;
  };

  platform::HttpClient& base_;
  testing::FakeClock& clock_;
  const std::size_t piece_;
  const milliseconds step_;
};

// Receiving progress is reported at most once per kProgressIntervalMs. run's first report sets
// last_progress_ at time 0, and each report moves it on.
TEST_F(DownloadTest, ReceivingProgressIsThrottledToOncePerSecond) {
  const std::string body = testing::random_contents(64 * 1024, 11);
  http_->route("/slow.bin", body_route(body));
  // 16 pieces, 300 ms apart: a call at 1.2, 2.4, 3.6 and 4.8 s.
  testing::FakeClock clock;
  // Timestamps the recorded progress calls with the fake clock, so the gaps between them can be
  // compared exactly.
  progress_.clock = &clock;
  // 64 KiB in 4 KiB pieces makes 16 pieces, 300 ms apart. A call is due once 1000 ms have passed
  // since the last, which first happens at 1200 ms (piece 4, 16 KiB), then at 2400, 3600 and 4800
  // ms.
  PacedClient paced(*client_, clock, 4 * 1024, milliseconds(300));
  const DownloadItem item{http_->url("/slow.bin"), std::nullopt, std::nullopt};
  const auto r = download_one(DownloadServices{fs_, paced, clock}, item, dest_.path(), bars_, *control_,
                              progress_.fn(), {});
  ASSERT_EQ(r.error, std::nullopt);
  const auto calls = progress_.calls();
  ASSERT_GE(calls.size(), 2u);
  std::vector<std::uint64_t> received;
  auto previous = calls.front().at;
  // Skips the start call and the completing one; no algorithm is given, so no verifying calls come
  // in between.
  for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
    const ProgressCall& c = calls[i];
    EXPECT_EQ(c.at - previous, milliseconds(1200));
    EXPECT_EQ(c.total, body.size());
    EXPECT_FALSE(c.complete || c.verifying);
    received.push_back(c.done);
    previous = c.at;
  }
  EXPECT_EQ(received, (std::vector<std::uint64_t>{16 * 1024, 32 * 1024, 48 * 1024, 64 * 1024}));
  EXPECT_TRUE(calls.back().complete);
}

// File system faults at each step fail the item, and nothing is left in the folder, with one
// exception. A folder sync that fails after the rename leaves the published file in place.
TEST_F(DownloadTest, FileSystemFailuresFailTheItem) {
  const std::string body = testing::random_contents(100'000, 5);
  http_->route("/f.bin", body_route(body));
  testing::FaultInjectingFileSystem faults(fs_);
  const DownloadServices services{faults, *client_};
  auto run = [&] {
    return download_one(services, {http_->url("/f.bin"), std::nullopt, HashAlgorithm::Sha256}, dest_.path(), bars_,
                        *control_, progress_.fn());
  };

  faults.fail(testing::FaultInjectingFileSystem::Op::OpenWrite, EACCES);
  auto r = run();
  // The open of the temporary fails: create_partial_file's error goes through
  // EngineError::copy_file, which makes the "Failed to copy file:" part.
  EXPECT_EQ(r.error, "Cannot create file: Failed to copy file: " + OsError{EACCES}.text());
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_TRUE(dest_entries().empty());

  // A write fails part way through: the result reports the bytes received before the failed chunk,
  // which is more than 0 and less than the whole body.
  faults.fail(testing::FaultInjectingFileSystem::Op::FileWrite, ENOSPC, 2);
  r = run();
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, "Write error: " + OsError{ENOSPC}.text());
  EXPECT_GT(r.bytes, 0u);
  EXPECT_LT(r.bytes, body.size());
  EXPECT_TRUE(dest_entries().empty());

  // The verifying open fails after the whole body was written. The error is engine_error_text of
  // the hash failure with no prefix, bytes is the full size, and the hash is empty.
  faults.fail(testing::FaultInjectingFileSystem::Op::OpenUnbuffered, EIO);
  r = run();
  EXPECT_EQ(r.error, "Failed to read file: " + OsError{EIO}.text());
  EXPECT_EQ(r.bytes, body.size());
  EXPECT_EQ(r.hash, "");
  EXPECT_TRUE(dest_entries().empty());

  // The rename fails, so abandon_download removes the temporary and the chosen name never appears.
  faults.fail(testing::FaultInjectingFileSystem::Op::Rename, EXDEV);
  r = run();
  EXPECT_EQ(r.error, "Rename error: " + OsError{EXDEV}.text());
  EXPECT_EQ(r.bytes, body.size());
  EXPECT_TRUE(dest_entries().empty());

  // The data is synced before the rename, the folder after it.
  faults.fail(testing::FaultInjectingFileSystem::Op::FileSync, EIO);
  // The file's own sync comes before the rename, so its failure deletes the temporary and leaves
  // no file.
  r = run();
  EXPECT_EQ(r.error, "Sync error: " + OsError{EIO}.text());
  EXPECT_TRUE(dest_entries().empty());
  // The folder sync comes after the rename: the file stays published, the error is set and the
  // verdict is cleared.
  faults.fail(testing::FaultInjectingFileSystem::Op::SyncPath, EIO);
  r = run();
  EXPECT_EQ(r.error, "Sync error: " + OsError{EIO}.text());
  EXPECT_EQ(r.verified, std::nullopt);
  EXPECT_EQ(dest_entries(), std::vector<std::string>{"f.bin"});
}

// A download that ended well is on stable storage, name and bytes; its
// temporary was recorded before it was created, and a failure to record it
// creates nothing.
TEST_F(DownloadTest, AFinishedDownloadSurvivesAPowerCutAndItsTemporaryWasRecordedFirst) {
  const std::string body = testing::random_contents(100'000, 6);
  http_->route("/d.bin", body_route(body));
  // A TemporaryLog that either fails every record with the errno in `fail` or keeps every path it
  // is handed.
  struct Log final : fsops::TemporaryLog {
    std::vector<std::filesystem::path> recorded;
    int fail = 0;
    platform::OsResult<void> record(std::span<const std::filesystem::path> paths) override {
      if (fail != 0) return OsError{fail};
      recorded.insert(recorded.end(), paths.begin(), paths.end());
      return {};
    }
  } log;
  DownloadHooks hooks;
  hooks.temporaries = &log;
  // A file system over dest_ whose cut() keeps only what was made durable, as a power cut would.
  testing::PowerCutFileSystem power(std::vector<std::filesystem::path>{dest_.path()});
  const DownloadServices services{power, *client_};
  const DownloadItem item{http_->url("/d.bin"), std::nullopt, HashAlgorithm::Sha256};

  // A failing record comes before the temporary is created, so the download fails as one that
  // cannot create its file and creates nothing.
  log.fail = EIO;
  auto r = download_one(services, item, dest_.path(), bars_, *control_, progress_.fn(), hooks);
  EXPECT_EQ(r.error, "Cannot create file: Failed to copy file: " + OsError{EIO}.text());
  EXPECT_TRUE(dest_entries().empty());

  log.fail = 0;
  r = download_one(services, item, dest_.path(), bars_, *control_, progress_.fn(), hooks);
  ASSERT_EQ(r.error, std::nullopt);
  // The cut comes after a clean result: both the name and the bytes must have been synced.
  power.cut();
  EXPECT_EQ(read_file(dest_.path() / "d.bin"), body);
  EXPECT_EQ(dest_entries(), std::vector<std::string>{"d.bin"});
  // With no partial_tag, create_partial_file picks a random temporary name beside the destination
  // and records it exactly once.
  ASSERT_EQ(log.recorded.size(), 1u);
  EXPECT_EQ(log.recorded[0].parent_path(), dest_.path());
  EXPECT_TRUE(fsops::is_random_partial_name(log.recorded[0].filename().native())) << log.recorded[0];
}

// choose_dest gets the folder joined with the name from the response and answers the path to
// write. A refusal's text becomes the error exactly, with 0 bytes and no file created.
TEST_F(DownloadTest, ChooseDestHookPicksThePathOrRefuses) {
  http_->route("/h.bin", body_route("hooked"));
  auto r = fetch({http_->url("/h.bin"), std::nullopt, std::nullopt},
                 [&](const std::filesystem::path& named) -> Result<std::filesystem::path, std::string> {
                   EXPECT_EQ(named, dest_.path() / "h.bin");
                   return dest_.path() / "renamed.bin";
                 });
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.dest_path, dest_.path() / "renamed.bin");
  EXPECT_EQ(dest_entries(), std::vector<std::string>{"renamed.bin"});

  r = fetch({http_->url("/h.bin"), std::nullopt, std::nullopt},
            [](const std::filesystem::path&) -> Result<std::filesystem::path, std::string> {
              return unexpected(std::string("name taken"));
            });
  EXPECT_EQ(r.error, "name taken");
  EXPECT_EQ(r.bytes, 0u);
  // The refused download leaves the earlier "renamed.bin" as it was.
  EXPECT_EQ(dest_entries(), std::vector<std::string>{"renamed.bin"});
}

// The body is held part way by the server: the download has its temporary
// open and has written what came before the hold, and the final name does
// not exist yet.
class HeldDownloadTest : public DownloadTest {
 protected:
  // A 2,000,000-byte body is sent in 64 KiB pieces, and the server holds it after 512 KiB until
  // release() is called.
  void SetUp() override {
    DownloadTest::SetUp();
    body_ = testing::random_contents(2'000'000, 13);
    HttpRoute held = body_route(body_);
    held.piece_bytes = 64 * 1024;
    held.hold_after = 512 * 1024;
    http_->route("/held.bin", held);
  }

  // Runs the download on another thread with Sha256. `expected` and `hooks` are captured by value,
  // so they outlive this call for as long as the future runs.
  std::future<DownloadResult> start(std::optional<std::string> expected = std::nullopt,
                                    DownloadHooks hooks = {}) {
    return std::async(std::launch::async, [this, expected, hooks] {
      return fetch_with({http_->url("/held.bin"), expected, HashAlgorithm::Sha256}, hooks);
    });
  }

  // Waits until the server holds the body and the download has made its
  // temporary; answers its path.
  std::filesystem::path wait_mid_body() {
    // Waits for the server to hold the body and for its head to be taken. The temporary is then
    // polled for up to 1000 × 10 ms, about 10 seconds.
    EXPECT_TRUE(http_->wait_held(1, milliseconds(10'000)));
    EXPECT_TRUE(heads_.wait_taken(1, milliseconds(10'000)));
    for (int i = 0; i < 1000; ++i) {
      for (const std::string& name : dest_entries()) {
        if (name.starts_with("held.bin.partial-")) return dest_.path() / name;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    ADD_FAILURE() << "no temporary appeared";
    return {};
  }

  std::string body_;
};

// A stop while the body is under way ends the download as "Aborted" with 0 bytes, since the abort
// failure reports none, and deletes the temporary.
TEST_F(HeldDownloadTest, StopMidBodyDeletesThePartialFile) {
  auto pending = start();
  const auto partial = wait_mid_body();
  EXPECT_TRUE(fsops::is_random_partial_name(partial.filename().native())) << partial;
  // Before the whole body arrives, only the random temporary exists; the final name does not.
  EXPECT_EQ(dest_entries(), std::vector<std::string>{partial.filename()}) << "the final name before the whole body";
  // The stop comes before the release, so the first piece after the hold finds it in on_body.
  control_->stop();
  http_->release();
  const auto r = pending.get();
  EXPECT_EQ(r.error, "Aborted");
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.hash, "");
  EXPECT_EQ(r.dest_path, dest_.path() / "held.bin");
  EXPECT_TRUE(dest_entries().empty());
}

// A failure before the rename removes only the temporary: the file already at the chosen name
// keeps its contents.
TEST_F(HeldDownloadTest, AFailedDownloadLeavesAnExistingFileAsItWas) {
  testing::write_file(dest_.path() / "held.bin", "earlier");
  auto pending = start();
  (void)wait_mid_body();
  control_->stop();
  http_->release();
  EXPECT_EQ(pending.get().error, "Aborted");
  EXPECT_EQ(dest_entries(), std::vector<std::string>{"held.bin"});
  EXPECT_EQ(read_file(dest_.path() / "held.bin"), "earlier");
}

// With partial_tag set, the temporary is "held.bin.partial-" followed by the tag. before_publish
// runs once, with the final path, after the temporary is whole and hashed and before the rename.
TEST_F(HeldDownloadTest, TaggedTemporaryIsPublishedOnlyWhenWhole) {
  std::vector<std::filesystem::path> published;
  DownloadHooks hooks;
  hooks.partial_tag = "20261214-101010-abcd";
  hooks.before_publish = [&](const DownloadItem&, const std::filesystem::path& final_path) {
    // Whole and hashed, not yet renamed.
    EXPECT_FALSE(std::filesystem::exists(final_path));
    EXPECT_EQ(read_file(dest_.path() / "held.bin.partial-20261214-101010-abcd"), body_);
    published.push_back(final_path);
    return std::nullopt;
  };
  auto pending = start(std::nullopt, hooks);
  EXPECT_EQ(wait_mid_body(), dest_.path() / "held.bin.partial-20261214-101010-abcd");
  EXPECT_EQ(dest_entries(), std::vector<std::string>{"held.bin.partial-20261214-101010-abcd"});
  EXPECT_TRUE(published.empty());
  http_->release();
  const auto r = pending.get();
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(published, std::vector<std::filesystem::path>{dest_.path() / "held.bin"});
  EXPECT_EQ(dest_entries(), std::vector<std::string>{"held.bin"});
  EXPECT_EQ(read_file(dest_.path() / "held.bin"), body_);
}

// What an earlier session left at the tagged temporary name loses the name:
// the download is a new file, and a hard link to the old one elsewhere keeps
// its bytes.
TEST_F(HeldDownloadTest, ATaggedTemporaryLeftBeforeIsReplacedNotWrittenInto) {
  const std::filesystem::path partial = dest_.path() / "held.bin.partial-20261214-101010-abcd";
  testing::TempDir elsewhere;
  testing::write_file(partial, "an earlier session's");
  // A second name for the earlier temporary in another folder, so writing into the old file would
  // show there.
  std::filesystem::create_hard_link(partial, elsewhere / "linked");
  DownloadHooks hooks;
  hooks.partial_tag = "20261214-101010-abcd";
  auto pending = start(std::nullopt, hooks);
  http_->release();
  EXPECT_EQ(pending.get().error, std::nullopt);
  // The download went to a new file: the linked name keeps the old bytes. Its link count of 1
  // shows the temporary name was removed before the new file was created.
  EXPECT_TRUE(read_file(dest_.path() / "held.bin") == body_);
  EXPECT_TRUE(read_file(elsewhere / "linked") == "an earlier session's") << "the download went into the linked file";
  EXPECT_EQ(std::filesystem::hard_link_count(elsewhere / "linked"), 1u);
}

// A pause holds the download inside on_body while the server has already released the body. The
// file is still short of the whole size until resume, and then the download completes and verifies
// against the upper-case digest.
TEST_F(HeldDownloadTest, PauseHoldsTheDownloadUntilResumed) {
  const std::string digest = testing::one_shot_digest(HashAlgorithm::Sha256, body_);
  auto pending = start(upper(digest));
  const auto partial = wait_mid_body();
  control_->pause();
  http_->release();
  // Waits until one download is held by the pause.
  ASSERT_TRUE(control_->wait_until_held(1, milliseconds(30'000)));
  EXPECT_EQ(pending.wait_for(milliseconds(0)), std::future_status::timeout);
  EXPECT_LT(std::filesystem::file_size(partial), body_.size());
  control_->resume();
  const auto r = pending.get();
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.verified, true);
  EXPECT_EQ(r.hash, digest);
  EXPECT_EQ(read_file(dest_.path() / "held.bin"), body_);
  EXPECT_EQ(dest_entries(), std::vector<std::string>{"held.bin"});
}

// resume_dest replaces both the name from the response and choose_dest. The hook is never called,
// and the earlier file's "half" is replaced with the new body.
TEST_F(DownloadTest, ResumeDestIsWrittenWhateverTheResponseNames) {
  http_->route("/r.bin", body_route("again", {{"Content-Disposition", "attachment; filename=\"server.bin\""}}));
  DownloadItem item{http_->url("/r.bin"), std::nullopt, std::nullopt};
  item.resume_dest = dest_.path() / "earlier.bin";
  testing::write_file(dest_.path() / "earlier.bin", "half");
  bool asked = false;
  const auto r = fetch(item, [&](const std::filesystem::path& named) -> Result<std::filesystem::path, std::string> {
    asked = true;
    return named;
  });
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_FALSE(asked);
  EXPECT_EQ(r.dest_path, dest_.path() / "earlier.bin");
  EXPECT_EQ(dest_entries(), std::vector<std::string>{"earlier.bin"});
  EXPECT_EQ(read_file(dest_.path() / "earlier.bin"), "again");
}

// run sets dest_path from resume_dest before the request, so a failed request names the job's
// file, not "r.bin". Both files are left untouched.
TEST_F(DownloadTest, AResumedDownloadWhoseRequestFailsNamesItsResumeDest) {
  testing::HttpRoute gone = body_route("gone");
  gone.status = 404;
  http_->route("/r.bin", gone);
  DownloadItem item{http_->url("/r.bin"), std::nullopt, std::nullopt};
  item.resume_dest = dest_.path() / "r (1).bin";
  testing::write_file(dest_.path() / "r (1).bin", "the job's own");
  testing::write_file(dest_.path() / "r.bin", "someone else's");
  const auto r = fetch(item);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->starts_with("Request failed: ")) << *r.error;
  EXPECT_EQ(r.dest_path, dest_.path() / "r (1).bin");
  EXPECT_EQ(read_file(dest_.path() / "r (1).bin"), "the job's own");
  EXPECT_EQ(read_file(dest_.path() / "r.bin"), "someone else's");
}

// Hands every GET to the real client and tells when a given number of body
// bytes has reached the download: a transfer that then stalls is waiting
// on a silent server, not on bytes still on their way.
class BodyWatchingClient final : public platform::HttpClient {
 public:
  // Counts every body byte handed to the download, across all GETs made through it.
  explicit BodyWatchingClient(platform::HttpClient& base) : base_(base) {}

  Result<void, platform::HttpError> get(const std::string& url, platform::HttpResponseSink& sink) override {
    Sink watching(*this, sink);
    return base_.get(url, watching);
  }

  // Blocks until `bytes` body bytes in all have been handed over.
  bool wait_for_body(std::size_t bytes) {
    std::unique_lock lock(mu_);
    // Gives up after 30 seconds and then returns false.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return received_ >= bytes; });
  }

 private:
  class Sink final : public platform::HttpResponseSink {
   public:
    Sink(BodyWatchingClient& owner, platform::HttpResponseSink& base) : owner_(owner), base_(base) {}
    bool on_response(const platform::HttpResponseHead& head) override { return base_.on_response(head); }
    bool on_body(std::span<const std::byte> data) override {
      // The download takes the bytes before they are counted, so a satisfied wait means the
      // download already holds them.
      const bool go_on = base_.on_body(data);
      std::lock_guard lock(owner_.mu_);
      owner_.received_ += data.size();
      owner_.cv_.notify_all();
      return go_on;
    }
    // keep_going is forwarded, so the download's stop check runs while the transfer is stalled.
    bool keep_going() override { return base_.keep_going(); }

   private:
    BodyWatchingClient& owner_;
    platform::HttpResponseSink& base_;
  };

  platform::HttpClient& base_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t received_ = 0;
};

// The server sends the head, or part of the body, and then nothing more
// and never closes: a stop still ends the download, and its file goes.
TEST_F(DownloadTest, AStopThatCameDuringTheRequestMakesNoFile) {
  // The stop comes before the head reaches the download, so wait_to_start refuses: the result is
  // "Aborted" and no file exists once the head has been handled.
  http_->route("/late.bin", body_route("contents"));
  std::optional<std::vector<std::string>> after_head;
  heads_.before_head = [&] { control_->stop(); };
  heads_.after_head = [&] { after_head = dest_entries(); };
  const auto r = fetch({http_->url("/late.bin"), std::nullopt, std::nullopt});
  EXPECT_EQ(r.error, "Aborted");
  EXPECT_EQ(after_head, std::vector<std::string>{}) << "a file made after the stop";
  EXPECT_TRUE(dest_entries().empty());
}

// A pause that comes before the head holds the download in wait_to_start with no file made. After
// resume, it completes normally.
TEST_F(DownloadTest, APauseThatCameDuringTheRequestHoldsBackItsFileUntilResumed) {
  http_->route("/late.bin", body_route("contents"));
  heads_.before_head = [&] { control_->pause(); };
  auto pending =
      std::async(std::launch::async, [&] { return fetch({http_->url("/late.bin"), std::nullopt, std::nullopt}); });
  ASSERT_TRUE(control_->wait_until_held(1, milliseconds(30'000)));
  EXPECT_TRUE(dest_entries().empty()) << "a file made while paused";
  control_->resume();
  const auto r = pending.get();
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(read_file(dest_.path() / "late.bin"), "contents");
}

TEST_F(DownloadTest, StopReachesADownloadFromASilentServer) {
  const std::string body = testing::random_contents(300'000, 23);
  // A server that goes silent after 0 or 100,000 body bytes and never closes. Only keep_going can
  // see the stop, and the abort reports 0 bytes either way.
  for (const std::size_t sent : {std::size_t{0}, std::size_t{100'000}}) {
    SCOPED_TRACE(sent);
    BodyWatchingClient client(*client_);
    const DownloadServices services{fs_, client};
    // A new CopyControl for each pass, so the previous pass's stop does not carry over.
    control_ = std::make_shared<CopyControl>();
    std::future<DownloadResult> pending;
    // Declared last, so that a failed assertion closes its connections
    // before the pending download is waited for.
    auto server = LoopbackHttpServer::start();
    ASSERT_TRUE(server);
    HttpRoute silent = body_route(body);
    silent.hold_after = sent;
    server->route("/silent.bin", silent);
    // The URL is taken by value; the other captures are by reference.
    pending = std::async(std::launch::async, [&, url = server->url("/silent.bin")] {
      return download_one(services, {url, std::nullopt, HashAlgorithm::Sha256}, dest_.path(), bars_, *control_,
                          progress_.fn());
    });
    ASSERT_TRUE(server->wait_held(1, milliseconds(10'000)));
    // With 0 bytes sent this returns at once. Otherwise it returns once 100,000 bytes have reached
    // the download, so any later stall comes from the silent server.
    ASSERT_TRUE(client.wait_for_body(sent));
    control_->stop();
    // Without the stop reaching it, the download would wait for ever.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto r = pending.get();
    EXPECT_EQ(r.error, "Aborted");
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_TRUE(dest_entries().empty());
  }
}

// A stop during hashing: report_verify_progress sees it through wait_while_paused, and the hash
// ends as aborted. The result is "Aborted" with the full received size, and the whole temporary is
// deleted.
TEST_F(DownloadTest, StopDuringVerificationDeletesTheWholeFile) {
  const std::string body = testing::random_contents(3'000'000, 17);
  http_->route("/v.bin", body_route(body));
  // Stops the run at the first verifying progress call, the one run makes before hashing starts.
  progress_.on_call([this](const ProgressCall& c) {
    if (c.verifying) control_->stop();
  });
  const auto r = fetch({http_->url("/v.bin"), std::nullopt, HashAlgorithm::Sha256});
  EXPECT_EQ(r.error, "Aborted");
  EXPECT_EQ(r.bytes, body.size());
  EXPECT_EQ(r.hash, "");
  EXPECT_TRUE(dest_entries().empty());
}

}  // namespace
}  // namespace vesk::downloader
