/*
 * Decoders that turn one zip entry's compressed bytes into its plain bytes, one per supported
 * method. A CompressedSource reads only the entry's own byte range of the archive. BufferedDecoder
 * keeps a refillable input buffer over that source, and each library-backed decoder feeds that
 * buffer to its library until some output appears. make_decoder picks the decoder by method,
 * starts it, and returns error text when it cannot. Every read returns the bytes written into the
 * caller's span, 0 once the data has ended, or error text.
 */
#include "icloudproduction/zip_decoder.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "icloudproduction/deflate64_decoder.h"
#include "icloudproduction/zip_format.h"

namespace vesk::icloudproduction::zip {

// Reads at most remaining_ bytes at offset_ and advances both, so no read ever passes the entry's
// range. For example, with 100 bytes left and an 8192-byte buffer, only 100 are asked for. An
// empty range or buffer gives 0. A read of 0 while bytes are still owed means the file is shorter
// than the entry claims.
Result<std::size_t, std::string> CompressedSource::read(std::span<std::byte> buf) {
  if (remaining_ == 0 || buf.empty()) return std::size_t{0};
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
  auto got = file_->read_at(offset_, buf.first(want));
  if (!got) return unexpected(got.error().text());
  if (*got == 0) return unexpected(std::string("the archive ends inside an entry's data"));
  offset_ += *got;
  remaining_ -= *got;
  return *got;
}

namespace {

// Size of each read of compressed input into the buffer.
constexpr std::size_t kInputBuffer = 8192;
constexpr const char* kTruncated = "unexpected end of compressed data";
// XZ and LZMA streams may name a dictionary of up to 1.5 GiB; refuse more
// memory than that, so that a hostile archive cannot make a decoder allocate
// without bound. Real archives need a small fraction of it.
constexpr std::uint64_t kXzMemoryLimit = std::uint64_t{1600} << 20;
// Cap on the LZMA dictionary that init_lzma honours: 1.5 GiB, the same bound as the XZ memory
// limit above.
constexpr std::uint32_t kMaxLzmaDictionary = std::uint32_t{1536} << 20;

// A decoder over a library that takes input in a buffer it consumes.
class BufferedDecoder : public Decoder {
 protected:
  // The source is copied into the decoder, which then owns its own read position.
  explicit BufferedDecoder(CompressedSource source) : source_(source), in_(kInputBuffer) {}

  // Makes input available unless the source is exhausted; false on error.
  bool refill(std::string& error) {
    // Reads only once every buffered byte is consumed. A read of 0 sets source_done_, after which
    // no further read is made.
    if (in_pos_ < in_len_ || source_done_) return true;
    auto got = source_.read(in_);
    if (!got) {
      error = std::move(got).error();
      return false;
    }
    in_pos_ = 0;
    in_len_ = *got;
    source_done_ = in_len_ == 0;
    return true;
  }
  // True only when nothing is buffered and the source has ended.
  bool input_exhausted() const { return in_pos_ == in_len_ && source_done_; }
  const std::uint8_t* in_data() const { return reinterpret_cast<const std::uint8_t*>(in_.data()) + in_pos_; }
  std::size_t in_avail() const { return in_len_ - in_pos_; }
  void consumed(std::size_t n) { in_pos_ += n; }

  CompressedSource source_;
  std::vector<std::byte> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  bool source_done_ = false;
  // Set by a subclass at the stream's end; later reads then return 0.
  bool done_ = false;
};

// Stored entries pass straight through, bounded only by the source's range.
class StoredDecoder final : public Decoder {
 public:
  explicit StoredDecoder(CompressedSource source) : source_(source) {}
  Result<std::size_t, std::string> read(std::span<std::byte> out) override { return source_.read(out); }

 private:
  CompressedSource source_;
};

class InflateDecoder final : public BufferedDecoder {
 public:
  explicit InflateDecoder(CompressedSource source) : BufferedDecoder(source) {}
  ~InflateDecoder() override {
    if (ready_) inflateEnd(&z_);
  }
  bool init() {
    // A negative window size asks zlib for raw deflate data, without a zlib header or trailer, as
    // zip stores it.
    ready_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    return ready_;
  }

