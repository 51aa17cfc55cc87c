/*
 * Builds EngineError values through named factories and turns any of them into the text users see.
 * Most factories pass a Kind and its detail to the private constructor. aborted is simply the
 * default value. insufficient_space also stores two byte counts. engine_error_text switches on the
 * kind: it puts the detail unchanged after a fixed prefix, or for InsufficientSpace lays out the
 * required, available and missing sizes with format_size.
 */
#include "base/engine_error.h"

#include "base/format_size.h"

namespace vesk {

EngineError EngineError::directory_not_found(std::string d) { return {Kind::DirectoryNotFound, std::move(d)}; }
EngineError EngineError::directory_not_readable(std::string d) { return {Kind::DirectoryNotReadable, std::move(d)}; }
EngineError EngineError::create_directory(std::string d) { return {Kind::CreateDirectory, std::move(d)}; }
EngineError EngineError::copy_file(std::string d) { return {Kind::CopyFile, std::move(d)}; }
EngineError EngineError::read_file(std::string d) { return {Kind::ReadFile, std::move(d)}; }
EngineError EngineError::write_report(std::string d) { return {Kind::WriteReport, std::move(d)}; }
// The default constructor already gives Kind::Aborted with an empty detail, so this factory takes
// no argument.
EngineError EngineError::aborted() { return {}; }
EngineError EngineError::download(std::string d) { return {Kind::Download, std::move(d)}; }
EngineError EngineError::decrypt(std::string d) { return {Kind::Decrypt, std::move(d)}; }
EngineError EngineError::unzip(std::string d) { return {Kind::Unzip, std::move(d)}; }

EngineError EngineError::insufficient_space(std::string destination, std::uint64_t required,
                                            std::uint64_t available) {
  // The private constructor sets only kind and detail, so the byte counts are filled in on a named
  // value afterwards.
  EngineError e(Kind::InsufficientSpace, std::move(destination));
  e.required_ = required;
  e.available_ = available;
  return e;
}

std::string engine_error_text(const EngineError& e) {
  using K = EngineError::Kind;
  switch (e.kind()) {
    case K::DirectoryNotFound: return "Directory not found: " + e.detail();
    case K::DirectoryNotReadable: return "Directory not readable: " + e.detail();
    case K::CreateDirectory: return "Failed to create directory: " + e.detail();
    case K::CopyFile: return "Failed to copy file: " + e.detail();
    case K::ReadFile: return "Failed to read file: " + e.detail();
    case K::WriteReport: return "Failed to write report: " + e.detail();
    case K::Aborted: return "Operation aborted";
    case K::Download: return "Failed to download file: " + e.detail();
    case K::Decrypt: return "Failed to decrypt GPG file: " + e.detail();
    case K::Unzip: return "Failed to unzip archive: " + e.detail();
    case K::InsufficientSpace: {
      // Subtracting only when required exceeds available keeps the unsigned difference from
      // wrapping. For example, 5,000,000,000 required and 1,073,741,824 available give
      // 3,926,258,176, shown as 3.66 GB; 10 required and 2048 available give 0.
      const std::uint64_t shortage = e.required() > e.available() ? e.required() - e.available() : 0;
      return "Insufficient disk space on destination\n\n  Required:   " + format_size(e.required()) +
             "\n  Available:  " + format_size(e.available()) + "\n  Shortage:   " + format_size(shortage) +
             "\n\nDestination: " + e.detail();
    }
  }
  // Every named Kind returns inside the switch, so this empty text is reached only by a Kind value
  // outside the enumerators.
  return {};
}

}  // namespace vesk
