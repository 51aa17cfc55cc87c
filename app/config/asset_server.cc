/*
 * Turns a custom-scheme request URL into a response from the embedded asset table. serve_asset
 * strips the query, fragment, scheme and host, percent-decodes the path, then tries a list of keys
 * in order and decodes the first stored stream it finds. asset_content_type works from the
 * requested path, not the served key, and checks leading-byte signatures before the extension
 * table. asset_key normalises separators and drops empty and "." components, so different
 * spellings of a path meet at one key.
 */
#include "config/asset_server.h"

#include <array>
#include <cstring>

#include "base/hex_digit.h"
#include "base/utf8.h"

namespace vesk::app::config {
namespace {

// Replaces each %XX that has two hex digits with its byte and keeps a malformed escape as literal
// text. The result passes through lossy_utf8, so invalid byte sequences never reach the lookup
// key.
std::string percent_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(s[i]);
  }
  return lossy_utf8(bytes);
}

struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view type;
};

// Binary formats recognised by their first bytes, before the extension is
// consulted.
const std::array<Signature, 16>& signatures() {
  using namespace std::string_view_literals;
  // Checked in order, and the first match wins; a nonzero offset matches bytes further into the
  // header.
  static const std::array<Signature, 16> kSignatures = {{
      {0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
      {0, "\xff\xd8\xff"sv, "image/jpeg"},
      {0, "GIF87a"sv, "image/gif"},
      {0, "GIF89a"sv, "image/gif"},
      {8, "WEBP"sv, "image/webp"},
      {0, "BM"sv, "image/bmp"},
      {0, "\x00\x00\x01\x00"sv, "image/x-icon"},
      {0, "wOFF"sv, "application/font-woff"},
      {0, "wOF2"sv, "application/font-woff"},
      {0, "\x00\x01\x00\x00\x00"sv, "application/font-sfnt"},
      {0, "OTTO"sv, "application/font-sfnt"},
      {0, "%PDF"sv, "application/pdf"},
      {0, "PK\x03\x04"sv, "application/zip"},
      {0, "\x1f\x8b"sv, "application/gzip"},
      {0, "\x00\x61\x73\x6d"sv, "application/wasm"},
      {4, "ftyp"sv, "video/mp4"},
  }};
  return kSignatures;
}

}  // namespace

// The loop runs while start <= size, so the last component is taken even without a trailing
// separator. For example, "x\\y.css" and "/x/./y.css" both give "/x/y.css". ".." is kept as a
// plain component.
std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  if (key.empty()) key = "/";
  return key;
}

std::string asset_content_type(std::string_view path, std::string_view body) {
  // SVG paths skip sniffing, so an .svg whose bytes look like another format still gets
  // image/svg+xml.
  if (!path.ends_with(".svg")) {
    for (const Signature& s : signatures()) {
      if (body.size() >= s.offset + s.magic.size() &&
          body.substr(s.offset, s.magic.size()) == s.magic) {
        return std::string(s.type);
      }
    }
  }
  // Searches the whole path, so "dir.v2/noext" yields the extension "v2/noext". That matches no
  // row and falls to text/html, as does a path with no dot.
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  const std::string_view ext = path.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr std::array<Row, 17> kTypes = {{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"htm", "text/html"},
  }};
  for (const Row& r : kTypes) {
    if (r.ext == ext) return std::string(r.type);
  }
  return "text/html";
}

AssetResponse serve_asset(const EmbeddedAssetTable& table, std::string_view url,
                          std::string_view origin) {
  // Cuts at the first "?" or "#", whichever comes first, so "version.json#a?b" ends before the
  // fragment.
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  // Strip the scheme and host: what follows is the request path.
  if (const std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    const std::size_t slash = rest.find('/');
    // A URL with only a host leaves an empty path.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Dropping one trailing slash lets "/help/" reach "help.html" through the ".html" fallback.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string path = percent_decode(rest);
  // An empty path means the main shell; otherwise the leading "/" is removed so the suffixes below
  // attach to the name.
  if (path.empty()) {
    path = "index.html";
  } else {
    path.erase(0, 1);
  }

  // The fallback order is: exact, then with ".html", then a folder's "index.html", then the shell.
  // For example, "/docs" reaches "/docs/index.html" and "/nothing" gets the shell.
  const std::string keys[] = {asset_key(path), asset_key(path + ".html"),
                              asset_key(path + "/index.html"), "/index.html"};
  for (const std::string& key : keys) {
    std::optional<std::string> body = table.get(key);
    if (!body) continue;
    // Only HTML bodies are forced to valid UTF-8; other bodies pass through byte for byte.
    if (key.ends_with(".html")) *body = lossy_utf8(*body);
    // The type follows the requested path, so "/missing.js" served with the shell's body still
    // reports text/javascript.
    std::string type = asset_content_type(path, *body);
    return {200, std::move(type), std::string(origin), std::move(*body)};
  }
  // Reached when even "/index.html" is absent or does not decode; the body names the decoded path.
  return {500, "", std::string(origin), "asset not found: " + path};
}

}  // namespace vesk::app::config
