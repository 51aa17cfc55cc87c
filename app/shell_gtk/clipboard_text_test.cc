/*
 * Checks clipboard_paths and file_uri_path against literal inputs. It covers which file URIs
 * decode to which exact paths, which are refused and with what reason, and how a list in either
 * clipboard format is split, filtered and ordered. Whole vectors are compared, so the order and
 * count of paths matter as much as their bytes.
 */
#include "shell_gtk/clipboard_text.h"

#include <gtest/gtest.h>

namespace vesk::app::shell {
namespace {

using Paths = std::vector<std::string>;

// An empty optional marks a URI skipped as not local. The scheme matches in either case, "%2F"
// becomes a slash, and a raw trailing space or a non-UTF-8 byte is kept.
TEST(ClipboardText, FileUris) {
  const std::pair<std::string_view, std::optional<std::string>> paths[] = {
      {"file:///home/a/b.txt", "/home/a/b.txt"},
      {"file://localhost/home/a", "/home/a"},
      {"FILE:///x", "/x"},
      {"file:///with%20space/%C3%A9t%C3%A9", "/with space/\xc3\xa9t\xc3\xa9"},
      {"file:///a%2Fb", "/a/b"},
      {"file:///new%0Aline.txt", "/new\nline.txt"},
      {"file:///trailing%20", "/trailing "},
      {"file:///raw trailing ", "/raw trailing "},
      {"file:///not-utf8-%FF", "/not-utf8-\xff"},
      {"file://server/share/x", std::nullopt},
      {"https://example.invalid/x", std::nullopt},
      {"/plain/path", std::nullopt},
  };
  for (const auto& [uri, path] : paths) {
    auto got = file_uri_path(uri);
    // ASSERT ends the case before *got is read from a result that holds an error.
    ASSERT_TRUE(got.has_value()) << uri << ": " << got.error();
    EXPECT_EQ(*got, path) << uri;
  }
  // The entry built with an explicit length of 15 carries a raw NUL byte, which a plain literal
  // would end at.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"file:///bad%2", "it holds a broken percent escape"},
      {"file:///bad%zz", "it holds a broken percent escape"},
      {"file:///nul%00x", "its path holds a NUL character"},
      {std::string_view("file:///raw\0nul", 15), "its path holds a NUL character"},
      {"file:relative", "it names no absolute path"},
      {"file://host-only", "it names no absolute path"},
  };
  for (const auto& [uri, reason] : refused) {
    auto got = file_uri_path(uri);
    ASSERT_FALSE(got.has_value()) << uri;
    EXPECT_EQ(got.error(), reason) << uri;
  }
}

// Names that hold a line feed or end in a space once pasted their
// neighbours: `new\nline.txt` pasted `new`, and `dirnl\n/etc` pasted `/etc`.
TEST(ClipboardText, TheListIsSplitIntoUrisBeforeAnyNameIsDecoded) {
  // A comment line and an http URI are dropped, and the four file URIs come back in list order
  // with their escaped line feeds and spaces decoded.
  const std::string list =
      "file:///e/new%0Aline.txt\r\n# comment\r\nhttp://x/y\r\nfile:///e/trail%20\r\nfile:///e/dirnl%0A/etc\r\n"
      "file:///e/%20lead\r\n";
  const Paths want = {"/e/new\nline.txt", "/e/trail ", "/e/dirnl\n/etc", "/e/ lead"};
  EXPECT_EQ(clipboard_paths(list, ClipboardFormat::kUriList).paths, want);
  EXPECT_EQ(clipboard_paths("copy\n" + list, ClipboardFormat::kGnomeCopiedFiles).paths, want);
  // A NUL after the final line break adds no path.
  EXPECT_EQ(clipboard_paths(list + std::string(1, '\0'), ClipboardFormat::kUriList).paths, want);
}

TEST(ClipboardText, UriListInOrderWithoutCommentsOrForeignUris) {
  EXPECT_EQ(clipboard_paths("file:///a\r\n# comment\r\nhttp://x/y\r\nfile:///b%20c\r\n", ClipboardFormat::kUriList)
                .paths,
            (Paths{"/a", "/b c"}));
  EXPECT_EQ(clipboard_paths("file:///only", ClipboardFormat::kUriList).paths, Paths{"/only"});
  // Empty data, or text with no URI in it, gives an empty list rather than an error.
  EXPECT_EQ(clipboard_paths("", ClipboardFormat::kUriList).paths, Paths{});
  EXPECT_EQ(clipboard_paths("just some text", ClipboardFormat::kUriList).paths, Paths{});
  // Lone carriage returns end lines too, and a leading byte-order mark is
  // no part of the first URI.
  EXPECT_EQ(clipboard_paths("file:///a\rfile:///b%0D\r", ClipboardFormat::kUriList).paths, (Paths{"/a", "/b\r"}));
  EXPECT_EQ(clipboard_paths("\xEF\xBB\xBF" "file:///a\r\nfile:///b", ClipboardFormat::kUriList).paths,
            (Paths{"/a", "/b"}));
  // In the GNOME format a lone carriage return also ends the action line.
  EXPECT_EQ(clipboard_paths("copy\rfile:///a\rfile:///b", ClipboardFormat::kGnomeCopiedFiles).paths,
            (Paths{"/a", "/b"}));
}

TEST(ClipboardText, GnomeCopiedFilesSkipsTheActionLine) {
  EXPECT_EQ(clipboard_paths("copy\nfile:///a\nfile:///dir/b", ClipboardFormat::kGnomeCopiedFiles).paths,
            (Paths{"/a", "/dir/b"}));
  EXPECT_EQ(clipboard_paths("cut\nfile:///a\n", ClipboardFormat::kGnomeCopiedFiles).paths, Paths{"/a"});
  // The first line is dropped as the action line even when it is a URI, so only "/b" remains.
  EXPECT_EQ(clipboard_paths("file:///a\nfile:///b", ClipboardFormat::kGnomeCopiedFiles).paths, Paths{"/b"});
}

// An entry that cannot be decoded exactly is left out and named, instead of
// pasting some other file or quietly fewer; the others are pasted.
TEST(ClipboardText, AnEntryThatCannotBeDecodedExactlyIsNamedAndTheOthersKept) {
  const ClipboardFiles got =
      clipboard_paths("file:///a\r\nfile:///b%0\r\nfile:///c\r\nfile:///d%zz\r\n", ClipboardFormat::kUriList);
  // "/b%0" and "/d%zz" are refused, while "/a" and "/c" around them still come through in order.
  EXPECT_EQ(got.paths, (Paths{"/a", "/c"}));
  // Each text quotes the raw entry, then the reason file_uri_path gives for it.
  EXPECT_EQ(got.refused,
            (Paths{"the clipboard entry \"file:///b%0\" cannot be read as a file: it holds a broken percent escape",
                   "the clipboard entry \"file:///d%zz\" cannot be read as a file: it holds a broken percent escape"}));
}

}  // namespace
}  // namespace vesk::app::shell