  // Each pass refills, runs inflate, and returns once any output exists. Z_BUF_ERROR only means no
  // progress with what was given, so the loop refills and tries again. It fails as truncated only
  // when nothing came out and no input is left.
  Result<std::size_t, std::string> read(std::span<std::byte> out) override {
    if (done_ || out.empty()) return std::size_t{0};
    std::string error;
    for (;;) {
      if (!refill(error)) return unexpected(error);
      z_.next_in = const_cast<Bytef*>(in_data());
      z_.avail_in = static_cast<uInt>(in_avail());
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      // avail_out is a uInt: capping at 1 GiB keeps a very large span from being cut short by the
      // cast.
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
      const uInt before_out = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // in_avail() still counts the bytes from before the call, so the difference is what inflate
      // took. For example, 8192 in and 100 left gives 8092 consumed.
      consumed(in_avail() - z_.avail_in);
      const std::size_t produced = before_out - z_.avail_out;
      if (rc == Z_STREAM_END) {
        done_ = true;
        return produced;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return unexpected(std::string("deflate data error: ") + (z_.msg ? z_.msg : "corrupt data"));
      }
      if (produced > 0) return produced;
      if (input_exhausted()) return unexpected(std::string(kTruncated));
    }
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

class Bzip2Decoder final : public BufferedDecoder {
 public:
  explicit Bzip2Decoder(CompressedSource source) : BufferedDecoder(source) {}
  ~Bzip2Decoder() override {
    if (ready_) BZ2_bzDecompressEnd(&bz_);
  }
  bool init() {
    // Default verbosity and the normal, not small-memory, algorithm.
    ready_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
    return ready_;
  }

  Result<std::size_t, std::string> read(std::span<std::byte> out) override {
    if (done_ || out.empty()) return std::size_t{0};
    std::string error;
    for (;;) {
      if (!refill(error)) return unexpected(error);
      bz_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in_data()));
      bz_.avail_in = static_cast<unsigned>(in_avail());
      bz_.next_out = reinterpret_cast<char*>(out.data());
      bz_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), 1u << 30));
      const unsigned before_out = bz_.avail_out;
      const int rc = BZ2_bzDecompress(&bz_);
      consumed(in_avail() - bz_.avail_in);
      const std::size_t produced = before_out - bz_.avail_out;
      if (rc == BZ_STREAM_END) {
        done_ = true;
        return produced;
      }
      // Any code other than BZ_OK and BZ_STREAM_END is fatal; its number goes into the text.
      if (rc != BZ_OK) return unexpected("bzip2 data error " + std::to_string(rc));
      if (produced > 0) return produced;
      if (input_exhausted()) return unexpected(std::string(kTruncated));
    }
  }

 private:
  bz_stream bz_{};
  bool ready_ = false;
};

// LZMA_BUF_ERROR means the decoder could go no further, and is reported as truncation.
std::string lzma_error_text(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "the stream needs more memory than allowed";
    case LZMA_FORMAT_ERROR: return "not an XZ stream";
    case LZMA_OPTIONS_ERROR: return "unsupported compression options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return kTruncated;
    default: return "LZMA error " + std::to_string(static_cast<int>(rc));
  }
}

enum class LzmaEnd : std::uint8_t { RecordedSize, Marker };

// XZ (method 95) streams, and the raw LZMA data of method 14 once its small
// header is read. LZMA data may end without an end marker, so it ends after
// `limit` bytes of output unless its entry announces the marker.
class LzmaDecoder final : public BufferedDecoder {
 public:
  // left_ is the output still allowed; recorded_ keeps the entry's recorded size for the check of
  // data that lacks its end marker.
  LzmaDecoder(CompressedSource source, std::uint64_t limit) : BufferedDecoder(source), left_(limit), recorded_(limit) {}
  ~LzmaDecoder() override { lzma_end(&strm_); }

  Result<void, std::string> init_xz() {
    // An XZ stream marks its own end, so its output has no limit.
    left_ = UINT64_MAX;
    const lzma_ret rc = lzma_stream_decoder(&strm_, kXzMemoryLimit, 0);
    if (rc != LZMA_OK) return unexpected(lzma_error_text(rc));
    return {};
  }

