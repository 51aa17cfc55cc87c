#include "downloader/download_one.h"

#include <cassert>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "downloader/file_naming.h"
#include "base/path.h"
#include "fsops/engine_fs.h"
#include "fsops/partial_file.h"
#include "hasher/hash_file.h"

namespace vesk::downloader {
namespace {

using Instant = std::chrono::steady_clock::time_point;

constexpr std::string_view kBarTemplate =
    "  {spinner:.yellow} {wide_msg} [{bar:30.yellow/white}] {bytes}/{total_bytes} ({bytes_per_sec}, {eta})";
constexpr std::string_view kBarChars = "=>-";

console::BarStyle download_bar_style() {
  auto style = console::BarStyle::from_template(kBarTemplate, kBarChars);
  return style ? *style : console::BarStyle::fallback();
}

// An optional "+" then decimal digits only; anything else, or a value past
// 64 bits, leaves the length unknown.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Gathers small writes into one buffer: a chunk that does not fit the free
// space is written after flushing, directly when it is at least the
// buffer's size.
class BufferedWriter {
 public:
  explicit BufferedWriter(platform::WritableFile& file) : file_(file), buffer_(kWriteBufferBytes) {}

  platform::OsResult<void> write(std::span<const std::byte> data) {
    if (data.size() > buffer_.size() - used_) VESK_TRY(flush());
    if (data.size() >= buffer_.size()) return file_.write_all(data);
    std::memcpy(buffer_.data() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }

  platform::OsResult<void> flush() {
    if (used_ == 0) return {};
    const std::size_t n = std::exchange(used_, 0);
    return file_.write_all(std::span(buffer_.data(), n));
  }

 private:
  platform::WritableFile& file_;
  std::vector<std::byte> buffer_;
  std::size_t used_ = 0;
};

// A failure that ends the download: its text, the byte count its result
// reports, and whether the bytes received so far are flushed before the
// file is deleted.
struct Failure {
  std::string text;
  std::uint64_t bytes = 0;
  bool flush_first = false;
};

class Download final : public platform::HttpResponseSink {
 public:
  Download(const DownloadServices& services, const DownloadItem& item, const std::filesystem::path& folder,
           console::ConsoleBars& bars, CopyControl& control, const ProgressFn& progress,
           const DownloadHooks& hooks)
      : services_(services),
        item_(item),
        folder_(folder),
        bars_(bars),
        control_(control),
        progress_(progress),
        hooks_(hooks) {}

  DownloadResult run();

  bool on_response(const platform::HttpResponseHead& head) override;
  bool on_body(std::span<const std::byte> data) override;
  bool keep_going() override;

 private:
  void report(std::uint64_t done, std::uint64_t total, bool complete, bool verifying) {
    if (progress_) progress_(item_.url, done, total, complete, verifying);
    last_progress_ = services_.clock.monotonic_now();
  }
  bool progress_due() const {
    return services_.clock.monotonic_now() - last_progress_ >= std::chrono::milliseconds(kProgressIntervalMs);
  }
  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(services_.clock.monotonic_now() - start_).count());
  }

  // `p` below the held folder: what the held folder reaches it by.
  platform::OsResult<std::filesystem::path> below(const std::filesystem::path& p) const {
    auto relative = plain_path_below(p, folder_);
    if (!relative) return OsError{EINVAL};
    return std::move(*relative);
  }

  DownloadResult failed_download_result(std::string text, std::uint64_t bytes) const;
  // Ends the bar, deletes the temporary when one was created, and builds
  // the failed result.
  DownloadResult abandon_download(Failure failure);
  bool report_verify_progress(std::uint64_t size);

  const DownloadServices& services_;
  const DownloadItem& item_;
  const std::filesystem::path& folder_;
  console::ConsoleBars& bars_;
  CopyControl& control_;
  const ProgressFn& progress_;
  const DownloadHooks& hooks_;

