/*
 * Tests the agreement module against a real file system in a temporary application folder set up
 * by AppEnvScope, with a fault-injecting wrapper for failed writes. It covers the pinned digest of
 * the compiled-in text, the version-line and eula.json reading rules, and the accept-then-status
 * round trip. It also covers acceptance bound to exact bytes, damaged records left unaccepted and
 * untouched, and the golden JSON forms.
 */
#include "core/agreement.h"

#include <gtest/gtest.h>

#include "core/testing/app_env.h"
#include "platform/file_system.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/golden.h"
#include "testing/temp_dir.h"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using vesk::testing::read_file;
using vesk::testing::write_file;

// The golden-file folder; its parent also holds agreement.txt, the source of the compiled-in text.
constexpr const char* kTestData = VESK_APP_CORE_TESTDATA;

TEST(Agreement, IsThePlaceholderCompiledInByteForByte) {
  // Pinned: a change of a single byte of the agreement (line endings
  // included) must be deliberate, as it asks every user to accept again.
  EXPECT_EQ(agreement_hash(agreement_text()), "16bd9153a2e868bd8d730469b6e539a4440c101c5f35909ab9158a1712f6a403");
  EXPECT_EQ(agreement_text(), read_file(fs::path(kTestData).parent_path() / "agreement.txt"));
  EXPECT_EQ(agreement_version_of(agreement_text()), "0-placeholder");
  // The text must end in a line feed and contain no carriage return. A line-ending conversion of
  // agreement.txt would change the bytes and so fail the pinned digest.
  EXPECT_TRUE(agreement_text().ends_with("\n"));
  EXPECT_EQ(agreement_text().find('\r'), std::string_view::npos);
}