  Result<void, std::string> init_lzma(LzmaEnd end) {
    // Version (2 bytes), size of the properties (2 bytes), properties.
    std::uint8_t header[4];
    VESK_TRY(take(header, 4));
    // The properties size is a little-endian 16-bit value; LZMA1 properties are always 5 bytes.
    const std::size_t props_size = header[2] | header[3] << 8;
    if (props_size != 5) return unexpected(std::string("unsupported LZMA properties"));
    std::uint8_t props[5];
    VESK_TRY(take(props, 5));
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, props, 5) != LZMA_OK) {
      return unexpected(std::string("unsupported LZMA properties"));
    }
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // A window larger than the whole output is never used, and none larger
    // than the format's practical maximum is honoured: a hostile header (or
    // a hostile recorded size) must not make the decoder ask for gigabytes.
    const std::uint64_t useful =
        std::min<std::uint64_t>(std::max<std::uint64_t>(left_, LZMA_DICT_SIZE_MIN), kMaxLzmaDictionary);
    // For example, a recorded size of 1 MiB under a header asking for a 64 MiB dictionary sets the
    // dictionary to 1 MiB.
    if (options->dict_size > useful) options->dict_size = static_cast<std::uint32_t>(useful);
    const lzma_ret rc = lzma_raw_decoder(&strm_, filters);
    // The options were allocated by lzma_properties_decode; they are freed once the raw decoder
    // has been set up from them.
    std::free(options);
    if (rc != LZMA_OK) return unexpected(lzma_error_text(rc));
    if (end == LzmaEnd::Marker) {
      // Decoded up to the marker, but at most one byte past the recorded
      // size: that byte is enough for the caller's size check to refuse
      // the entry, and it needs no longer window than the one sized above.
      until_marker_ = true;
      // UINT64_MAX already means no limit, so it is left alone rather than wrapped to 0.
      if (left_ != UINT64_MAX) ++left_;
    }
    return {};
  }

  Result<std::size_t, std::string> read(std::span<std::byte> out) override {
    // left_ reaching 0 is how data without an end marker ends: later reads give 0.
    if (done_ || out.empty() || left_ == 0) return std::size_t{0};
    std::string error;
    for (;;) {
      if (!refill(error)) return unexpected(error);
      strm_.next_in = in_data();
      strm_.avail_in = in_avail();
      strm_.next_out = reinterpret_cast<std::uint8_t*>(out.data());
      // Output is capped at left_, so a recorded-size entry never yields more than its size (or
      // one byte more with a marker).
      strm_.avail_out = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
      const std::size_t before_out = strm_.avail_out;
      // LZMA_FINISH tells liblzma that no input follows, so a stream cut short is reported rather
      // than awaited.
      const lzma_ret rc = lzma_code(&strm_, input_exhausted() ? LZMA_FINISH : LZMA_RUN);
      consumed(in_avail() - strm_.avail_in);
      const std::size_t produced = before_out - strm_.avail_out;
      if (left_ != UINT64_MAX) left_ -= produced;
      total_ += produced;
      if (rc == LZMA_STREAM_END) {
        done_ = true;
        return produced;
      }
      // Some writers announce the marker and leave it out; data that ends
      // exactly at the recorded size is whole all the same.
      const bool ended_without_marker =
          until_marker_ && produced == 0 && input_exhausted() && total_ == recorded_;
      if (ended_without_marker && (rc == LZMA_OK || rc == LZMA_BUF_ERROR)) {
        done_ = true;
        return std::size_t{0};
      }
      // Any other code, LZMA_BUF_ERROR included, fails with its text.
      if (rc != LZMA_OK) return unexpected(lzma_error_text(rc));
      if (produced > 0) return produced;
      if (input_exhausted()) return unexpected(std::string(kTruncated));
    }
  }

 private:
  // Copies exactly n header bytes from the buffered input ahead of the compressed data. Running
  // out first is truncation.
  Result<void, std::string> take(std::uint8_t* dst, std::size_t n) {
    std::string error;
    while (n > 0) {
      if (!refill(error)) return unexpected(error);
      if (input_exhausted()) return unexpected(std::string(kTruncated));
      const std::size_t k = std::min(n, in_avail());
      std::copy_n(in_data(), k, dst);
      consumed(k);
      dst += k;
      n -= k;
    }
    return {};
  }

  lzma_stream strm_ = LZMA_STREAM_INIT;
  std::uint64_t left_;
  std::uint64_t recorded_;
  std::uint64_t total_ = 0;
  bool until_marker_ = false;
};

