/*
 * Decides which "shell:" commands a window may run. Each command maps to one permission
 * identifier, and that identifier is checked against the granted list. granted accepts an
 * identifier listed directly, or any set that the granted "core:default" stands for.
 * allowed_shell_commands and shell_command_allowed both go through granted, so the listed set and
 * the per-call check agree. shell_command_allowed refuses a foreign origin or an unknown window
 * label before it looks up the command.
 */
#include "config/permissions.h"

#include <algorithm>
#include <array>

namespace vesk::app::config {
namespace {

// Every command of the shell's services, with the permission that allows it.
// Commands under a set the capability does not grant stay refused (a page may
// not create windows or change a window's title or position).
struct ShellCommandPermission {
  std::string_view command;
  std::string_view permission;
};
// A command absent from this table is refused by shell_command_allowed even though it has the
// prefix. Several commands share an identifier: the three event commands all need
// "core:event:default".
constexpr std::array<ShellCommandPermission, 12> kShellCommands = {{
    {"shell:window_set_size", "core:window:allow-set-size"},
    {"shell:window_close", "core:window:allow-close"},
    {"shell:window_set_title", "core:window:allow-set-title"},
    {"shell:window_set_position", "core:window:allow-set-position"},
    {"shell:window_create", "core:window:allow-create"},
    {"shell:webview_create", "core:webview:allow-create-webview"},
    {"shell:webview_clear_browsing_data", "core:webview:allow-clear-all-browsing-data"},
    {"shell:event_emit", "core:event:default"},
    {"shell:event_listen", "core:event:default"},
    {"shell:event_unlisten", "core:event:default"},
    {"shell:app_version", "core:app:default"},
    {"shell:dialog_open", "dialog:default"},
}};

// What each granted identifier contains.
constexpr std::array<std::string_view, 4> kGranted = {
    "core:default", "dialog:default", "core:window:allow-close", "core:window:allow-set-size"};
// The sets that "core:default" stands for. No command in kShellCommands needs
// "core:window:default" or "core:webview:default", so window and webview creation, title and
// position stay refused.
constexpr std::array<std::string_view, 4> kCoreDefaultSets = {
    "core:window:default", "core:event:default", "core:app:default", "core:webview:default"};
// Labels are compared exactly, so an empty or any other label gets nothing.
constexpr std::array<std::string_view, 3> kWindowPatterns = {"main", "settings", "help"};

bool granted(std::string_view permission) {
  auto in = [](auto& list, std::string_view p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  if (in(kGranted, permission)) return true;
  // Example: "core:event:default" is not in kGranted, but it is in kCoreDefaultSets and
  // "core:default" is granted, so it passes. "core:window:allow-create" is in neither list and
  // fails.
  return in(kGranted, std::string_view("core:default")) && in(kCoreDefaultSets, permission);
}

}  // namespace

bool is_shell_command(std::string_view command) {
  return command.starts_with(kShellCommandPrefix);
}

std::vector<std::string_view> allowed_shell_commands() {
  std::vector<std::string_view> out;
  for (const ShellCommandPermission& c : kShellCommands) {
    if (granted(c.permission)) out.push_back(c.command);
  }
  // Sorting makes the result independent of table order. Each command appears once in
  // kShellCommands, so there are no duplicates.
  std::sort(out.begin(), out.end());
  return out;
}

bool shell_command_allowed(std::string_view command, std::string_view window_label,
                           CallerOrigin origin) {
  // The origin is checked before anything else, so a foreign caller is refused whatever the
  // command or label.
  if (origin != CallerOrigin::kOwn) return false;
  if (std::find(kWindowPatterns.begin(), kWindowPatterns.end(), window_label) ==
      kWindowPatterns.end()) {
    return false;
  }
  for (const ShellCommandPermission& c : kShellCommands) {
    // The match is exact byte equality, so "shell:Window_close" or a trailing space matches no
    // entry and falls through to false.
    if (c.command == command) return granted(c.permission);
  }
  return false;
}

std::string acl_refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace vesk::app::config
