/*
 * Tests the settings store on the real POSIX file system inside an AppEnvScope, which gives each
 * test its own application folder. The tests cover loading defaults when no file exists, the exact
 * text of the file, the reading rules, and what damaged files and sockets do. They also cover
 * refusals on save, failed writes through a fault-injecting file system, and how the folder is
 * resolved anew from APPDATA or XDG_CONFIG_HOME.
 */
#include "core/settings_store.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/path.h"
#include "core/app_folder.h"
#include "core/testing/app_env.h"
#include "platform/file_system.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/golden.h"
#include "testing/temp_dir.h"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using vesk::testing::FaultInjectingFileSystem;
using vesk::testing::read_file;
using vesk::testing::write_file;

// Folder from which expect_golden reads settings_default.json.
constexpr const char* kTestData = VESK_APP_CORE_TESTDATA;

class SettingsStore : public ::testing::Test {
 protected:
  fs::path file() const { return env_.app_folder() / "settings.json"; }
  // Writes raw text without going through save_settings, so hand-made and damaged files can be
  // loaded.
  void write_settings(const std::string& text) {
    fs::create_directories(env_.app_folder());
    write_file(file(), text);
  }

  testing::AppEnvScope env_;
  platform::FileSystem& fs_ = platform::posix_file_system();
};

TEST_F(SettingsStore, NoFileLoadsTheDefaultsAndCreatesNothing) {
  const Settings s = load_settings(fs_).value();
  EXPECT_EQ(s, default_settings());
  EXPECT_EQ(settings_json(s), R"({"algorithm":"sha256","hash_mode":"full","conflict_mode":"skip","thread_speed":"full"})");
  // Loading never writes, so not even the application folder appears.
  EXPECT_FALSE(fs::exists(env_.app_folder()));
}