TEST(Agreement, HashIsSha256InLowerCaseHex) {
  EXPECT_EQ(agreement_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(agreement_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Agreement, VersionLineRules) {
  std::string twenty_blank;
  for (int i = 0; i < 20; ++i) twenty_blank += "x\n";
  struct Case {
    std::string text;
    std::string version;
  };
  // The cases cover a tag after a title line, no space after the colon, mixed tabs and CRLF, and
  // non-ASCII Unicode white space on both sides. They also cover wrong case, a space before the
  // colon, an empty value, the first of two tags winning, and empty input.
  const std::vector<Case> cases = {
      {"Title\nAgreement version: 3.1\nBody\n", "3.1"},
      {"Agreement version:3", "3"},
      {"  \tAgreement version:  2.0 \t\r\nBody", "2.0"},
      {"\xC2\xA0" "Agreement version: 4\xE2\x80\x83\n", "4"},
      {"agreement version: 1\n", "unversioned"},
      {"Agreement version : 1\n", "unversioned"},
      {"Agreement version:\n", ""},
      {"Agreement version: a\nAgreement version: b\n", "a"},
      {"", "unversioned"},
      {twenty_blank.substr(0, 19 * 2) + "Agreement version: 20th\n", "20th"},
      {twenty_blank + "Agreement version: 21st\n", "unversioned"},
  };
  for (const Case& c : cases) EXPECT_EQ(agreement_version_of(c.text), c.version) << c.text;
}

TEST(EulaFile, ReadingRules) {
  // The required accepted_hash pair, reused as a fragment in every case.
  const std::string h = "\"accepted_hash\":\"h\"";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"all three", "{" + h + ",\"agreement_version\":\"v\",\"accepted_at\":\"1\"}", true},
      {"no version", "{" + h + ",\"accepted_at\":\"1\"}", true},
      {"extra key", "{" + h + ",\"accepted_at\":\"1\",\"x\":[1,{}]}", true},
      {"white space after", "{" + h + ",\"accepted_at\":\"1\"} \n\t", true},
      {"no accepted_at", "{" + h + "}", false},
      {"no hash", "{\"accepted_at\":\"1\"}", false},
      {"accepted_at a number", "{" + h + ",\"accepted_at\":1}", false},
      {"repeated hash, same value", "{" + h + "," + h + ",\"accepted_at\":\"1\"}", false},
      {"text after", "{" + h + ",\"accepted_at\":\"1\"}x", false},
      {"byte-order mark", "\xEF\xBB\xBF{" + h + ",\"accepted_at\":\"1\"}", false},
      {"an array", "[]", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_eula_file(c.text).has_value(), c.ok) << c.name;
  EXPECT_EQ(parse_eula_file("{" + h + ",\"accepted_at\":\"1\"}").value(), (EulaRecord{"h", "", "1"}));
  // The error text for an absent required key comes straight from the reader.
  EXPECT_EQ(parse_eula_file("{\"accepted_hash\":\"h\"}").error(), "missing field `accepted_at`");
}

class EulaCommands : public ::testing::Test {
 protected:
  fs::path eula_path() const { return env_.app_folder() / "eula.json"; }
  // Writes a pretty-printed record with the given hash. `rest` supplies everything after it, by
  // default an accepted_at of "5".
  void write_eula(const std::string& hash, const std::string& rest = ",\n  \"accepted_at\": \"5\"") {
    fs::create_directories(env_.app_folder());
    write_file(eula_path(), "{\n  \"accepted_hash\": \"" + hash + "\"" + rest + "\n}");
  }
  bool accepted() { return eula_status(fs_).value().accepted; }

  testing::AppEnvScope env_;
  platform::FileSystem& fs_ = platform::posix_file_system();
};

TEST_F(EulaCommands, FirstStartIsNotAcceptedAndCreatesNothing) {
  const EulaStatus status = eula_status(fs_).value();
  EXPECT_FALSE(status.accepted);
  EXPECT_EQ(status.version, "0-placeholder");
  EXPECT_EQ(status.hash, agreement_hash(agreement_text()));
  EXPECT_EQ(status.text, agreement_text());
  // Reading the status must not create the application folder.
  EXPECT_FALSE(fs::exists(env_.app_folder()));
}

TEST_F(EulaCommands, AcceptWritesTheFiveLineRecordAndStatusReadsIt) {
  // The 999 ms past the whole second must be truncated away in the written time.
  const auto moment = std::chrono::system_clock::time_point(std::chrono::seconds(1'765'000'000)) +
                      std::chrono::milliseconds(999);
  ASSERT_TRUE(accept_eula(fs_, agreement_text(), moment).has_value());
  EXPECT_EQ(read_file(eula_path()), "{\n  \"accepted_hash\": \"" + agreement_hash(agreement_text()) +
                                        "\",\n  \"agreement_version\": \"0-placeholder\",\n  \"accepted_at\": "
                                        "\"1765000000\"\n}");
  EXPECT_TRUE(accepted());
  // Only the record is in the folder: the temporary file went by rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(env_.app_folder()), fs::directory_iterator()), 1);
}

TEST_F(EulaCommands, AcceptBeforeTheEpochWritesAnEmptyTime) {
  // One millisecond before the epoch truncates to 0 seconds, yet must still be written as an empty
  // time.
  ASSERT_TRUE(accept_eula(fs_, "t\n", std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))).has_value());
  EXPECT_EQ(parse_eula_file(read_file(eula_path())).value().accepted_at, "");
}

TEST_F(EulaCommands, AcceptanceIsBoundToTheExactText) {
  ASSERT_TRUE(accept_eula(fs_, "Agreement version: 1\nText.\n").has_value());
  EXPECT_TRUE(eula_status(fs_, "Agreement version: 1\nText.\n").value().accepted);
  // Changing one character or dropping the final line feed must end acceptance.
  EXPECT_FALSE(eula_status(fs_, "Agreement version: 1\nText!\n").value().accepted);
  EXPECT_FALSE(eula_status(fs_, "Agreement version: 1\nText.").value().accepted);
}

TEST_F(EulaCommands, DamagedOrForeignRecordsAreNotAccepted) {
  const std::string hash = agreement_hash(agreement_text());
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The real digest in upper case, and then with a trailing space, must not count as accepted.
  write_eula(upper);
  EXPECT_FALSE(accepted());
  write_eula(hash + " ");
  EXPECT_FALSE(accepted());
  write_eula(hash, ",\n  \"accepted_at\": 5");
  EXPECT_FALSE(accepted());
  write_eula(hash, "");
  EXPECT_FALSE(accepted());
  // A stray brace after the object fails parsing. The next file holds a byte that is not valid
  // UTF-8 and is refused before parsing.
  write_file(eula_path(), "{\"accepted_hash\":\"" + hash + "\",\"accepted_at\":\"x\"}}");
  EXPECT_FALSE(accepted());
  write_file(eula_path(), "{\"accepted_hash\":\"" + hash + "\",\"accepted_at\":\"\xff\"}");
  EXPECT_FALSE(accepted());
  // Untouched by the reads.
  EXPECT_EQ(read_file(eula_path()), "{\"accepted_hash\":\"" + hash + "\",\"accepted_at\":\"\xff\"}");

  // accepted_at is not checked beyond being a string, and unknown keys are skipped, so both
  // records count as accepted.
  write_eula(hash, ",\n  \"accepted_at\": \"anything\"");
  EXPECT_TRUE(accepted());
  write_eula(hash, ",\n  \"accepted_at\": \"1\",\n  \"extra\": {\"k\": 1}");
  EXPECT_TRUE(accepted());
}

TEST_F(EulaCommands, AnEulaFileThatIsAFolderIsNotAccepted) {
  // A folder named eula.json cannot be read as a record, and accept_eula must fail rather than
  // succeed over it.
  fs::create_directories(eula_path());
  EXPECT_FALSE(accepted());
  EXPECT_FALSE(accept_eula(fs_).has_value());
}

TEST_F(EulaCommands, AFailedWriteLeavesTheOldRecord) {
  ASSERT_TRUE(accept_eula(fs_, "old\n").has_value());
  const std::string before = read_file(eula_path());
  vesk::testing::FaultInjectingFileSystem faulty(fs_);
  // Write, sync and rename each fail in turn with ENOSPC. Each time the error must be that error's
  // text, the old record must stay byte for byte, and no temporary file may remain.
  for (auto op : {vesk::testing::FaultInjectingFileSystem::Op::FileWrite,
                  vesk::testing::FaultInjectingFileSystem::Op::FileSync,
                  vesk::testing::FaultInjectingFileSystem::Op::Rename}) {
    // Clears the fault set in the previous pass, so only the current operation fails.
    faulty.clear();
    faulty.fail(op, ENOSPC);
    auto result = accept_eula(faulty, "new\n");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), OsError{ENOSPC}.text());
    EXPECT_EQ(read_file(eula_path()), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(env_.app_folder()), fs::directory_iterator()), 1);
  }
}

TEST(AgreementJson, GoldenForms) {
  // The text holds quotes and a tab, so the golden file pins how they are escaped.
  EulaStatus status{true, "1.0", agreement_hash("Agreement version: 1.0\n\"quoted\"\ttab\n"),
                    "Agreement version: 1.0\n\"quoted\"\ttab\n"};
  vesk::testing::expect_golden(kTestData, "eula_status.json", eula_status_json(status));
  vesk::testing::expect_golden(kTestData, "app_info.json", app_info_json(app_info()));
  EXPECT_EQ(app_info().version, "26.1.0");
  EXPECT_EQ(app_info().company, "Corvane");
  EXPECT_NE(app_info().copyright.find("\xC2\xA9"), std::string::npos);
}

}  // namespace
}  // namespace vesk::app
