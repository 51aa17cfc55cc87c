// Answers one request of a web view for the custom scheme from the embedded
// asset table: the request path with its fallbacks (the path, then with
// ".html", then with "/index.html", then the main shell), and the content
// type derived from the requested path. Pure; thread safe.
#pragma once

#include <string>
#include <string_view>

#include "config/asset_table.h"

namespace vesk::app::config {

struct AssetResponse {
  int status;                // 200, or 500 when not even index.html exists
  std::string content_type;  // empty with status 500
  std::string allow_origin;  // Access-Control-Allow-Origin
  std::string body;
};

// `url`: the full request URL ("vesk://localhost/_app/x.js?v=1");
// `origin`: the window's origin, sent back in Access-Control-Allow-Origin.
AssetResponse serve_asset(const EmbeddedAssetTable& table, std::string_view url,
                          std::string_view origin);

// The content type of `path` (the request path without its leading "/")
// holding `body`: a binary format recognised by its first bytes, else the
// extension's type.
std::string asset_content_type(std::string_view path, std::string_view body);

// The asset key of a request path: "/" and each component, where "/" and "\"
// separate components and empty and "." components are dropped.
std::string asset_key(std::string_view path);

}  // namespace vesk::app::config
