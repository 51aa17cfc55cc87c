// The application's compiled-in configuration: identity, package description,
// the window definitions (the configured main window and the two secondary
// windows the menu opens), the menu entries and the origin the shell serves
// the embedded front end under. Constant data; thread safe.
#pragma once

#include <span>
#include <string_view>

namespace vesk::app::config {

inline constexpr std::string_view kProductName = "Vesk";
inline constexpr std::string_view kVersion = "26.1.0";
inline constexpr std::string_view kIdentifier = "com.corvane.vesk";

struct PackageDescription {
  std::string_view name;
  int major;
  int minor;
  int patch;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};
const PackageDescription& package_description();

// One window the shell can build. `page` is an application page: a path into
// the embedded assets. `init_script` runs before the page's own scripts on
// every document the window loads (empty: none).
struct WindowDefinition {
  std::string_view label;
  std::string_view page;
  std::string_view init_script;
  std::string_view title;
  int width;   // content (web view) size in logical pixels
  int height;
  bool resizable;
  bool create_at_start;
};

// main, settings, help, in that order.
std::span<const WindowDefinition> window_definitions();
// The definition of `label` (exact match), or nullptr.
const WindowDefinition* find_window(std::string_view label);

// The URL a window loads for its page. The main shell is served at the root
// path, not as /index.html: the client router would not find a route for the
// file's own name.
std::string page_url(const WindowDefinition& window);

// Menu entries the shell adds at start-up.
inline constexpr std::string_view kSettingsMenuText = "Settings";
inline constexpr std::string_view kSettingsItemId = "settings_open";
inline constexpr std::string_view kSettingsItemText = "Settings...";
inline constexpr std::string_view kHelpMenuText = "Help";
inline constexpr std::string_view kHelpItemId = "help_open";
inline constexpr std::string_view kHelpItemText = "Vesk Help";
// The window a menu item opens, or nullptr for any other identifier.
const WindowDefinition* window_for_menu_item(std::string_view item_id);

// The custom scheme and the one origin the pages are served under.
inline constexpr std::string_view kScheme = "vesk";
inline constexpr std::string_view kOrigin = "vesk://localhost";

// True when `uri` is a document of our own origin: exactly the scheme, the
// host "localhost", no port, no user part, followed by "/" or nothing.
bool is_own_origin(std::string_view uri);

}  // namespace vesk::app::config
