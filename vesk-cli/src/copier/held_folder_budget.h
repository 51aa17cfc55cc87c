// How many folders a run may hold open, judged by the process's limit on
// open files: a run holds the folders it writes into (and, for a move, those
// it reads from) so that a folder swapped meanwhile is never written
// through, and each costs a descriptor for as long as it is held. Pure
// functions, save that the second reads the limit of the process; thread
// safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pool/thread_pool.h"

namespace vesk::copier {

// The fewest and the most folders a run holds in all, whatever the limit:
// at fewer than the fewest a file deep in a tree costs a walk from far up;
// past the most, holding more saves little.
inline constexpr std::size_t kFewestHeldFolders = 8;
inline constexpr std::size_t kMostHeldFolders = 256;

// How many folders one run may hold open in all, its destination's and
// its source's together (a run that holds both gives each half), when the
// process may have `open_file_limit` descriptors open and has `processors`
// processors. What stays open beside the held folders is set aside first:
// the process's own (its standard streams, the application's windows, a
// job's journal and report, the volumes a run holds), and at full speed
// each copy worker's (the source, the copy, the check's read of it, the
// folder a file is written from when it was let go meanwhile, the folders
// opened on the way) and each I/O thread's (the folders it lists, makes or
// gives times). What is left is held, between kFewestHeldFolders and
// kMostHeldFolders: under a low limit the folders are let go sooner.
std::size_t folders_a_run_may_hold(std::uint64_t open_file_limit, std::size_t processors = default_pool_size());

// The same for this process's soft limit on open files now
// (platform::open_file_limit), which a run reads as it begins.
std::size_t folders_a_run_may_hold();

}  // namespace vesk::copier
