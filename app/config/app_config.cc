/*
 * Holds the compiled-in window and package tables and answers lookups over them. find_window scans
 * kWindows for an exact label match. window_for_menu_item maps the two menu item identifiers onto
 * find_window. page_url builds a window's URL under kOrigin, and is_own_origin checks a URI
 * against that origin. All data is constant, so the calls need no order.
 */
#include "config/app_config.h"

#include <array>
#include <string>

namespace vesk::app::config {
namespace {

constexpr std::array<WindowDefinition, 3> kWindows = {{
    {"main", "index.html", "", "Vesk", 400, 500, true, true},
    {"settings", "settings.html", "history.replaceState(null,'','/settings');", "Vesk Settings",
     600, 640, true, false},
    {"help", "help.html", "history.replaceState(null,'','/help');", "Vesk Help", 900, 780, true,
     false},
}};

constexpr PackageDescription kPackage = {
    "Vesk", 26, 1, 0, "Corvane", "Forensic file copying and verification by Corvane.", "Vesk"};

}  // namespace

const PackageDescription& package_description() { return kPackage; }

std::span<const WindowDefinition> window_definitions() { return kWindows; }

const WindowDefinition* find_window(std::string_view label) {
  for (const WindowDefinition& w : kWindows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::string page_url(const WindowDefinition& window) {
  std::string url(kOrigin);
  url += '/';
  if (window.page != "index.html") url += window.page;
  return url;
}

const WindowDefinition* window_for_menu_item(std::string_view item_id) {
  if (item_id == kHelpItemId) return find_window("help");
  if (item_id == kSettingsItemId) return find_window("settings");
  return nullptr;
}

bool is_own_origin(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/';
}

}  // namespace vesk::app::config
