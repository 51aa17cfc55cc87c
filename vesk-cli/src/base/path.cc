/*
 * Splits slash-separated paths into Root, Parent and Normal components and builds comparisons,
 * keys, hashes and joins on them. ComponentCursor drops empty and "." names, so "/a//./b" and
 * "/a/b" yield the same components. Such paths therefore compare equal, share a key and hash
 * alike.
 */
#include "base/path.h"

#include <algorithm>
#include <functional>

#include "base/utf8.h"

namespace vesk {
namespace {

// Steps through the components of a path without allocating; comparisons
// run inside sorts of whole file lists.
class ComponentCursor {
 public:
  explicit ComponentCursor(std::string_view p) : p_(p) {}

  // A leading "/" yields one Root and is consumed once. After that i_ steps past each separator,
  // skipping empty and "." names. Once the path is exhausted, i_ stays past the end so later calls
  // keep returning nullopt.
  std::optional<PathComponent> next() {
    if (i_ == 0 && !p_.empty() && p_[0] == '/') {
      i_ = 1;
      return PathComponent{PathComponent::Kind::Root, p_.substr(0, 1)};
    }
    while (i_ < p_.size()) {
      std::size_t j = p_.find('/', i_);
      if (j == std::string_view::npos) j = p_.size();
      const std::string_view name = p_.substr(i_, j - i_);
      i_ = j + 1;
      if (name == "..") return PathComponent{PathComponent::Kind::Parent, name};
      if (!name.empty() && name != ".") return PathComponent{PathComponent::Kind::Normal, name};
    }
    i_ = p_.size() + 1;
    return std::nullopt;
  }

 private:
  std::string_view p_;
  std::size_t i_ = 0;
};

}  // namespace

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> out;
  ComponentCursor cur(path);
  while (auto c = cur.next()) out.push_back(*c);
  return out;
}

std::strong_ordering path_compare(std::string_view a, std::string_view b) {
  if (a == b) return std::strong_ordering::equal;
  ComponentCursor ca(a), cb(b);
  for (;;) {
    const auto x = ca.next();
    const auto y = cb.next();
    // When one side runs out, the shorter path orders first: false <=> true is less, so "/a"
    // precedes "/a/b".
    if (!x || !y) return x.has_value() <=> y.has_value();
    if (const auto c = *x <=> *y; c != 0) return c;
  }
}

bool path_equal(std::string_view a, std::string_view b) { return path_compare(a, b) == 0; }

std::optional<std::string_view> path_file_name(std::string_view path) {
  std::optional<PathComponent> last;
  ComponentCursor cur(path);
  while (auto c = cur.next()) last = c;
  if (!last || last->kind != PathComponent::Kind::Normal) return std::nullopt;
  return last->name;
}

// No separator is added after Root's "/", so "/a//b/." becomes "/a/b" and "a/./b/" becomes "a/b";
// ".." is kept.
std::string path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  ComponentCursor cur(path);
  bool first = true;
  while (auto c = cur.next()) {
    if (!first && key.back() != '/') key.push_back('/');
    key.append(c->name);
    first = false;
  }
  return key;
}

// Succeeds only when each component's view sits exactly where the key would put it. So "/a/b"
// passes, while "a//b" and "a/" fail.
bool is_path_key(std::string_view path) {
  // Walks the key path_key would write over `path` itself: every component
  // must follow the previous one with exactly the one separator the key has.
  std::size_t at = 0;
  ComponentCursor cur(path);
  bool first = true;
  while (auto c = cur.next()) {
    if (!first && path[at - 1] != '/') {
      if (at >= path.size() || path[at] != '/') return false;
      ++at;
    }
    if (c->name.data() != path.data() + at) return false;
    at += c->name.size();
    first = false;
  }
  return at == path.size();
}

// A path already in key form hashes its own bytes without allocating; any other path hashes its
// key, so equal paths hash alike.
std::size_t PathBytesHash::operator()(std::string_view path) const {
  if (is_path_key(path)) return std::hash<std::string_view>{}(path);
  return std::hash<std::string_view>{}(path_key(path));
}

std::string path_join(std::string_view folder, std::string_view name) {
  // An empty folder or an absolute name yields the name unchanged. Otherwise exactly one slash
  // joins the two, so "a/" with "b" gives "a/b".
  if (folder.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::optional<std::string> path_text(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

std::string path_display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

bool lies_at_or_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto p = path_components(path.native());
  const auto f = path_components(folder.native());
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

std::optional<std::filesystem::path> plain_path_below(const std::filesystem::path& path,
                                                      const std::filesystem::path& folder) {
  const auto p = path_components(path.native());
  const auto f = path_components(folder.native());
  if (p.size() <= f.size() || !std::equal(f.begin(), f.end(), p.begin())) return std::nullopt;
  std::filesystem::path relative;
  for (std::size_t i = f.size(); i < p.size(); ++i) {
    // A ".." after the folder yields nullopt, so the result is built only from plain names.
    if (p[i].kind != PathComponent::Kind::Normal) return std::nullopt;
    relative /= std::string(p[i].name);
  }
  return relative;
}

}  // namespace vesk
