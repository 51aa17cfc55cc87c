// The one place where an operating-system error code becomes text, and the
// small set of causes that callers branch on. Thread safe.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// "{system message} (os error {code})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

// Why an OS call failed, as far as the engine branches on it.
enum class OsErrorKind : std::uint8_t {
  NotFound,       // no such file or folder
  AlreadyExists,  // the name is taken
  NoSpace,        // the volume (or the user's quota) is full
  NotAFolder,     // a part of the path is not a folder
  Permission,     // access or the operation is refused
  Busy,           // in use or locked by someone else
  Interrupted,    // a signal cut the call short
  Other,
};

// The cause kind of the OS error `code`. Defined by the OS layer of the
// build (platform/), the only place that knows what the codes mean, so a
// caller of it (or of OsError::kind) links vesk_platform.
OsErrorKind os_error_kind(int code);

// The OS's usual code of a failure of `kind` (for Other, a generic I/O
// error), for code outside the OS layer that must answer as the OS would.
// Defined by the OS layer, as os_error_kind.
int os_error_code(OsErrorKind kind);

// An operating-system failure as the OS layer returns it: the OS's code,
// kept so that callers can both branch on its kind and show it.
struct OsError {
  int code = 0;
  static OsError of(OsErrorKind kind) { return OsError{os_error_code(kind)}; }
  OsErrorKind kind() const { return os_error_kind(code); }
  bool is(OsErrorKind k) const { return kind() == k; }
  std::string text() const { return os_error_text(code); }
  friend bool operator==(const OsError&, const OsError&) = default;
};

}  // namespace vesk
