// CopierSource: one job source as the copier takes it, either a URL to
// download (with the digest the download must have, when the user gave one)
// or a local file or folder. The job's Apple CSV paths are not part of it;
// they travel beside the source list. Plain value; thread safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "records/records.h"

namespace vesk {

struct CopierSource {
  struct Url {
    std::string url;
    std::optional<ExpectedHash> expected_hash;  // as the job source holds it
    friend bool operator==(const Url&, const Url&) = default;
  };
  struct Local {
    std::filesystem::path path;
    friend bool operator==(const Local&, const Local&) = default;
  };

  std::variant<Url, Local> value;

  friend bool operator==(const CopierSource&, const CopierSource&) = default;
};

}  // namespace vesk
