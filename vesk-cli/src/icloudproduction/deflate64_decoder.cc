/*
 * Decompresses a deflate64 stream, pulled from a CompressedSource, into the caller's buffers one
 * read call at a time. A bit reader (refill, consume, bits) takes input bytes least significant
 * bit first. Canonical Huffman tables, each with a 10-bit lookup, turn those bits into symbols,
 * and a 64 KiB circular window keeps recent output for back-references. read drives a state
 * machine through block headers, stored bytes and Huffman-coded symbols. A match longer than the
 * caller's buffer is remembered and finished on the next call, and the first error is kept so that
 * every later read returns it.
 */
#include "icloudproduction/deflate64_decoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace vesk::icloudproduction::zip {
namespace {

// The window size is a power of two, so a position masked with kWindowMask wraps into it. The
// largest distance the tables allow, 49153 plus 14 extra bits of 16383, is 65536, exactly the
// window size.
constexpr std::size_t kWindowSize = 65536;
constexpr std::size_t kWindowMask = kWindowSize - 1;
constexpr unsigned kMaxBits = 15;
// Codes of up to 10 bits are decoded by one lookup in a 1024-entry table; longer ones, up to
// kMaxBits, go through the bit-by-bit loop in decode.
constexpr unsigned kFastBits = 10;

// Indexed by length symbol minus 257, and the value of the symbol's extra bits is added to the
// base. For example, symbol 266 gives base 13 plus one bit, so 13 or 14.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Indexed by distance symbol, with the extra bits added to the base as for lengths: symbol 4 gives
// 5 plus one bit, so 5 or 6.
constexpr std::uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                         49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                         2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic header lists the 3-bit lengths of the code-length alphabet; any
// position it leaves out keeps length 0.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code: a lookup table for codes of up to kFastBits
// bits and the counts and sorted symbols for the longer ones.
struct Huffman {
  struct Fast {
    std::uint16_t symbol = 0;
    std::uint8_t length = 0;  // 0: the code is longer, or no code has these bits
  };
  // The number of codes of each length. count[0] also tallies symbols without a code, but the
  // Kraft check and decoding never read it.
  std::array<std::uint16_t, kMaxBits + 1> count{};
  // Symbols that have a code, sorted by code length and then by symbol number, which is the order
  // in which canonical codes are assigned.
  std::vector<std::uint16_t> symbol;
  std::array<Fast, 1u << kFastBits> fast{};

  // False for an over-subscribed set of lengths.
  bool build(const std::uint8_t* lengths, std::size_t n) {
    count.fill(0);
    fast.fill(Fast{});
    for (std::size_t i = 0; i < n; ++i) ++count[lengths[i]];
    // Kraft check: left is the number of unused codes at the current length, which doubles at each
    // length and drops by one for each code of that length. For lengths {1,1,1} it reaches 2 - 3 =
    // -1 and build fails, while an incomplete set passes.
    int left = 1;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      left <<= 1;
      left -= count[len];
      if (left < 0) return false;
    }
    // offs[len] is where the symbols of length len start in symbol. With one code of length 1 and
    // two of length 2, offs[2] = 1 and offs[3] = 3.
    std::array<std::uint16_t, kMaxBits + 2> offs{};
    for (unsigned len = 1; len <= kMaxBits; ++len) offs[len + 1] = static_cast<std::uint16_t>(offs[len] + count[len]);
    symbol.assign(offs[kMaxBits + 1], 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (lengths[i] != 0) symbol[offs[lengths[i]]++] = static_cast<std::uint16_t>(i);
    }
    // Canonical codes of one length are consecutive, and moving to the next length doubles the
    // next code. Bits arrive first bit lowest, so each code is bit-reversed and fills every slot
    // whose low len bits match it, stepping by 1 << len; a 3-bit code reversed to 5 fills 5, 13,
    // 21 and so on.
    unsigned code = 0;
    std::size_t index = 0;
    for (unsigned len = 1; len <= kFastBits; ++len) {
      for (unsigned k = 0; k < count[len]; ++k, ++code, ++index) {
        unsigned reversed = 0;
        for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
        for (unsigned slot = reversed; slot < (1u << kFastBits); slot += 1u << len) {
          fast[slot] = Fast{symbol[index], static_cast<std::uint8_t>(len)};
        }
      }
      code <<= 1;
    }
    return true;
  }
};

class Deflate64Decoder final : public Decoder {
 public:
  // Input is read from the source in chunks of up to 8192 bytes.
  explicit Deflate64Decoder(CompressedSource source) : source_(source), in_(8192), window_(kWindowSize) {}