  // `folder_` held open for the whole download: its temporary, the check's
  // read, the rename into place and the removal go from it down.
  platform::Folder* held_ = nullptr;
  std::unique_ptr<platform::Folder> own_held_;
  Instant start_;
  Instant last_progress_;
  std::filesystem::path dest_path_;
  std::filesystem::path partial_path_;  // where the body is written until it is whole
  std::string name_;
  std::optional<std::uint64_t> length_;
  std::uint64_t received_ = 0;
  bool responded_ = false;
  std::optional<console::ConsoleBar> bar_;
  std::unique_ptr<platform::WritableFile> file_;
  std::optional<BufferedWriter> writer_;
  std::optional<Failure> failure_;  // why a callback ended the transfer
  std::uint64_t verified_bytes_ = 0;
};

DownloadResult Download::failed_download_result(std::string text, std::uint64_t bytes) const {
  DownloadResult r;
  r.url = item_.url;
  r.dest_path = dest_path_;
  r.error = std::move(text);
  r.bytes = bytes;
  r.elapsed_ms = elapsed_ms();
  return r;
}

DownloadResult Download::abandon_download(Failure failure) {
  if (bar_) fsops::finish_file_bar(*bar_);
  if (file_) {
    if (failure.flush_first && writer_) (void)writer_->flush();
    writer_.reset();
    file_.reset();
  }
  if (!partial_path_.empty()) {
    if (auto relative = below(partial_path_)) (void)held_->remove_beneath(*relative, platform::RemoveScope::File);
  }
  return failed_download_result(std::move(failure.text), failure.bytes);
}

bool Download::on_response(const platform::HttpResponseHead& head) {
  responded_ = true;
  std::string name;
  if (const auto disposition = head.header("content-disposition")) {
    if (auto from_header = file_name_from_content_disposition(*disposition)) name = std::move(*from_header);
  }
  if (name.empty()) {
    name = file_name_from_url(head.final_url);
    if (name == "download") name = file_name_from_url(item_.url);
  }
  name_ = name;
  dest_path_ = folder_ / name;
  if (item_.resume_dest) {
    dest_path_ = *item_.resume_dest;
  } else if (hooks_.choose_dest) {
    auto chosen = hooks_.choose_dest(dest_path_);
    if (!chosen) {
      failure_ = Failure{std::move(chosen).error(), 0, false};
      return false;
    }
    dest_path_ = std::move(chosen).value();
  }

  // The file is made only while the run is running: a stop or pause that
  // came while the request was under way holds it back, and one that comes
  // while it is made waits for it (CopyControl::begin_start).
  if (!control_.wait_to_start()) {
    failure_ = Failure{"Aborted", 0, false};
    return false;
  }
  const StartEnd started{control_};

  if (const auto length = head.header("content-length")) length_ = parse_content_length(*length);

  const std::uint64_t bar_length =
      length_ && *length_ > 0 ? *length_ : std::numeric_limits<std::uint64_t>::max();
  bar_ = bars_.add(download_bar_style(), bar_length, name_);

  if (hooks_.partial_tag.empty()) {
    auto partial = fsops::create_partial_file(*held_, folder_, dest_path_, hooks_.temporaries);
    if (!partial) {
      failure_ = Failure{"Cannot create file: " + engine_error_text(EngineError::copy_file(partial.error().text())),
                         0, false};
      return false;
    }
    partial_path_ = std::move(partial->path);
    file_ = std::move(partial->file);
  } else {
    const std::filesystem::path partial = fsops::partial_path(dest_path_, hooks_.partial_tag);
    if (hooks_.temporaries != nullptr) {
      if (auto recorded = hooks_.temporaries->record(std::span(&partial, 1)); !recorded) {
        failure_ = Failure{
            "Cannot create file: " + engine_error_text(EngineError::copy_file(recorded.error().text())), 0, false};
        return false;
      }
    }
    auto relative = below(partial);
    // An earlier session may have left a file at this temporary name: it
    // loses the name and the download is a new file, so that nothing is
    // written into a file another name (a hard link) still shows.
    auto file = [&]() -> platform::OsResult<std::unique_ptr<platform::WritableFile>> {
      if (!relative) return relative.error();
      if (const auto there = held_->stat_beneath(*relative); there && there->type == platform::FileType::Regular) {
        if (auto removed = held_->remove_beneath(*relative, platform::RemoveScope::File);
            !removed && !removed.error().is(OsErrorKind::NotFound)) {
          return removed.error();
        }
      }
      return held_->open_write_beneath(*relative, platform::CreateMode::New);
    }();
    if (!file) {
      failure_ = Failure{"Cannot create file: " + engine_error_text(EngineError::copy_file(file.error().text())), 0,
                         false};
      return false;
    }
    partial_path_ = partial;
    file_ = std::move(file).value();
  }
  writer_.emplace(*file_);
  return true;
}

bool Download::on_body(std::span<const std::byte> data) {
  if (control_.wait_while_paused()) {
    failure_ = Failure{"Aborted", 0, true};
    return false;
  }
  if (const auto written = writer_->write(data); !written) {
    failure_ = Failure{"Write error: " + written.error().text(), received_, false};
    return false;
  }
  received_ += data.size();
  bar_->set_position(received_);
  if (progress_due()) report(received_, length_.value_or(0), false, false);
  return true;
}

// A stalled server sends nothing that would reach on_body: the stop is
// seen here. A pause needs no such help, since nothing arrives to be held.
bool Download::keep_going() {
  if (!control_.is_stopped()) return true;
  if (!failure_) failure_ = Failure{"Aborted", 0, true};
  return false;
}

bool Download::report_verify_progress(std::uint64_t size) {
  verified_bytes_ += size;
  bar_->set_position(verified_bytes_);
  if (verified_bytes_ == 0 || progress_due()) report(verified_bytes_, received_, false, true);
  return !control_.wait_while_paused();
}

DownloadResult Download::run() {
  start_ = services_.clock.monotonic_now();
  report(0, 0, false, false);
  // A resumed download names the file it was to replace even when the
  // request fails, not a file of that name that may be someone else's.
  dest_path_ = item_.resume_dest ? *item_.resume_dest : folder_ / file_name_from_url(item_.url);
  held_ = hooks_.held_folder;
  if (held_ == nullptr) {
    auto opened = services_.fs.open_folder(folder_);
    if (!opened) {
      return failed_download_result(
          "Cannot create file: " + engine_error_text(EngineError::copy_file(opened.error().text())), 0);
    }
    own_held_ = std::move(*opened);
    held_ = own_held_.get();
  }

  const auto fetched = services_.http.get(item_.url, *this);
  if (failure_) return abandon_download(std::move(*failure_));
  if (!fetched) {
    const platform::HttpError& error = fetched.error();
    switch (error.kind) {
      case platform::HttpError::Kind::Request:
      case platform::HttpError::Kind::Aborted:
        return abandon_download(Failure{"Request failed: " + error.text, 0, false});
      case platform::HttpError::Kind::Body:
        return abandon_download(Failure{"Read error: " + error.text, received_, false});
      case platform::HttpError::Kind::Truncated:
        // With a known length the size check below names the shortfall;
        // without one, an unfinished body is only a failed read.
        if (!length_) return abandon_download(Failure{"Read error: " + error.text, received_, false});
        break;
    }
  }
  assert(responded_ && file_);

  if (const auto flushed = writer_->flush(); !flushed) {
    return abandon_download(Failure{"Flush error: " + flushed.error().text(), received_, false});
  }
  writer_.reset();

  if (length_ && *length_ != received_) {
    return abandon_download(Failure{
        "Incomplete download: received " + std::to_string(received_) + " of " + std::to_string(*length_) + " bytes",
        received_, false});
  }

  std::string digest;
  if (item_.hash_algorithm) {
    bar_->set_position(0);
    bar_->set_length(received_);
    bar_->set_message("Verifying " + name_);
    report(0, received_, false, true);
    auto hashed = hash_file_unbuffered(*held_, *below(partial_path_), *item_.hash_algorithm, nullptr,
                                       [this](std::uint64_t size) { return report_verify_progress(size); });
    if (!hashed) {
      const bool stopped = hashed.error().is_aborted();
      return abandon_download(Failure{stopped ? "Aborted" : engine_error_text(hashed.error()), received_, false});
    }
    digest = std::move(hashed).value();
  }

  DownloadResult result;
  result.url = item_.url;
  result.dest_path = dest_path_;
  result.bytes = received_;
  // An expected digest without an algorithm has nothing to be compared
  // with: the download stands unverified rather than as a mismatch against
  // an empty digest.
  if (item_.expected_hash && item_.hash_algorithm) {
    if (hash_matches_expected(digest, *item_.expected_hash)) {
      result.verified = true;
    } else {
      result.verified = false;
      result.error = "Hash mismatch: expected " + *item_.expected_hash + ", got " + digest;
    }
  }
  result.hash = std::move(digest);

  // Only a whole, durable file ever carries the final name: a kill before
  // this point leaves the temporary alone, which nothing takes for a
  // download.
  if (auto synced = file_->sync(); !synced) {
    return abandon_download(Failure{"Sync error: " + synced.error().text(), received_, false});
  }
  file_.reset();
  if (hooks_.before_publish) {
    if (auto refused = hooks_.before_publish(item_, dest_path_)) {
      return abandon_download(Failure{std::move(*refused), received_, false});
    }
  }
  platform::OsResult<void> renamed = OsError{EINVAL};
  if (auto to = below(dest_path_)) {
    renamed = held_->move_beneath(*below(partial_path_), *to, platform::RenameMode::Replace);
  }
  if (!renamed) {
    return abandon_download(Failure{"Rename error: " + renamed.error().text(), received_, false});
  }
  partial_path_.clear();
  // The name is made durable in the folder it was given in.
  const auto parent = below(dest_path_.parent_path());
  if (auto synced = parent ? held_->sync_beneath(*parent) : held_->sync(); !synced) {
    fsops::finish_file_bar(*bar_);
    result.error = "Sync error: " + synced.error().text();
    result.verified.reset();
    result.elapsed_ms = elapsed_ms();
    return result;
  }

  report(received_, received_, true, false);
  fsops::finish_file_bar(*bar_);
  result.elapsed_ms = elapsed_ms();
  return result;
}

}  // namespace

DownloadResult download_one(const DownloadServices& services, const DownloadItem& item,
                            const std::filesystem::path& folder, console::ConsoleBars& bars, CopyControl& control,
                            const ProgressFn& progress, const DownloadHooks& hooks) {
  Download download(services, item, folder, bars, control, progress, hooks);
  return download.run();
}

}  // namespace vesk::downloader
