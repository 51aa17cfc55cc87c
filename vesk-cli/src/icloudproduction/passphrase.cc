/*
 * Passphrase keeps its bytes plus a trailing NUL in one heap array. The array is wiped with
 * OPENSSL_cleanse on destruction or when the object is assigned over. A move takes the array and
 * leaves the source with size 0.
 */
#include "icloudproduction/passphrase.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace vesk::icloudproduction {

// The extra byte holds a NUL after the text.
Passphrase::Passphrase(std::string_view text) : data_(new char[text.size() + 1]), size_(text.size()) {
  std::memcpy(data_.get(), text.data(), text.size());
  data_[size_] = '\0';
}

Passphrase::Passphrase(Passphrase&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

Passphrase& Passphrase::operator=(Passphrase&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Passphrase::~Passphrase() { wipe(); }

void Passphrase::wipe() {
  // size_ + 1 also covers the trailing NUL.
  if (data_) OPENSSL_cleanse(data_.get(), size_ + 1);
  data_.reset();
  size_ = 0;
}

void wipe_text(std::string& text) {
  // The whole capacity: a text that shrank may still hold old bytes past its end.
  text.resize(text.capacity());
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace vesk::icloudproduction
