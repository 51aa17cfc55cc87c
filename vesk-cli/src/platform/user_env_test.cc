/*
 * Tests that ensure_private_dir answers true only for a real folder with mode 0700, creating it
 * when absent and accepting it again unchanged. It answers false for a symlink, a folder open to
 * all, a plain file or a folder owned by someone else, and gives an error when the parent is
 * missing. Also tests that env_var treats an empty variable like an unset one.
 */
#include "platform/user_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace vesk::platform {
namespace {

// Uses lstat so a symlink's own mode is read, not its target's. Masking with 07777 drops the
// file-type bits and keeps permissions plus setuid, setgid and sticky, so a private folder
// compares equal to exactly 0700.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(UserEnvTest, PrivateFolderIsCreatedForThisUserAloneAndAnythingElseIsRefused) {
  testing::TempDir dir;
  const auto mine = dir / "mine";
  EXPECT_EQ(ensure_private_dir(mine).value(), true);
  EXPECT_EQ(mode_of(mine), 0700u);
  EXPECT_EQ(ensure_private_dir(mine).value(), true);

  const auto link = dir / "link";
  std::filesystem::create_symlink(mine, link);
  // A symlink is refused even when its target is an accepted private folder; this is a false
  // value, not an error.
  EXPECT_EQ(ensure_private_dir(link).value(), false);

  const auto open_to_all = dir / "open";
  std::filesystem::create_directory(open_to_all);
  ::chmod(open_to_all.c_str(), 0777);
  EXPECT_EQ(ensure_private_dir(open_to_all).value(), false);

  testing::write_file(dir / "file", "");
  EXPECT_EQ(ensure_private_dir(dir / "file").value(), false);

  // Another user's folder (tests run as root, which may give it away).
  if (::geteuid() == 0) {
    const auto theirs = dir / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    // Only root may hand the folder to another owner, hence the geteuid check; the mode stays
    // 0700, so ownership alone makes it refused.
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
    EXPECT_EQ(ensure_private_dir(theirs).value(), false);
  }

  // A missing parent is an error carrying ENOENT rather than a false answer, so the folder is not
  // created with its parents.
  EXPECT_EQ(ensure_private_dir(dir / "missing" / "x").error().code, ENOENT);
}

TEST(UserEnvTest, EmptyVariablesCountAsUnset) {
  ::setenv("VESK_TEST_VAR", "", 1);
  EXPECT_EQ(env_var("VESK_TEST_VAR"), std::nullopt);
  ::setenv("VESK_TEST_VAR", "x", 1);
  EXPECT_EQ(env_var("VESK_TEST_VAR"), "x");
  ::unsetenv("VESK_TEST_VAR");
  EXPECT_EQ(env_var("VESK_TEST_VAR"), std::nullopt);
}

}  // namespace
}  // namespace vesk::platform
