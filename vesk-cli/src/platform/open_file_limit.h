// The process's limit on open files (descriptors): the soft limit the
// system holds it to, which a process may raise up to its hard limit. The
// engine sizes what it keeps open by it. Thread safe, but the limit is the
// whole process's: raise it at start, before any other thread runs.
#pragma once

#include <cstdint>

#include "base/os_error.h"
#include "base/result.h"

namespace vesk::platform {

// Raises the soft limit on open files to the hard limit (or to the most
// the system lets a process have, where the hard limit is unlimited), and
// answers the soft limit now. The default soft limit (1,024 on most
// systems) is far below the hard one, and a run holds folders open as it
// goes. Errors: the system's, the soft limit then unchanged.
Result<std::uint64_t, OsError> raise_open_file_limit();

// The soft limit on open files now: the number of descriptors the process
// may have open at once. UINT64_MAX when there is none or the system would
// not tell.
std::uint64_t open_file_limit();

}  // namespace vesk::platform
