/*
 * Makes and removes temporary folders for tests, and reads and writes whole files, reporting
 * failures to the running gtest test.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace vesk::testing {
namespace {

std::filesystem::path default_parent() {
  const char* t = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  return (t && *t) ? std::filesystem::path(t) : std::filesystem::path("/tmp");
}

}  // namespace

TempDir::TempDir() : TempDir(default_parent()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  std::string templ = (parent / "vesk-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    // path_ stays empty, which the destructor takes as nothing to remove.
    ADD_FAILURE() << "mkdtemp failed under " << parent;
    return;
  }
  path_ = templ;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream ss;
  // Streaming rdbuf copies every byte, NULs included.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vesk::testing