  // Returns fewer bytes than out holds only once the stream is done, and 0 on every call after
  // that. A pending match is drained before anything new is decoded.
  Result<std::size_t, std::string> read(std::span<std::byte> out) override {
    std::size_t n = 0;
    while (n < out.size() && error_.empty()) {
      if (copy_left_ > 0) {
        while (copy_left_ > 0 && n < out.size()) {
          // Reading from pos_ - copy_dist_ after each put lets a match overlap its own output:
          // distance 1 with length 5 repeats the last byte five times.
          const std::uint8_t b = window_[(pos_ - copy_dist_) & kWindowMask];
          put(b);
          out[n++] = std::byte{b};
          --copy_left_;
        }
        continue;
      }
      if (state_ == State::Done) break;
      if (state_ == State::Header) {
        read_block_header();
      } else if (state_ == State::Stored) {
        if (stored_left_ == 0) {
          // A stored block ends when its count reaches zero, so a zero-length block emits nothing.
          state_ = final_block_ ? State::Done : State::Header;
          continue;
        }
        const auto b = static_cast<std::uint8_t>(bits(8));
        if (!error_.empty()) break;
        put(b);
        out[n++] = std::byte{b};
        --stored_left_;
      } else {
        decode_symbol(out, n);
      }
    }
    if (!error_.empty()) return unexpected(error_);
    return n;
  }

 private:
  enum class State { Header, Stored, Huffman, Done };

  // Only the first error is kept.
  void fail(const char* text) {
    if (error_.empty()) error_ = text;
  }

  // Keeps at least 32 bits in the bit buffer. Past the end of the input it
  // adds zero bits and counts them, so that a peek near the end is safe and
  // consuming a padded bit is an error.
  void refill() {
    // A byte is added only while 56 or fewer bits are held, which keeps the buffer within 64 bits.
    while (bit_count_ <= 56) {
      // A source read of 0 bytes marks the end of input, and the source is not asked again after
      // that.
      if (in_pos_ == in_len_ && !eof_) {
        auto got = source_.read(in_);
        if (!got) {
          error_ = std::move(got).error();
          return;
        }
        in_pos_ = 0;
        in_len_ = *got;
        if (in_len_ == 0) eof_ = true;
      }
      if (in_pos_ == in_len_) {
        // Past the end, zero bits are counted in until 32 are held. The buffer's upper bits are
        // already zero because consume shifts zeros in.
        if (bit_count_ >= 32) return;
        bit_count_ += 8;
        padding_ += 8;
        continue;
      }
      bit_buf_ |= static_cast<std::uint64_t>(std::to_integer<unsigned>(in_[in_pos_++])) << bit_count_;
      bit_count_ += 8;
    }
  }

  void consume(unsigned n) {
    bit_buf_ >>= n;
    bit_count_ -= n;
    // Real bits sit below the padding, so once fewer than padding_ bits remain, a padded bit has
    // been taken.
    if (bit_count_ < padding_) fail("unexpected end of compressed data");
  }

  std::uint32_t bits(unsigned n) {
    if (n == 0) return 0;
    if (bit_count_ < 32) refill();
    if (!error_.empty()) return 0;
    const auto v = static_cast<std::uint32_t>(bit_buf_ & ((std::uint64_t{1} << n) - 1));
    consume(n);
    return v;
  }

  // Returns the symbol, or -1 with error_ set. It peeks before consuming, so only the matched
  // code's length leaves the buffer.
  int decode(const Huffman& h) {
    if (bit_count_ < 32) refill();
    if (!error_.empty()) return -1;
    const Huffman::Fast f = h.fast[bit_buf_ & ((1u << kFastBits) - 1)];
    if (f.length != 0) {
      consume(f.length);
      return error_.empty() ? f.symbol : -1;
    }
    // code gathers bits in the order they were sent, first is the first code of the current
    // length, and index is where that length's symbols start. When code - count < first, code lies
    // among this length's codes.
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>((bit_buf_ >> (len - 1)) & 1u);
      const int count = h.count[len];
      if (code - count < first) {
        consume(len);
        return error_.empty() ? h.symbol[static_cast<std::size_t>(index + (code - first))] : -1;
      }
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    fail("invalid Huffman code");
    return -1;
  }

  // pos_ counts every byte produced, and only its low 16 bits pick the slot.
  void put(std::uint8_t b) {
    window_[pos_ & kWindowMask] = b;
    ++pos_;
  }

  void read_block_header() {
    // A header is requested after each block, so after the final block this ends the stream.
    if (final_block_) {
      state_ = State::Done;
      return;
    }
    final_block_ = bits(1) != 0;
    const std::uint32_t type = bits(2);
    if (!error_.empty()) return;
    if (type == 0) {
      // A stored block starts on a byte boundary. The buffer only gains whole bytes, so bit_count_
      // % 8 is the number of bits left in the current byte.
      consume(bit_count_ % 8);
      const std::uint32_t len = bits(16);
      const std::uint32_t nlen = bits(16);
      if (!error_.empty()) return;
      // NLEN must be the ones' complement of LEN: for example, LEN 5 needs NLEN 0xfffa.
      if ((len ^ 0xffffu) != nlen) return fail("invalid stored block length");
      stored_left_ = len;
      state_ = State::Stored;
    } else if (type == 1) {
      // These fixed lengths are not over-subscribed, so neither build can fail. Symbols 286 and
      // 287 get codes here but are rejected in decode_symbol.
      std::uint8_t lengths[288 + 32];
      for (int i = 0; i < 144; ++i) lengths[i] = 8;
      for (int i = 144; i < 256; ++i) lengths[i] = 9;
      for (int i = 256; i < 280; ++i) lengths[i] = 7;
      for (int i = 280; i < 288; ++i) lengths[i] = 8;
      for (int i = 288; i < 320; ++i) lengths[i] = 5;
      lit_.build(lengths, 288);
      dist_.build(lengths + 288, 32);
      state_ = State::Huffman;
    } else if (type == 2) {
      read_dynamic_tables();
      if (error_.empty()) state_ = State::Huffman;
    } else {
      fail("invalid block type");
    }
  }

