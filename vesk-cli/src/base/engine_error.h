// EngineError: the engine's one error type. Its display text, from
// engine_error_text, is what users see of every engine failure. `Aborted`
// is the user's stop, not a failure: test for it with is_aborted(), never
// by text. Plain value; no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

class EngineError {
 public:
  enum class Kind : std::uint8_t {
    DirectoryNotFound,
    DirectoryNotReadable,
    CreateDirectory,
    CopyFile,
    ReadFile,
    WriteReport,
    Aborted,
    Download,
    Decrypt,
    Unzip,
    InsufficientSpace,
  };

  // An Aborted error; also what a default-constructed EngineError is.
  EngineError() = default;

  static EngineError directory_not_found(std::string detail);
  static EngineError directory_not_readable(std::string detail);
  static EngineError create_directory(std::string detail);
  static EngineError copy_file(std::string detail);
  static EngineError read_file(std::string detail);
  static EngineError write_report(std::string detail);
  static EngineError aborted();
  static EngineError download(std::string detail);
  static EngineError decrypt(std::string detail);
  static EngineError unzip(std::string detail);
  static EngineError insufficient_space(std::string destination, std::uint64_t required,
                                        std::uint64_t available);

  Kind kind() const { return kind_; }
  bool is_aborted() const { return kind_ == Kind::Aborted; }
  // The payload text of every kind but Aborted and InsufficientSpace; for
  // InsufficientSpace the destination.
  const std::string& detail() const { return detail_; }
  std::uint64_t required() const { return required_; }
  std::uint64_t available() const { return available_; }

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  EngineError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_ = Kind::Aborted;
  std::string detail_;
  std::uint64_t required_ = 0;
  std::uint64_t available_ = 0;
};

// The display text of `error`, e.g. "Failed to read file: {detail}" or
// "Operation aborted". Never fails.
std::string engine_error_text(const EngineError& error);

}  // namespace vesk
