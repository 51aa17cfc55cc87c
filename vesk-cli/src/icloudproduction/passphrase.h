// Passphrase: the user's OpenPGP passphrase, held in one heap buffer that is
// wiped (OPENSSL_cleanse) when the object ends, so that the secret does not
// outlive the run that needs it. It has no text form: nothing can print it
// into a status line, an error or a report by accident. Moving it moves the
// buffer; it is never copied. A const Passphrase may be read from several
// threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vesk::icloudproduction {

class Passphrase {
 public:
  // Copies the bytes of `text` exactly as given (no trimming, no change of
  // case). The caller wipes its own copy, e.g. with wipe_text.
  explicit Passphrase(std::string_view text);
  Passphrase(Passphrase&& other) noexcept;
  Passphrase& operator=(Passphrase&& other) noexcept;
  Passphrase(const Passphrase&) = delete;
  Passphrase& operator=(const Passphrase&) = delete;
  ~Passphrase();

  std::span<const char> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  void wipe();

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Overwrites every byte of `text` with zeros, then empties it. For texts that
// held a passphrase on their way in (an IPC argument, say).
void wipe_text(std::string& text);

}  // namespace vesk::icloudproduction
