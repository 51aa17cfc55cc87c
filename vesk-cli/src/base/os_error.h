// The one place where an operating-system error code becomes text.
// Thread safe.
#pragma once

#include <string>

namespace vesk {

// "{system message} (os error {code})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

// An operating-system failure as the OS layer returns it: the errno value,
// kept so that callers can diagnose (no space, not found) as well as show it.
struct OsError {
  int code = 0;
  std::string text() const { return os_error_text(code); }
  friend bool operator==(const OsError&, const OsError&) = default;
};

}  // namespace vesk