  void read_dynamic_tables() {
    // These counts allow up to 288 literal/length lengths and 32 distance lengths, which is why
    // lengths holds 320 entries.
    const unsigned nlen = bits(5) + 257;
    const unsigned ndist = bits(5) + 1;
    const unsigned ncode = bits(4) + 4;
    if (!error_.empty()) return;
    std::uint8_t lengths[288 + 32] = {};
    for (unsigned i = 0; i < ncode; ++i) lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(bits(3));
    if (!error_.empty()) return;
    Huffman codes;
    if (!codes.build(lengths, 19)) return fail("invalid code lengths code");
    std::fill(std::begin(lengths), std::end(lengths), 0);
    unsigned index = 0;
    // Literal/length and distance lengths form one sequence, so a repeat may run from one part
    // into the other.
    while (index < nlen + ndist) {
      const int sym = decode(codes);
      if (sym < 0) return fail("invalid code lengths code");
      if (sym < 16) {
        lengths[index++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      std::uint8_t value = 0;
      unsigned repeat;
      // 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11 to
      // 138 zeros; for example, 18 with extra bits 127 gives 138 zeros.
      if (sym == 16) {
        if (index == 0) return fail("repeated length with no first length");
        value = lengths[index - 1];
        repeat = 3 + bits(2);
      } else if (sym == 17) {
        repeat = 3 + bits(3);
      } else {
        repeat = 11 + bits(7);
      }
      if (!error_.empty()) return;
      if (index + repeat > nlen + ndist) return fail("too many code lengths");
      while (repeat-- > 0) lengths[index++] = value;
    }
    // Position 256 is always written because nlen is at least 257. Without an end-of-block code, a
    // block could never end.
    if (lengths[256] == 0) return fail("no end-of-block code");
    if (!lit_.build(lengths, nlen)) return fail("invalid literal/length code");
    if (!dist_.build(lengths + nlen, ndist)) return fail("invalid distance code");
  }

  // Emits one literal, ends the block, or sets up a match that read then copies; n advances only
  // for literals.
  void decode_symbol(std::span<std::byte> out, std::size_t& n) {
    const int sym = decode(lit_);
    if (sym < 0) return;
    if (sym < 256) {
      put(static_cast<std::uint8_t>(sym));
      out[n++] = std::byte{static_cast<std::uint8_t>(sym)};
      return;
    }
    if (sym == 256) {
      state_ = State::Header;
      return;
    }
    const unsigned li = static_cast<unsigned>(sym) - 257;
    if (li >= 29) return fail("invalid literal/length symbol");
    const std::uint32_t length = kLengthBase[li] + bits(kLengthExtra[li]);
    const int dsym = decode(dist_);
    if (dsym < 0) return;
    if (dsym >= 32) return fail("invalid distance symbol");
    const std::uint32_t dist = kDistBase[dsym] + bits(kDistExtra[dsym]);
    if (!error_.empty()) return;
    // A distance may not reach before the first byte produced. Because each byte is read before it
    // is overwritten, any distance allowed here names a byte still held in the window.
    if (dist > pos_) return fail("invalid distance too far back");
    copy_left_ = length;
    copy_dist_ = dist;
  }

  CompressedSource source_;
  std::vector<std::byte> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  bool eof_ = false;
  // Bits are taken from the low end, and bit_count_ includes the padding_ zero bits added after
  // the end of input.
  std::uint64_t bit_buf_ = 0;
  unsigned bit_count_ = 0;
  unsigned padding_ = 0;

  std::vector<std::uint8_t> window_;
  std::uint64_t pos_ = 0;  // bytes produced so far
  // Bytes of the current match still to be copied, kept across read calls.
  std::uint32_t copy_left_ = 0;
  std::uint32_t copy_dist_ = 0;
  std::uint32_t stored_left_ = 0;

  State state_ = State::Header;
  bool final_block_ = false;
  Huffman lit_;
  Huffman dist_;
  std::string error_;
};

}  // namespace

// Each call returns a decoder with its own window, bit buffer and state.
std::unique_ptr<Decoder> make_deflate64_decoder(CompressedSource source) {
  return std::make_unique<Deflate64Decoder>(source);
}

}  // namespace vesk::icloudproduction::zip
