/*
 * Checks the command-line scan against a table of cases, the exact payload text with nulls,
 * escapes and invalid UTF-8, and that LaunchNotice gives its payload up once, both to calls made
 * one after another and to eight racing threads.
 */
#include "core/launch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vesk::app {
namespace {

// One row of the table: a name printed on failure, the arguments, and the options expected.
struct ScanCase {
  const char* name;
  std::vector<std::string> args;
  LaunchOptions expected;
};

TEST(ScanCommandLine, FollowsTheScanRules) {
  const std::string kProg = "/usr/bin/vesk";
  // Each case isolates one rule: the last occurrence wins, a trailing option is skipped, the next
  // argument is taken even when it is the other option's name, matching is exact and
  // case-sensitive, and the program path is scanned like any other argument.
  const std::vector<ScanCase> cases = {
      {"no options", {kProg}, {}},
      {"empty list", {}, {}},
      {"destination", {kProg, "--destination", "/mnt/d"}, {"/mnt/d", std::nullopt}},
      {"both, paste first", {kProg, "--paste-destination", "/p", "--destination", "/d"}, {"/d", "/p"}},
      {"last occurrence wins", {kProg, "--destination", "/a", "--destination", "/b"}, {"/b", std::nullopt}},
      {"option last is ignored", {kProg, "--destination"}, {}},
      {"option last keeps earlier value", {kProg, "--destination", "/a", "--destination"}, {"/a", std::nullopt}},
      {"other option consumed as value",
       {kProg, "--destination", "--paste-destination", "/p"},
       {"--paste-destination", std::nullopt}},
      {"equals form ignored", {kProg, "--destination=/d"}, {}},
      {"other case ignored", {kProg, "--Destination", "/d"}, {}},
      {"single hyphen ignored", {kProg, "-destination", "/d"}, {}},
      {"empty value is present", {kProg, "--destination", ""}, {"", std::nullopt}},
      {"unrelated argument skipped", {kProg, "--verbose", "--destination", "/d"}, {"/d", std::nullopt}},
      {"value beginning with a hyphen", {kProg, "--paste-destination", "-x"}, {std::nullopt, "-x"}},
      {"program path examined too", {"--destination", "/d"}, {"/d", std::nullopt}},
  };
  // EXPECT rather than ASSERT, so every failing case is reported and tagged with its name.
  for (const ScanCase& c : cases) {
    EXPECT_EQ(scan_command_line(c.args), c.expected) << c.name;
  }
}

TEST(LaunchPayload, WritesBothKeysInOrderWithNullForAbsent) {
  EXPECT_EQ(launch_payload_json({}), R"({"destination":null,"paste_destination":null})");
  EXPECT_EQ(launch_payload_json({"/mnt/d", std::nullopt}), R"({"destination":"/mnt/d","paste_destination":null})");
  // The dump escapes quotes and backslashes, and an empty string stays a present value rather than
  // null.
  EXPECT_EQ(launch_payload_json({"", "C:\\in \"x\""}), R"({"destination":"","paste_destination":"C:\\in \"x\""})");
  // A Linux argument is bytes: one that is not UTF-8 still makes a payload.
  EXPECT_EQ(launch_payload_json({"/mnt/\xff", std::nullopt}),
            "{\"destination\":\"/mnt/\xEF\xBF\xBD\",\"paste_destination\":null}");
}

TEST(LaunchNotice, GivesThePayloadOnceToTheMainPagesFirstListener) {
  LaunchNotice notice(R"({"destination":"/d","paste_destination":null})");
  // Other windows and other events leave it held, however many come first.
  EXPECT_EQ(notice.on_listen("settings", "app-launched"), std::nullopt);
  EXPECT_EQ(notice.on_listen("help", "app-launched"), std::nullopt);
  EXPECT_EQ(notice.on_listen("main", "settings-changed"), std::nullopt);
  // Only the main window listening for `app-launched` takes the payload, and the repeated call
  // finds it already emptied.
  EXPECT_EQ(notice.on_listen("main", "app-launched"), R"({"destination":"/d","paste_destination":null})");
  EXPECT_EQ(notice.on_listen("main", "app-launched"), std::nullopt);
}

TEST(LaunchNotice, RacingListenersGetItOnceBetweenThem) {
  LaunchNotice notice("{}");
  std::atomic<int> given{0};
  std::vector<std::thread> threads;
  // Eight threads call at once, and the atomic counts how many of them received the payload, which
  // must be one.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (notice.on_listen("main", "app-launched")) given.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(given.load(), 1);
}

}  // namespace
}  // namespace vesk::app
