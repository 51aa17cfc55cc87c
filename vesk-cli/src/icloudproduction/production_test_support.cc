/*
 * Support code for the production tests. StatusLog stores each status callback as a text line
 * under a mutex and can filter them back by file name. ProductionTest prepares a private gpg home
 * with a passphrase file, a zip-making script and a loopback HTTP server with a client. Its
 * make_part builds a ZIP with make_zip, encrypts it with encrypt, and returns its digest, so it
 * depends on SetUp having run first. TearDown stops the gpg daemons started under that home. The
 * free helpers compare golden files, rewrite text and snapshot a directory.
 */
#include "icloudproduction/production_test_support.h"

#include <sys/stat.h>

#include "hasher/hash_file.h"
#include "icloudproduction/zip_test_tools.h"
#include "testing/golden.h"

namespace vesk::icloudproduction::prodtest {

namespace stdfs = std::filesystem;
using ziptest::run;
using ziptest::shell_quote;

StatusFn StatusLog::fn() {
  // A line whose done and total are both zero is stored as bare text; otherwise it gets a prefix,
  // e.g. 3 and 10 give "3/10 copied a.zip". The hook is copied under the lock but run after it is
  // released, so a hook can call lines() without deadlocking on the non-recursive mutex.
  return [this](std::uint64_t done, std::uint64_t total, std::string_view text) {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(mu_);
      lines_.push_back(done == 0 && total == 0 ? std::string(text)
                                               : std::to_string(done) + "/" + std::to_string(total) + " " +
                                                     std::string(text));
      hook = hook_;
    }
    if (hook) hook(text);
  };
}

void StatusLog::on_line(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<std::string> StatusLog::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> StatusLog::lines_for(std::string_view file_name) const {
  std::vector<std::string> out;
  for (std::string line : lines()) {
    // The count prefix is removed only when the line starts with a digit and a slash comes before
    // the first space, so "3/10 copied a.zip" becomes "copied a.zip".
    if (const auto slash = line.find('/'); slash != std::string::npos && line.find(' ') > slash &&
                                           line[0] >= '0' && line[0] <= '9') {
      line = line.substr(line.find(' ') + 1);
    }
    // The line must be longer than the name and end in a space plus the name, so a bare "a.zip" or
    // "copied ba.zip" does not match "a.zip".
    if (line.size() > file_name.size() && line.ends_with(std::string(" ") + std::string(file_name))) {
      out.push_back(line);
    }
  }
  return out;
}

void ProductionTest::SetUp() {
  ::chmod(home_.path().c_str(), 0700);
  testing::write_file(home_ / "pass", kPassphrase);
  zip_script_ = ziptest::write_zip_script(made_.path());
  server_ = testing::LoopbackHttpServer::start(testing::LoopbackHttpServer::Scheme::Http);
  ASSERT_TRUE(server_);
  client_ = std::make_unique<platform::CurlHttpClient>(testing::LoopbackHttpServer::certificate_file());
}

void ProductionTest::TearDown() {
  run("gpgconf --homedir " + shell_quote(home_.path().string()) + " --kill all 2>/dev/null");
}

void ProductionTest::make_zip(const stdfs::path& out, const std::map<std::string, std::string>& entries) {
  std::string args;
  int n = 0;
  for (const auto& [name, content] : entries) {
    // Each content goes to its own numbered file, and the script gets name=path pairs in the map's
    // sorted name order.
    const stdfs::path file = made_ / ("entry" + std::to_string(n++));
    testing::write_file(file, content);
    args += " " + shell_quote(name + "=" + file.string());
  }
  ASSERT_EQ(run("python3 " + shell_quote(zip_script_.string()) + " zipfile " + shell_quote(out.string()) +
                " deflate" + args),
            0);
}

void ProductionTest::encrypt(const stdfs::path& plain, const stdfs::path& out) {
  // Loopback pinentry with a passphrase file avoids any prompt, and the low s2k count keeps key
  // derivation fast.
  ASSERT_EQ(run("gpg --homedir " + shell_quote(home_.path().string()) +
                " --batch --yes --quiet --no-symkey-cache --pinentry-mode loopback --passphrase-file " +
                shell_quote((home_ / "pass").string()) + " --s2k-count 1024 --symmetric -o " + shell_quote(out.string()) + " " +
                shell_quote(plain.string()) + " 2>/dev/null"),
            0);
}

std::string ProductionTest::make_part(const std::string& name, const std::map<std::string, std::string>& entries) {
  // gpg and python start slowly: each distinct part is made once per process
  // and copied for the tests that ask for it again.
  static testing::TempDir* cache = new testing::TempDir();
  static std::map<std::string, stdfs::path> made;
  std::string key = name;
  // NUL separators keep different name and content splits from producing the same key.
  for (const auto& [entry, content] : entries) key += '\0' + entry + '\0' + content;
  auto it = made.find(key);
  if (it == made.end()) {
    // Cache directories are numbered by insertion: 0, 1, 2 and so on.
    const stdfs::path dir = *cache / std::to_string(made.size());
    stdfs::create_directories(dir);
    const stdfs::path zip = dir / (name + ".plain.zip");
    make_zip(zip, entries);
    encrypt(zip, dir / name);
    it = made.emplace(key, dir).first;
  }
  stdfs::copy_file(it->second / name, made_ / name, stdfs::copy_options::overwrite_existing);
  stdfs::copy_file(it->second / (name + ".plain.zip"), made_ / (name + ".plain.zip"),
                   stdfs::copy_options::overwrite_existing);
  // A failed hash records a non-fatal failure and returns an empty string.
  auto digest = hash_file(fs_, made_ / name, HashAlgorithm::Sha256);
  EXPECT_TRUE(digest.has_value());
  return digest ? *digest : std::string();
}

testing::HttpRoute ProductionTest::file_route(const stdfs::path& path) {
  testing::HttpRoute r;
  r.body = testing::read_file(path);
  return r;
}

void expect_golden(std::string_view name, const std::string& actual) {
  testing::expect_golden(VESK_PRODUCTION_TESTDATA, name, actual);
}

std::string substitute(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [from, to] : pairs) {
    if (from.empty()) continue;
    // The search resumes after the inserted text, so "a" to "aa" on "aa" gives "aaaa" rather than
    // looping. An empty key is skipped because it would never advance.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

std::map<std::string, std::string> tree(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    // The symlink check comes first because is_directory follows links. Links are recorded by
    // their target and are not descended into.
    if (it->is_symlink()) {
      out[rel] = "-> " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = testing::read_file(it->path());
    }
  }
  return out;
}

}  // namespace vesk::icloudproduction::prodtest