class ZstdDecoder final : public BufferedDecoder {
 public:
  // ZSTD_createDStream may return null; init checks for it before any use.
  explicit ZstdDecoder(CompressedSource source) : BufferedDecoder(source), ds_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(ds_); }
  bool init() { return ds_ != nullptr && !ZSTD_isError(ZSTD_initDStream(ds_)); }

  Result<std::size_t, std::string> read(std::span<std::byte> out) override {
    if (done_ || out.empty()) return std::size_t{0};
    std::string error;
    for (;;) {
      if (!refill(error)) return unexpected(error);
      // A frame that ended fully flushed with no input after it ends the data.
      if (input_exhausted() && !frame_open_) {
        done_ = true;
        return std::size_t{0};
      }
      ZSTD_inBuffer in{in_data(), in_avail(), 0};
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(ds_, &o, &in);
      consumed(in.pos);
      if (ZSTD_isError(rc)) return unexpected(std::string("zstd data error: ") + ZSTD_getErrorName(rc));
      // A nonzero hint means the current frame is not yet fully decoded or flushed. At 0, the next
      // input starts a new frame, so concatenated frames are decoded one after another.
      frame_open_ = rc != 0;
      if (o.pos > 0) return o.pos;
      // Truncated only when no output came, the input is gone, and a frame is still open.
      if (input_exhausted() && frame_open_) return unexpected(std::string(kTruncated));
    }
  }

 private:
  ZSTD_DStream* ds_;
  bool frame_open_ = true;  // no frame read yet counts as an unfinished one
};

}  // namespace

// `flags` matters only for LZMA, where it chooses the end-marker mode. `uncompressed_size` matters
// only for LZMA and XZ, as the output limit. An unknown method fails with its number.
Result<std::unique_ptr<Decoder>, std::string> make_decoder(std::uint16_t method, std::uint16_t flags,
                                                           CompressedSource source, std::uint64_t uncompressed_size) {
  // Shared text for the methods whose library setup can fail.
  const std::string setup_failed = "cannot start the decoder of method " + std::to_string(method);
  switch (method) {
    case kMethodStored:
      return std::unique_ptr<Decoder>(std::make_unique<StoredDecoder>(source));
    case kMethodDeflate: {
      auto d = std::make_unique<InflateDecoder>(source);
      if (!d->init()) return unexpected(setup_failed);
      return std::unique_ptr<Decoder>(std::move(d));
    }
    case kMethodDeflate64:
      return make_deflate64_decoder(source);
    case kMethodBzip2: {
      auto d = std::make_unique<Bzip2Decoder>(source);
      if (!d->init()) return unexpected(setup_failed);
      return std::unique_ptr<Decoder>(std::move(d));
    }
    case kMethodLzma: {
      auto d = std::make_unique<LzmaDecoder>(source, uncompressed_size);
      // With the end-marker flag the data is decoded up to the marker; without it, up to the
      // recorded size.
      VESK_TRY(d->init_lzma((flags & kFlagLzmaEndMarker) != 0 ? LzmaEnd::Marker : LzmaEnd::RecordedSize));
      return std::unique_ptr<Decoder>(std::move(d));
    }
    case kMethodXz: {
      auto d = std::make_unique<LzmaDecoder>(source, uncompressed_size);
      VESK_TRY(d->init_xz());
      return std::unique_ptr<Decoder>(std::move(d));
    }
    case kMethodZstd: {
      auto d = std::make_unique<ZstdDecoder>(source);
      if (!d->init()) return unexpected(setup_failed);
      return std::unique_ptr<Decoder>(std::move(d));
    }
    default:
      return unexpected("unsupported compression method " + std::to_string(method));
  }
}

}  // namespace vesk::icloudproduction::zip