// The six lines are the opening brace, one line for each of the four keys, and the closing brace,
// with no final line feed.
TEST_F(SettingsStore, SavingTheDefaultsWritesTheSixLineFile) {
  ASSERT_TRUE(save_settings(fs_, default_settings()).has_value());
  vesk::testing::expect_golden(kTestData, "settings_default.json", read_file(file()));
  EXPECT_EQ(load_settings(fs_).value(), default_settings());
  // The folder created by the save is readable, writable and searchable by its owner only.
  EXPECT_EQ(fs::status(env_.app_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SettingsStore, ValuesAreKeptAsTheyAreWithTheirEscapes) {
  const Settings odd{"SHA-256", "", "a\"b\\c\td\x01", "\xC3\xA9t\xC3\xA9/"};
  ASSERT_TRUE(save_settings(fs_, odd).has_value());
  EXPECT_EQ(read_file(file()),
            "{\n  \"algorithm\": \"SHA-256\",\n  \"hash_mode\": \"\",\n  \"conflict_mode\": \"a\\\"b\\\\c\\td\\u0001\",\n"
            "  \"thread_speed\": \"\xC3\xA9t\xC3\xA9/\"\n}");
  EXPECT_EQ(load_settings(fs_).value(), odd);
}

TEST_F(SettingsStore, AnExtraKeyLoadsWithoutItAndIsGoneAfterTheNextSave) {
  // The unknown key "x" holds an array, and it is skipped without error.
  write_settings(R"({"x":[1],"algorithm":"md5","hash_mode":"full","conflict_mode":"skip","thread_speed":"slow"})");
  const Settings s = load_settings(fs_).value();
  EXPECT_EQ(s, (Settings{"md5", "full", "skip", "slow"}));
  ASSERT_TRUE(save_settings(fs_, s).has_value());
  // A save writes only the four known keys, so "x" disappears.
  EXPECT_EQ(read_file(file()).find("\"x\""), std::string::npos);
}

TEST_F(SettingsStore, FileReadingRules) {
  const std::string full = R"("algorithm":"a","hash_mode":"h","conflict_mode":"c","thread_speed":"t")";
  struct Case {
    const char* name;
    std::string text;
    const char* error_part;  // nullptr: loads
  };
  // error_part only has to appear somewhere in the error. Keys are case-sensitive, and a repeated
  // key fails even when both values are equal.
  const std::vector<Case> cases = {
      {"plain", "{" + full + "}", nullptr},
      {"white space around", " \r\n\t{" + full + "}\n  \n", nullptr},
      {"no thread_speed", R"({"algorithm":"a","hash_mode":"h","conflict_mode":"c"})", "missing field `thread_speed`"},
      {"first missing named", R"({"hash_mode":"h","conflict_mode":"c"})", "missing field `algorithm`"},
      {"key in other case", R"({"Algorithm":"a","hash_mode":"h","conflict_mode":"c","thread_speed":"t"})",
       "missing field `algorithm`"},
      {"repeated, equal values", "{" + full + R"(,"conflict_mode":"c"})", "duplicate field `conflict_mode`"},
      {"number", R"({"algorithm":"a","hash_mode":1,"conflict_mode":"c","thread_speed":"t"})", "`hash_mode`"},
      {"null", R"({"algorithm":"a","hash_mode":null,"conflict_mode":"c","thread_speed":"t"})", "`hash_mode`"},
      {"empty", "", "parse error"},
      {"white space only", " \n ", "parse error"},
      {"text after", "{" + full + "}x", "parse error"},
      {"second object after", "{" + full + "}{}", "parse error"},
      {"byte-order mark", "\xEF\xBB\xBF{" + full + "}", "byte-order mark"},
      {"a string", R"("x")", "expected a JSON object"},
      {"cut short", "{" + full, "parse error"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_settings_file(c.text);
    if (c.error_part == nullptr) {
      EXPECT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.name << ": " << parsed.error();
    }
  }
}

TEST_F(SettingsStore, DamagedFilesFailToLoadAndStayUntouched) {
  // A cut-short object, a byte-order mark and a byte that is not UTF-8 each fail to load, and each
  // file stays byte for byte as written.
  for (const std::string text : {"{", "\xEF\xBB\xBF{}", "{\"algorithm\":\"\xff\"}"}) {
    write_settings(text);
    EXPECT_FALSE(load_settings(fs_).has_value()) << text;
    EXPECT_EQ(read_file(file()), text);
  }
  write_settings("{\"algorithm\":\"\xff\"}");
  // The UTF-8 check runs before parsing, so this file is reported for its bad byte and not for its
  // missing fields.
  EXPECT_EQ(load_settings(fs_).error(), "stream did not contain valid UTF-8");
}

// The reader's own words, with line and column, without the library's tag.
TEST_F(SettingsStore, AParseErrorIsToldInPlainWords) {
  // Column 15 is the x: the brace, the quoted key, the colon and the space take columns 1 to 14.
  write_settings("{\"algorithm\": x}");
  EXPECT_EQ(load_settings(fs_).error(),
            "parse error at line 1, column 15: syntax error while parsing value - invalid literal; last read: "
            "'\"algorithm\": x'");
}

TEST_F(SettingsStore, ASettingsFileThatIsAFolderFailsBothWays) {
  // A folder at the file's path is not a regular file for load, and replace_file cannot put a file
  // in its place for save.
  fs::create_directories(file());
  EXPECT_FALSE(load_settings(fs_).has_value());
  EXPECT_FALSE(save_settings(fs_, default_settings()).has_value());
}

TEST_F(SettingsStore, AFailedSaveLeavesTheOldFileWholeAndNoTemporaryFile) {
  const Settings old{"md5", "full", "skip", "half"};
  ASSERT_TRUE(save_settings(fs_, old).has_value());
  // The wrapper forwards to fs_ except for the injected failure; each round fails one of the four
  // write steps with EIO.
  FaultInjectingFileSystem faulty(fs_);
  for (auto op : {FaultInjectingFileSystem::Op::OpenWrite, FaultInjectingFileSystem::Op::FileWrite,
                  FaultInjectingFileSystem::Op::FileSync, FaultInjectingFileSystem::Op::Rename}) {
    // Clearing first makes each round fail only its own step, not the previous round's as well.
    faulty.clear();
    faulty.fail(op, EIO);
    auto saved = save_settings(faulty, default_settings());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), OsError{EIO}.text());
    // Reading through fs_, past the faults, shows that the old settings are still whole.
    EXPECT_EQ(load_settings(fs_).value(), old);
    // Exactly one entry means settings.json alone, with no temporary file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(env_.app_folder()), fs::directory_iterator()), 1);
  }
}

// The application folder that cannot be made is named, whether something
// stands in its place or above it.
TEST_F(SettingsStore, AnAppFolderThatCannotBeMadeIsNamed) {
  // A plain file where the folder should be gives ENOTDIR, and the message names the folder.
  write_file(env_.app_folder(), "");
  EXPECT_EQ(save_settings(fs_, default_settings()).error(),
            path_display(env_.app_folder()) + ": " + OsError{ENOTDIR}.text());
  // This time the file stands above the folder, at a-file; the message still names the folder that
  // was asked for, not a-file.
  const fs::path appdata = env_.appdata() / "a-file" / "appdata";
  write_file(appdata.parent_path(), "");
  ::setenv("APPDATA", appdata.c_str(), 1);
  EXPECT_EQ(save_settings(fs_, default_settings()).error(), path_display(appdata) + ": " + OsError{ENOTDIR}.text());
}

// What the next start would refuse is never stored: the old settings stay,
// and the answer names the file and the reason.
TEST_F(SettingsStore, SaveRefusesWhatLoadWouldRefuse) {
  const Settings old{"md5", "full", "skip", "half"};
  ASSERT_TRUE(save_settings(fs_, old).has_value());
  const Settings refused[] = {
      {std::string("sha256\0evil", 11), "full", "skip", "full"},
      {"sha256", std::string(2 * kMaxStoredFileBytes, 'x'), "skip", "full"},
      {"\xff", "full", "skip", "full"},
  };
  for (const Settings& s : refused) {
    auto saved = save_settings(fs_, s);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().starts_with("settings.json would ")) << saved.error();
    EXPECT_EQ(load_settings(fs_).value(), old);
  }
  write_settings("{\"algorithm\":\"sha256\\u0000evil\",\"hash_mode\":\"full\",\"conflict_mode\":\"skip\","
                 "\"thread_speed\":\"full\"}");
  EXPECT_EQ(load_settings(fs_).error(), "invalid value of `algorithm`: it holds a NUL character");
}

