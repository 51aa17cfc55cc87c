// The window permissions: which of the shell's own commands (window, event and
// dialog services; every name begins "shell:") each window may call. The
// capability grants permission sets to the windows main, settings and help for
// the application's own pages only; the sets are expanded once into the
// allowed commands. Pure and constant; thread safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/ipc.h"

namespace vesk::app::config {

inline constexpr std::string_view kShellCommandPrefix = "shell:";

// The shell commands the pages use.
inline constexpr std::string_view kCmdWindowSetSize = "shell:window_set_size";
inline constexpr std::string_view kCmdWindowClose = "shell:window_close";
inline constexpr std::string_view kCmdEventEmit = "shell:event_emit";
inline constexpr std::string_view kCmdEventListen = "shell:event_listen";
inline constexpr std::string_view kCmdEventUnlisten = "shell:event_unlisten";
inline constexpr std::string_view kCmdDialogOpen = "shell:dialog_open";
inline constexpr std::string_view kCmdAppVersion = "shell:app_version";

bool is_shell_command(std::string_view command);

// The shell commands the capability allows, sorted by name.
std::vector<std::string_view> allowed_shell_commands();

// The check made before every shell command runs: true when a grant covers
// `command` for the window `window_label` and the caller's origin.
bool shell_command_allowed(std::string_view command, std::string_view window_label,
                           CallerOrigin origin);

// "Command {} not allowed by ACL" with the full command name.
std::string acl_refusal_text(std::string_view command);
// "Command {} not found" with the full command name.
std::string not_found_text(std::string_view command);

}  // namespace vesk::app::config
