// Path components, comparison and display. Paths compare component by
// component, bytewise and case-sensitively: repeated and trailing separators
// and "." components do not count, ".." does, and a root sorts before any
// name. std::filesystem::path's own comparison does not follow these rules,
// so every map key, set member and sort key of paths uses PathLess/path_equal.
// Pure functions; thread safe.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct PathComponent {
  enum class Kind : unsigned char { Root, Parent, Normal };  // in sort order
  Kind kind;
  std::string_view name;  // the bytes of a Normal component; "/" or ".." otherwise

  friend bool operator==(const PathComponent& a, const PathComponent& b) {
    return a.kind == b.kind && a.name == b.name;
  }
  friend std::strong_ordering operator<=>(const PathComponent& a, const PathComponent& b) {
    if (a.kind != b.kind) return a.kind <=> b.kind;
    return a.name.compare(b.name) <=> 0;
  }
};

// The components of `path`, viewing into it: a leading Root for an absolute
// path, then ".." and names; "." and empty components are left out.
std::vector<PathComponent> path_components(std::string_view path);

std::strong_ordering path_compare(std::string_view a, std::string_view b);
bool path_equal(std::string_view a, std::string_view b);

// The same for std::filesystem::path (a template so that strings and string
// literals pick the overloads above without an ambiguity).
template <class P>
  requires std::same_as<P, std::filesystem::path>
std::strong_ordering path_compare(const P& a, const P& b) {
  return path_compare(std::string_view(a.native()), std::string_view(b.native()));
}
template <class P>
  requires std::same_as<P, std::filesystem::path>
bool path_equal(const P& a, const P& b) {
  return path_equal(std::string_view(a.native()), std::string_view(b.native()));
}

// Strict weak ordering for std::map/std::set/std::sort over paths.
struct PathLess {
  using is_transparent = void;
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return path_compare(a, b) < 0;
  }
};

// The same order over paths kept as their bytes (native form); looks up by
// any string or string view.
struct PathBytesLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return path_compare(a, b) < 0; }
};

// True when `path` is `folder` or lies below it, compared by components
// (so "/a/bc" is not below "/a/b", and "/a//b/" is "/a/b"). Paths are taken
// as written: nothing is resolved.
bool lies_at_or_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// `path` relative to `folder` when it lies strictly below it by names
// alone, compared as lies_at_or_below does: a ".." anywhere after the
// folder's part refuses it (nullopt) rather than being resolved. The result
// is names only, never empty.
std::optional<std::filesystem::path> plain_path_below(const std::filesystem::path& path,
                                                      const std::filesystem::path& folder);

// The final Normal component of `path`, or nullopt when there is none
// ("/", "..", "").
std::optional<std::string_view> path_file_name(std::string_view path);

// A key for hashing paths: the components of `path` (path_components)
// written out with one '/' between them, so that two paths have the same
// key exactly when path_equal holds.
std::string path_key(std::string_view path);

// True when path_key(path) is `path` itself, found without building the key.
bool is_path_key(std::string_view path);

// Hashing for unordered maps and sets of paths kept as their bytes: two
// paths hash and compare equal exactly when path_equal holds. Looks up by
// any string or string view. Hashing allocates only for a path spelled
// other than as its key.
struct PathBytesHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const;
};
struct PathBytesEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return path_equal(a, b); }
};

// `folder` joined with `name` as std::filesystem::path's operator/ joins
// them on this system, without building either as a path: `name` when it
// is absolute or `folder` is empty, else `folder`, a '/' unless `folder`
// ends with one, and `name`.
std::string path_join(std::string_view folder, std::string_view name);

// The path as text: its bytes when they are UTF-8, else nullopt.
std::optional<std::string> path_text(const std::filesystem::path& path);

// The path as displayable text: invalid UTF-8 replaced by U+FFFD.
std::string path_display(const std::filesystem::path& path);

}  // namespace vesk
