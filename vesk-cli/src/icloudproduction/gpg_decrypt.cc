#include "icloudproduction/gpg_decrypt.h"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstring>
#include <optional>
#include <vector>

#include "icloudproduction/file_tree.h"

namespace vesk::icloudproduction {
namespace {

constexpr const char* kIncorrectPassphrase = "Decryption failed: incorrect passphrase";
constexpr const char* kNotProtected =
    "Decryption refused: the message is not integrity protected, so a change to it could not be detected";
constexpr const char* kIntegrityFailed =
    "Decryption failed: the message was altered or damaged (integrity check failed)";
constexpr std::size_t kOutputBuffer = 8192;

enum class Protection : std::uint8_t { Unknown, Unprotected, Protected };

// How the message's data is protected, as far as librnp has seen it: known
// once decryption has started, before the first plaintext byte. Only a
// modification detection code or AEAD lets a change to the ciphertext be
// noticed; plain CFB (and data that was never encrypted) does not.
Protection protection_of(rnp_op_verify_t op) {
  char* mode = nullptr;
  if (op == nullptr || rnp_op_verify_get_protection_info(op, &mode, nullptr, nullptr) != RNP_SUCCESS ||
      mode == nullptr) {
    return Protection::Unknown;
  }
  const std::string_view m(mode);
  const Protection p = m == "cfb-mdc" || m.starts_with("aead") ? Protection::Protected : Protection::Unprotected;
  rnp_buffer_destroy(mode);
  return p;
}

bool integrity_verified(rnp_op_verify_t op) {
  bool valid = false;
  return rnp_op_verify_get_protection_info(op, nullptr, nullptr, &valid) == RNP_SUCCESS && valid;
}

// Answers librnp's one request for the passphrase of a message's
// password-encrypted session keys; librnp then tries it on each of them in
// message order. A second request (librnp would only repeat the same
// passphrase) and every request for a secret key's password are refused.
struct PasswordHelper {
  const Passphrase& passphrase;
  bool given = false;

  static bool provide(rnp_ffi_t, void* app_ctx, rnp_key_handle_t key, const char* context, char buf[],
                      std::size_t buf_len) {
    auto* self = static_cast<PasswordHelper*>(app_ctx);
    if (key != nullptr || self->given || context == nullptr || std::strcmp(context, "decrypt (symmetric)") != 0) {
      return false;
    }
    self->given = true;
    const std::span<const char> bytes = self->passphrase.bytes();
    if (bytes.size() >= buf_len) return false;
    // librnp holds `buf` in memory that it wipes itself once the key is derived.
    std::memcpy(buf, bytes.data(), bytes.size());
    buf[bytes.size()] = '\0';
    return true;
  }
};

// The two ends of the stream: the encrypted input, read through the
// platform file system, and the plaintext output, whose temporary file is
// created only when librnp delivers its first byte.
struct Streams {
  platform::FileSystem& fs;
  std::filesystem::path output;
  platform::ReadableFile& input;
  std::optional<OsError> read_error;
  std::optional<OsError> write_error;
  std::optional<PartialFile> partial;
  std::vector<std::byte> buffer;
  rnp_op_verify_t op = nullptr;
  bool unprotected = false;
  fsops::TemporaryLog* temporaries = nullptr;

  static bool read(void* app_ctx, void* buf, std::size_t len, std::size_t* read) {
    auto* self = static_cast<Streams*>(app_ctx);
    auto n = self->input.read(std::span<std::byte>(static_cast<std::byte*>(buf), len));
    if (!n) {
      self->read_error = n.error();
      return false;
    }
    *read = *n;
    return true;
  }

  static bool write(void* app_ctx, const void* buf, std::size_t len) {
    auto* self = static_cast<Streams*>(app_ctx);
    return self->append(std::span<const std::byte>(static_cast<const std::byte*>(buf), len));
  }

  bool append(std::span<const std::byte> data) {
    if (write_error || unprotected) return false;
    if (!partial) {
      // Refused before a byte of its plaintext reaches the disk.
      if (protection_of(op) != Protection::Protected) {
        unprotected = true;
        return false;
      }
      auto made = create_partial_file(fs, output, temporaries);
      if (!made) {
        write_error = made.error();
        return false;
      }
      partial = std::move(made).value();
      buffer.reserve(kOutputBuffer);
    }
    if (buffer.size() + data.size() > kOutputBuffer && !flush()) return false;
    if (data.size() >= kOutputBuffer) {
      auto r = partial->file->write_all(data);
      if (!r) write_error = r.error();
      return r.has_value();
    }
    buffer.insert(buffer.end(), data.begin(), data.end());
    return true;
  }

