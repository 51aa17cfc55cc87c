/*
 * Checks the permission rules as a table. For each of the three window labels, every listed
 * command must get its expected verdict from an own-origin caller and be refused from a foreign
 * one. A second test pins the sorted allowed set, the prefix test and both message texts.
 */
#include "config/permissions.h"

#include <gtest/gtest.h>

namespace vesk::app::config {
namespace {

TEST(Permissions, WhatEachWindowMayCall) {
  struct Row {
    std::string_view command;
    bool allowed;
  };
  // The last three rows differ from an allowed name only by case, by a trailing space, or by not
  // being in the table at all. All three must be refused.
  const Row rows[] = {
      {"shell:window_set_size", true},   {"shell:window_close", true},
      {"shell:event_emit", true},        {"shell:event_listen", true},
      {"shell:event_unlisten", true},    {"shell:dialog_open", true},
      {"shell:app_version", true},       {"shell:window_set_title", false},
      {"shell:window_set_position", false}, {"shell:window_create", false},
      {"shell:webview_create", false},   {"shell:webview_clear_browsing_data", false},
      {"shell:Window_close", false},     {"shell:window_close ", false},
      {"shell:unknown", false},
  };
  for (std::string_view label : {"main", "settings", "help"}) {
    for (const Row& r : rows) {
      EXPECT_EQ(shell_command_allowed(r.command, label, CallerOrigin::kOwn), r.allowed)
          << label << " " << r.command;
      EXPECT_FALSE(shell_command_allowed(r.command, label, CallerOrigin::kForeign))
          << label << " " << r.command;
    }
  }
  // A label outside main, settings and help is refused, and so is an empty one, even for a command
  // that is otherwise allowed.
  EXPECT_FALSE(shell_command_allowed("shell:window_close", "other", CallerOrigin::kOwn));
  EXPECT_FALSE(shell_command_allowed("shell:window_close", "", CallerOrigin::kOwn));
}

TEST(Permissions, ResolvedSetAndTexts) {
  const std::vector<std::string_view> allowed = allowed_shell_commands();
  const std::vector<std::string_view> expected = {
      "shell:app_version",     "shell:dialog_open",     "shell:event_emit",
      "shell:event_listen",    "shell:event_unlisten",  "shell:window_close",
      "shell:window_set_size"};
  EXPECT_EQ(allowed, expected);
  EXPECT_TRUE(is_shell_command("shell:x"));
  EXPECT_FALSE(is_shell_command("load_settings"));
  EXPECT_EQ(acl_refusal_text("shell:window_set_title"),
            "Command shell:window_set_title not allowed by ACL");
  // not_found_text keeps the name as given and needs no "shell:" prefix.
  EXPECT_EQ(not_found_text("App_info"), "Command App_info not found");
}

}  // namespace
}  // namespace vesk::app::config
