#include "shell_gtk/clipboard_text.h"

#include <gtest/gtest.h>

namespace vesk::app::shell {
namespace {

TEST(ClipboardText, FileUris) {
  const std::pair<std::string_view, std::optional<std::string>> rows[] = {
      {"file:///home/a/b.txt", "/home/a/b.txt"},
      {"file://localhost/home/a", "/home/a"},
      {"FILE:///x", "/x"},
      {"file:///with%20space/%C3%A9t%C3%A9", "/with space/\xc3\xa9t\xc3\xa9"},
      {"file:///a%2Fb", "/a/b"},
      {"file:///bad%2", std::nullopt},
      {"file:///bad%zz", std::nullopt},
      {"file:///nul%00x", std::nullopt},
      {"file://server/share/x", std::nullopt},
      {"file:relative", std::nullopt},
      {"https://example.invalid/x", std::nullopt},
      {"/plain/path", std::nullopt},
  };
  for (const auto& [uri, path] : rows) EXPECT_EQ(file_uri_path(uri), path) << uri;
}

TEST(ClipboardText, UriListInOrderWithoutCommentsOrForeignUris) {
  EXPECT_EQ(clipboard_paths("file:///a\r\n# comment\r\nhttp://x/y\r\nfile:///b%20c\r\n",
                            ClipboardFormat::kUriList),
            "/a\n/b c");
  EXPECT_EQ(clipboard_paths("file:///only", ClipboardFormat::kUriList), "/only");
  EXPECT_EQ(clipboard_paths("", ClipboardFormat::kUriList), "");
  EXPECT_EQ(clipboard_paths("just some text", ClipboardFormat::kUriList), "");
}

TEST(ClipboardText, GnomeCopiedFilesSkipsTheActionLine) {
  EXPECT_EQ(clipboard_paths("copy\nfile:///a\nfile:///dir/b", ClipboardFormat::kGnomeCopiedFiles),
            "/a\n/dir/b");
  EXPECT_EQ(clipboard_paths("cut\nfile:///a\n", ClipboardFormat::kGnomeCopiedFiles), "/a");
  EXPECT_EQ(clipboard_paths("file:///a\nfile:///b", ClipboardFormat::kGnomeCopiedFiles), "/b");
}

}  // namespace
}  // namespace vesk::app::shell