  bool flush() {
    if (buffer.empty()) return true;
    auto r = partial->file->write_all(buffer);
    buffer.clear();
    if (!r) write_error = r.error();
    return r.has_value();
  }
};

struct RnpHandles {
  rnp_ffi_t ffi = nullptr;
  rnp_input_t input = nullptr;
  rnp_output_t output = nullptr;
  rnp_op_verify_t op = nullptr;
  ~RnpHandles() {
    if (op) rnp_op_verify_destroy(op);
    if (input) rnp_input_destroy(input);
    if (output) rnp_output_destroy(output);
    if (ffi) rnp_ffi_destroy(ffi);
  }
};

}  // namespace

std::string decrypted_file_name(std::string_view encrypted_name) {
  constexpr std::string_view kGpg = ".gpg";
  if (encrypted_name.size() > kGpg.size() && encrypted_name.ends_with(kGpg)) {
    return std::string(encrypted_name.substr(0, encrypted_name.size() - kGpg.size()));
  }
  return std::string(encrypted_name) + ".zip";
}

Result<void> decrypt_gpg_file(platform::FileSystem& fs, const std::filesystem::path& input,
                              const std::filesystem::path& output, const Passphrase& passphrase,
                              fsops::TemporaryLog* temporaries) {
  auto in = fs.open_read(input);
  if (!in) return EngineError::decrypt(in.error().text());

  PasswordHelper helper{passphrase};
  Streams streams{fs, output, **in, {}, {}, {}, {}, nullptr, false, temporaries};
  rnp_result_t rc = RNP_SUCCESS;
  Protection protection = Protection::Unknown;
  bool verified = false;
  bool key_opened = false;
  {
    RnpHandles rnp;
    const auto failed = [&](rnp_result_t r) {
      rc = r;
      return r != RNP_SUCCESS;
    };
    bool ok = !failed(rnp_ffi_create(&rnp.ffi, RNP_KEYSTORE_GPG, RNP_KEYSTORE_GPG)) &&
              !failed(rnp_ffi_set_pass_provider(rnp.ffi, &PasswordHelper::provide, &helper)) &&
              !failed(rnp_input_from_callback(&rnp.input, &Streams::read, nullptr, &streams)) &&
              !failed(rnp_output_to_callback(&rnp.output, &Streams::write, nullptr, &streams)) &&
              !failed(rnp_op_verify_create(&rnp.op, rnp.ffi, rnp.input, rnp.output));
    if (ok) {
      streams.op = rnp.op;
      ok = !failed(rnp_op_verify_set_flags(rnp.op, RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT)) &&
           !failed(rnp_op_verify_execute(rnp.op));
      protection = protection_of(rnp.op);
    }
    if (!ok) {
      // librnp answers "not supported" when no password-encrypted session
      // key yields a usable key with the passphrase (a wrong passphrase
      // decrypts a stored session key to garbage): no key opened, so the
      // passphrase did not fit.
      rnp_symenc_handle_t used = nullptr;
      const bool asked = rnp.op != nullptr && rnp_op_verify_get_used_symenc(rnp.op, &used) == RNP_SUCCESS;
      if (rc == RNP_ERROR_NOT_SUPPORTED && helper.given && asked && used == nullptr) {
        rc = RNP_ERROR_BAD_PASSWORD;
      }
      key_opened = asked && used != nullptr;
    } else {
      verified = integrity_verified(rnp.op);
      (void)failed(rnp_output_finish(rnp.output));
    }
  }

  // From here the temporary file, if any, goes unless it is published.
  std::optional<PartialGuard> guard;
  if (streams.partial) guard.emplace(fs, streams.partial->path);

  if (streams.read_error) return EngineError::decrypt(streams.read_error->text());
  // Without protection a damaged message may fail anywhere, or not at all:
  // what matters is that it could never be trusted.
  if (streams.unprotected || (protection == Protection::Unprotected && (key_opened || rc == RNP_SUCCESS))) {
    return EngineError::decrypt(kNotProtected);
  }
  if (streams.write_error) return EngineError::decrypt(streams.write_error->text());
  if (rc == RNP_ERROR_BAD_PASSWORD || rc == RNP_ERROR_NO_SUITABLE_KEY) {
    return EngineError::decrypt(kIncorrectPassphrase);
  }
  // Once a session key has opened the data, librnp reports a changed or cut
  // short ciphertext (a failed MDC or AEAD tag, a broken packet inside) as a
  // generic failure: it is the file that is at fault.
  if (rc != RNP_SUCCESS) return EngineError::decrypt(key_opened ? kIntegrityFailed : rnp_result_to_string(rc));
  // An empty plaintext never reached the check in the writer.
  if (protection != Protection::Protected) return EngineError::decrypt(kNotProtected);
  if (!verified) return EngineError::decrypt(kIntegrityFailed);

  if (!streams.partial) {
    // An empty plaintext never reached the writer: its file is made here.
    auto made = create_partial_file(fs, output, temporaries);
    if (!made) return EngineError::decrypt(made.error().text());
    streams.partial = std::move(made).value();
    guard.emplace(fs, streams.partial->path);
  }
  if (!streams.flush()) return EngineError::decrypt(streams.write_error->text());
  // A later run resumes from a decrypted file it finds: its name must never
  // reach the disk before its bytes.
  if (auto r = streams.partial->file->sync(); !r) return EngineError::decrypt(r.error().text());
  streams.partial->file.reset();
  if (auto r = fs.rename(streams.partial->path, output, platform::RenameMode::Replace); !r) {
    return EngineError::decrypt(r.error().text());
  }
  guard->release();
  return {};
}

}  // namespace vesk::icloudproduction
