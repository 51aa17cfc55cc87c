/*
 * Checks three things. Display names are checked against a table of Windows, POSIX, UNC, verbatim,
 * device and URL forms. The JSON payload is checked for its key order and for how it rewrites
 * invalid UTF-8. The emitter is checked to turn each call into one recorded event.
 */
#include "core/file_progress.h"

#include <gtest/gtest.h>

#include "core/testing/recording_shell.h"

namespace vesk::app {
namespace {

TEST(ProgressDisplayNameTest, FinalComponentOfAWindowsPath) {
  // When no ordinary last component remains, as for a bare drive, a share, a device, a trailing
  // `..`, `.`, empty text or `/`, the whole input comes back. A URL splits at its slashes, so its
  // host can be the answer.
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Evidence\disk.img)", "disk.img"},
      {"/home/case/photo.jpg", "photo.jpg"},
      {R"(C:\Evidence\Folder\)", "Folder"},
      {R"(C:\Evidence/mixed\a.txt)", "a.txt"},
      {R"(C:\)", R"(C:\)"},
      {"C:", "C:"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(\\server\share\dir\f.bin)", "f.bin"},
      {R"(\\?\C:\long\path.txt)", "path.txt"},
      {R"(\\?\UNC\srv\share\x.dat)", "x.dat"},
      {R"(\\.\PhysicalDrive0)", R"(\\.\PhysicalDrive0)"},
      {R"(C:\a\..)", R"(C:\a\..)"},
      {R"(a\.)", "a"},
      {".", "."},
      {"./b", "b"},
      {"", ""},
      {"/", "/"},
      {"https://example.test/dl/file.zip?sig=abc&x=1", "file.zip?sig=abc&x=1"},
      {"https://example.test/", "example.test"},
      {"plain", "plain"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(progress_display_name(name), expected) << name;
}

TEST(FileProgressJsonTest, KeysInOrderAndTextsMadeValid) {
  EXPECT_EQ(file_progress_json(R"(C:\d\big.iso)", 5, 104857600, false, true),
            R"({"file_id":"C:\\d\\big.iso","filename":"big.iso","bytes_done":5,"bytes_total":104857600,)"
            R"("is_complete":false,"is_verifying":true})");
  // An empty name gives empty file_id and filename, and zero counts are written as 0.
  EXPECT_EQ(file_progress_json("", 0, 0, true, false),
            R"({"file_id":"","filename":"","bytes_done":0,"bytes_total":0,"is_complete":true,"is_verifying":false})");
  // The byte that is not valid UTF-8 is replaced in both file_id and filename, so the display name
  // is taken from the raw name before any rewriting.
  EXPECT_EQ(file_progress_json("/x/\xfe.bin", 0, 0, true, false),
            "{\"file_id\":\"/x/\xef\xbf\xbd.bin\",\"filename\":\"\xef\xbf\xbd.bin\",\"bytes_done\":0,"
            "\"bytes_total\":0,\"is_complete\":true,\"is_verifying\":false}");
}

TEST(FileProgressEmitterTest, EveryCallIsOneEventAtOnce) {
  testing::RecordingShell shell;
  const ProgressFn progress = file_progress_emitter(shell);
  progress("/a/f", 0, 0, true, false);
  progress("https://h/u", 10, 0, false, false);
  // Both calls are recorded at once with nothing batched: a second call with a zero total and an
  // unfinished file is not merged into the first.
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "file-progress");
  EXPECT_EQ(events[1].payload,
            R"({"file_id":"https://h/u","filename":"u","bytes_done":10,"bytes_total":0,"is_complete":false,"is_verifying":false})");
}

}  // namespace
}  // namespace vesk::app
