// The deflate64 ("enhanced deflate", ZIP method 9) decoder: deflate with a
// 64 KiB window, distance codes 30 and 31, and length code 285 carrying 16
// extra bits. No Debian library reads it, so it is written here. One decoder
// is used by one thread at a time.
#pragma once

#include <memory>

#include "icloudproduction/zip_decoder.h"

namespace vesk::icloudproduction::zip {

std::unique_ptr<Decoder> make_deflate64_decoder(CompressedSource source);

}  // namespace vesk::icloudproduction::zip
