/*
 * Tests serve_asset against a small table built at test time with build_asset_table and read
 * through BuiltTableView, which runs the same lookup code the application uses. The tests cover
 * path normalisation, fallbacks, content types, UTF-8 repair, the extension table and the 500
 * response.
 */
#include "config/asset_server.h"

#include <gtest/gtest.h>

#include "config/asset_table_builder.h"

namespace vesk::app::config {
namespace {

class AssetServerTest : public ::testing::Test {
 protected:
  // built_ is declared before view_, so it is constructed first; view_ points into its strings and
  // keys.
  AssetServerTest()
      : built_(*build_asset_table({
            {"/index.html", "<main>"},
            {"/settings.html", "<shell>"},
            {"/help.html", "<shell>"},
            {"/_app/version.json", "{\"version\":\"1\"}"},
            {"/_app/immutable/entry/start.ab12CD_-.js", "export {}"},
            {"/docs/index.html", "<docs>"},
            {"/bad.html", "a\xff" "b"},
            {"/img.bin", "\x89PNG\r\n\x1a\n...."},
            {"/pic.svg", "\x89PNG\r\n\x1a\n<svg/>"},
            {"/a b.txt", "spaced"},
            {"/x/y.css", "p{}"},
        })),
        view_(built_) {}

  // Every request passes the same origin, which each row checks is echoed back in allow_origin.
  AssetResponse get(std::string_view url) {
    return serve_asset(view_.table(), url, "vesk://localhost");
  }

  BuiltAssetTable built_;
  BuiltTableView view_;
};

TEST_F(AssetServerTest, PathsFallbacksAndTypes) {
  struct Row {
    std::string_view url, body, type;
  };
  // The rows pin the fallbacks and types. "/settings" and "/help/" reach the .html files.
  // "/nothing" gets the main shell, and "/missing.js" gets the shell's body with a JavaScript
  // type. ".." is not resolved, so that path falls to the shell. bad.html's stray byte becomes the
  // UTF-8 replacement character.
  const Row rows[] = {
      {"vesk://localhost/", "<main>", "text/html"},
      {"vesk://localhost", "<main>", "text/html"},
      {"vesk://localhost/index.html", "<main>", "text/html"},
      {"vesk://localhost/settings", "<shell>", "text/html"},
      {"vesk://localhost/help/", "<shell>", "text/html"},
      {"vesk://localhost/settings.html", "<shell>", "text/html"},
      {"vesk://localhost/_app/version.json?x=1#frag", "{\"version\":\"1\"}", "application/json"},
      {"vesk://localhost/_app/version.json#a?b", "{\"version\":\"1\"}", "application/json"},
      {"vesk://localhost/_app/immutable/entry/start.ab12CD_-.js", "export {}", "text/javascript"},
      {"vesk://localhost/docs", "<docs>", "text/html"},
      {"vesk://localhost/nothing", "<main>", "text/html"},
      {"vesk://localhost/missing.js", "<main>", "text/javascript"},
      {"vesk://localhost/a%20b.txt", "spaced", "text/plain"},
      {"vesk://localhost/x\\y.css", "p{}", "text/css"},
      {"vesk://localhost//x/./y.css", "p{}", "text/css"},
      {"vesk://localhost/x/../x/y.css", "<main>", "text/css"},
      {"vesk://localhost/img.bin", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"vesk://localhost/pic.svg", "\x89PNG\r\n\x1a\n<svg/>", "image/svg+xml"},
      {"vesk://localhost/bad.html", "a\xef\xbf\xbd" "b", "text/html"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    const AssetResponse a = get(r.url);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, r.body);
    EXPECT_EQ(a.content_type, r.type);
    EXPECT_EQ(a.allow_origin, "vesk://localhost");
  }
}

TEST(AssetServer, NoIndexAnswers500WithThePath) {
  auto built = build_asset_table({{"/a.js", "1"}});
  ASSERT_TRUE(built.has_value());
  BuiltTableView view(*built);
  // The table has no "/index.html", so every fallback fails. "%2F" decodes to "/" only after the
  // host is stripped, so the body reads "b/c", and the query is dropped.
  const AssetResponse a = serve_asset(view.table(), "vesk://localhost/b%2Fc?q", "vesk://localhost");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "asset not found: b/c");
  EXPECT_EQ(a.allow_origin, "vesk://localhost");
}

TEST(AssetServer, ExtensionTable) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"a.css", "text/css"}, {"a.less", "text/css"}, {"a.sass", "text/css"},
      {"a.styl", "text/css"}, {"a.csv", "text/csv"}, {"a.html", "text/html"},
      {"a.ico", "image/vnd.microsoft.icon"}, {"a.js", "text/javascript"},
      {"a.mjs", "text/javascript"}, {"a.json", "application/json"},
      {"a.jsonld", "application/ld+json"}, {"a.mp4", "video/mp4"},
      {"a.bin", "application/octet-stream"}, {"a.rtf", "application/rtf"},
      {"a.svg", "image/svg+xml"}, {"a.txt", "text/plain"}, {"a.wat", "text/html"},
      {"noext", "text/html"}, {"dir.v2/noext", "text/html"},
  };
  // The body "plain" matches no signature, so the extension alone decides. Unknown extensions and
  // paths with no extension both give text/html.
  for (auto [path, type] : rows) EXPECT_EQ(asset_content_type(path, "plain"), type) << path;
}

}  // namespace
}  // namespace vesk::app::config