// A socket where settings.json should be is named for what it is.
TEST_F(SettingsStore, ASocketIsNotARegularFile) {
  fs::create_directories(env_.app_folder());
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = file().native();
  // sun_path must hold the path plus its terminating NUL, which the memcpy below also copies.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Binding creates a socket file at settings.json's path.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(load_settings(fs_).error(), "settings.json is not a regular file");
  ::close(sock);
}

TEST_F(SettingsStore, TheFolderIsResolvedFromTheEnvironmentOnEveryCall) {
  ASSERT_TRUE(save_settings(fs_, default_settings()).has_value());
  // The second scope points the environment at a new folder that does not exist yet, and the next
  // save creates it there.
  testing::AppEnvScope other;
  EXPECT_FALSE(fs::exists(other.app_folder()));
  ASSERT_TRUE(save_settings(fs_, Settings{"md5", "full", "skip", "full"}).has_value());
  EXPECT_TRUE(fs::exists(other.app_folder() / "settings.json"));
  // The first folder's file still holds the defaults, because the second save went to the new
  // folder.
  EXPECT_EQ(parse_settings_file(read_file(file())).value(), default_settings());
}

TEST(SettingsFolder, FallsBackToXdgConfigHome) {
  testing::AppEnvScope env;  // restores APPDATA afterwards
  vesk::testing::TempDir dir;
  // The scope restores only APPDATA, so XDG_CONFIG_HOME is saved here and put back at the end.
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved_xdg = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("APPDATA", "", 1);  // set but empty counts as not set
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  EXPECT_TRUE(save_settings(platform::posix_file_system(), default_settings()).has_value());
  // With APPDATA empty, the application folder is the application's own subfolder of
  // XDG_CONFIG_HOME.
  EXPECT_TRUE(fs::exists(dir / "com.corvane.vesk" / "settings.json"));
  // The variable is put back as it was, or removed if it was not set before.
  if (saved_xdg) {
    ::setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace vesk::app
