/*
 * Checks the path helpers against the rules in base/path.h through tables of spellings: equality,
 * ordering, map keys, file names and text, containment, hash keys, joining and relative paths
 * below a folder. Most tests compare each input against a wanted answer. The key, hash and join
 * tests instead check every pair of inputs against path_equal or operator/, so that the two sides
 * of each rule cannot drift apart.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {
namespace {

TEST(PathTest, EqualityIgnoresRepeatedTrailingSeparatorsAndDot) {
  struct Row {
    const char* a;
    const char* b;
    bool equal;
  };
  // "" and "." are equal because neither has any component, and "./a" equals "a" because the "."
  // is dropped rather than kept as a component.
  const Row rows[] = {
      {"/a/b", "/a/b", true},
      {"/a//b", "/a/b", true},
      {"/a/b/", "/a/b", true},
      {"/a/./b", "/a/b", true},
      {"./a", "a", true},
      {"a/.", "a", true},
      {"/a/../b", "/b", false},  // ".." is kept, not resolved
      {"/a/b", "a/b", false},    // absolute and relative differ
      {"/A/b", "/a/b", false},   // case-sensitive
      {"", ".", true},
  };
  // The streamed pair names the failing row, since the table gives no other clue which row failed.
  for (const Row& r : rows) EXPECT_EQ(path_equal(r.a, r.b), r.equal) << r.a << " vs " << r.b;
}

// Root sorts before Parent and Parent before Normal, so "/x/.." comes first, and the relative "x"
// comes after every absolute path because its first component is a Normal, not a Root.
TEST(PathTest, OrderingIsComponentWise) {
  // Bytewise string order would put "a-b" (0x2d) between "a" and "a/b"
  // (0x2f); component order compares "a" with "a-b" first.
  std::vector<std::string> paths = {"/x/a-b", "/x/a/b", "/x/a", "/x/B", "x", "/x/..", "/x/a/"};
  std::sort(paths.begin(), paths.end(), [](const std::string& l, const std::string& r) {
    return path_compare(l, r) < 0;
  });
  // "/x/B" precedes "/x/a" because 'B' is 0x42 and 'a' is 0x61. "/x/a" and "/x/a/" compare equal.
  // "/x/a" precedes "/x/a/b" because it is a prefix of the components.
  const std::vector<std::string> want = {"/x/..", "/x/B", "/x/a", "/x/a/", "/x/a/b", "/x/a-b", "x"};
  EXPECT_EQ(paths, want);
}

// The second spelling finds the first entry, so the map keeps one entry whose value is overwritten
// to 2.
TEST(PathTest, PathLessKeysMapsByComponents) {
  std::map<std::filesystem::path, int, PathLess> m;
  m[std::filesystem::path("/d/f")] = 1;
  m[std::filesystem::path("/d//f/")] = 2;
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->second, 2);
}

// The trailing '/' of "/a/b/" is dropped, so its file name is "b". "a/.." ends with a Parent,
// which has no file name. The 0xff byte is not UTF-8, so path_text refuses it and path_display
// substitutes U+FFFD.
TEST(PathTest, FileNameAndText) {
  EXPECT_EQ(path_file_name("/a/b.txt"), "b.txt");
  EXPECT_EQ(path_file_name("/a/b/"), "b");
  EXPECT_EQ(path_file_name("/"), std::nullopt);
  EXPECT_EQ(path_file_name("a/.."), std::nullopt);
  EXPECT_EQ(path_text(std::filesystem::path("/caf\xc3\xa9")), "/caf\xc3\xa9");
  EXPECT_EQ(path_text(std::filesystem::path("/bad\xff")), std::nullopt);
  EXPECT_EQ(path_display(std::filesystem::path("/bad\xff")), "/bad\xef\xbf\xbd");
}

// "/a/bc" fails because "bc" differs from "b" as a whole component. "/x/a/b" fails because
// matching starts at the root, not anywhere in the path. "/" holds every absolute path.
TEST(PathTest, LiesAtOrBelowComparesWholeComponents) {
  const struct {
    const char* path;
    const char* folder;
    bool below;
  } rows[] = {
      {"/a/b", "/a/b", true},     {"/a/b/c", "/a/b", true},  {"/a//b/./c/", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},      {"a/b", "/a", false},      {"/x/a/b", "/a", false},      {"/a/b", "/", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(lies_at_or_below(row.path, row.folder), row.below) << row.path << " in " << row.folder;
  }
}

// All 18 by 18 pairs are tried, so keys must be equal in both directions: equal paths give one
// key, and unequal paths never share one.
TEST(PathTest, KeysAreEqualExactlyWhenPathsAre) {
  const char* paths[] = {"",      "/",    "//",    "/a",    "/a/",   "a",      "./a",   "a/.",  "/a//b/./c/",
                         "/a/b/c", "/..",  "..",    "../a",  "a/..",  "/a/../b", "a b",   "/\xff", "/a/b/c/.."};
  for (const char* a : paths) {
    for (const char* b : paths) {
      EXPECT_EQ(path_key(a) == path_key(b), path_equal(a, b)) << "'" << a << "' and '" << b << "'";
    }
  }
  // Doubled separators, the "." and the trailing '/' all vanish from the key.
  EXPECT_EQ(path_key("/a//b/./c/"), "/a/b/c");
}

// Hash maps of paths must find a path under every spelling path_equal
// accepts, and the hash's shortcut must take a path for its key only when
// it is one.
TEST(PathTest, HashAgreesWithPathEqual) {
  // Every spelling that is already its own key ("/a", "a b") and every one that is not ("a//b",
  // "/./a") must pass through is_path_key and the hash alike.
  const char* paths[] = {"",       "/",     "//",     "/a",      "/a/",     "a",     "./a",    "a/.",   "/a//b/./c/",
                         "/a/b/c", "/..",   "..",     "../a",    "a/..",    "/a/../b", "a b",   "/\xff", "/a/b/c/..",
                         "a//b",   "/./a",  "a/b/",   "/a/b/c/.", "././",    ".",     "/a/./b"};
  const PathBytesHash hash;
  for (const char* a : paths) {
    // This ties is_path_key's shortcut to the key it avoids building.
    EXPECT_EQ(is_path_key(a), path_key(a) == a) << "'" << a << "'";
    for (const char* b : paths) {
      // Only equal pairs are checked, because unequal paths may still collide in a hash.
      if (path_equal(a, b)) {
        EXPECT_EQ(hash(a), hash(b)) << "'" << a << "' and '" << b << "'";
      }
    }
  }
  // The transparent hash and equality let find and contains take string views and literals without
  // building a std::string key.
  std::unordered_map<std::string, int, PathBytesHash, PathBytesEqual> map{{"/a/b/c", 1}, {"rel/x", 2}};
  EXPECT_EQ(map.find(std::string_view("/a//b/./c/"))->second, 1);
  EXPECT_TRUE(map.contains("rel/./x/"));
  // "/a/b" is a component prefix of the key "/a/b/c" but is not equal to it, so the lookup must
  // miss.
  EXPECT_FALSE(map.contains("/a/b"));
}

// The join must give exactly the bytes operator/ gives: they are what the
// journal and the reports print.
TEST(PathTest, JoinMatchesTheLibrarysOperator) {
  // The folders cover the empty folder, a trailing separator, doubled separators and non-UTF-8
  // bytes. The names include an absolute one, which replaces the folder.
  const char* folders[] = {"", "/", "/a", "/a/", "a//", "rel", "/a/./..", "/bad\xff", "//"};
  const char* names[] = {"f", "caf\xc3\xa9", "\xfe\xff", "..", ".", "/abs", "two/parts", "a b"};
  for (const char* folder : folders) {
    for (const char* name : names) {
      // Compares against native() bytes, not against a path, so any difference in the separators
      // fails the test.
      EXPECT_EQ(path_join(folder, name), (std::filesystem::path(folder) / name).native())
          << "'" << folder << "' + '" << name << "'";
    }
  }
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// "/d" itself is refused because it is not strictly below. "/d/.." and "/d/a/../../v" are refused
// for their "..". "/dd/x" is refused because "dd" is not "d". "d/x" is refused because it is
// relative.
TEST(PathTest, PlainPathBelowRefusesWhatIsNotByNames) {
  EXPECT_EQ(plain_path_below("/d/a//b/", "/d"), std::filesystem::path("a/b"));
  EXPECT_EQ(plain_path_below("/d/./a", "/d/"), std::filesystem::path("a"));
  for (const char* outside : {"/d", "/d/..", "/d/../v/x", "/d/a/../../v", "/dd/x", "d/x", "/v/x"}) {
    EXPECT_EQ(plain_path_below(outside, "/d"), std::nullopt) << outside;
  }
}

}  // namespace
}  // namespace vesk
