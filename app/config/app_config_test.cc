/*
 * Checks the compiled-in configuration against literal expectations. It covers the three window
 * rows with their derived URLs, exact-match lookup, the menu item mapping, product identity, the
 * own-origin test over accepted and rejected URIs, and the window icon's size and pixels.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>

#include <set>

#include "config/window_icon.h"

namespace vesk::app::config {
namespace {

TEST(WindowTable, DefinitionsOfTheThreeWindows) {
  struct Row {
    std::string_view label, page, init_script, title, url;
    int width, height;
    bool at_start;
  };
  // The expected URLs follow page_url: main maps to the root, and the other windows keep their
  // file name.
  const Row rows[] = {
      {"main", "index.html", "", "Vesk", "vesk://localhost/", 400, 500, true},
      {"settings", "settings.html", "history.replaceState(null,'','/settings');", "Vesk Settings",
       "vesk://localhost/settings.html", 600, 640, false},
      {"help", "help.html", "history.replaceState(null,'','/help');", "Vesk Help",
       "vesk://localhost/help.html", 900, 780, false},
  };
  // The size check first ensures that no definition exists beyond the three rows looked up by
  // label.
  ASSERT_EQ(window_definitions().size(), std::size(rows));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const WindowDefinition* w = find_window(r.label);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->page, r.page);
    EXPECT_EQ(w->init_script, r.init_script);
    EXPECT_EQ(w->title, r.title);
    EXPECT_EQ(page_url(*w), r.url);
    EXPECT_EQ(w->width, r.width);
    EXPECT_EQ(w->height, r.height);
    EXPECT_TRUE(w->resizable);
    EXPECT_EQ(w->create_at_start, r.at_start);
  }
  // Lookup is exact, so a different case or a trailing space both find nothing.
  EXPECT_EQ(find_window("Main"), nullptr);
  EXPECT_EQ(find_window("main "), nullptr);
}

TEST(WindowTable, MenuItemsOpenTheirWindowsOnly) {
  EXPECT_EQ(window_for_menu_item("settings_open")->label, "settings");
  EXPECT_EQ(window_for_menu_item("help_open")->label, "help");
  EXPECT_EQ(window_for_menu_item("Settings_open"), nullptr);
  EXPECT_EQ(window_for_menu_item("quit"), nullptr);
  EXPECT_EQ(kSettingsItemText, "Settings...");
  EXPECT_EQ(kHelpItemText, "Vesk Help");
}

TEST(Identity, ProductAndPackage) {
  EXPECT_EQ(kProductName, "Vesk");
  EXPECT_EQ(kIdentifier, "com.corvane.vesk");
  const PackageDescription& p = package_description();
  // Packs the version as major*10000 + minor*100 + patch, so 26.1.0 gives 260100.
  EXPECT_EQ(p.major * 10000 + p.minor * 100 + p.patch, 260100);
  EXPECT_EQ(p.description, "Forensic file copying and verification by Corvane.");
}

TEST(OwnOrigin, OnlyOurSchemeAndHost) {
  const std::pair<std::string_view, bool> cases[] = {
      {"vesk://localhost/", true},
      {"vesk://localhost", true},
      {"vesk://localhost/settings", true},
      {"vesk://localhost.evil/", false},
      {"vesk://localhost:8080/", false},
      {"vesk://localhost@evil/", false},
      {"vesk://other/", false},
      {"file:///etc/passwd", false},
      {"http://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  // Each failing case prints its URI.
  for (auto [uri, own] : cases) EXPECT_EQ(is_own_origin(uri), own) << uri;
}

TEST(WindowIcon, ThirtyTwoSquareOpaqueCentre) {
  const auto px = window_icon_rgba();
  // 4096 bytes is 32 by 32 pixels times 4 channels.
  ASSERT_EQ(px.size(), 4096u);
  // Byte offset of pixel (16,16) in a 32-wide RGBA buffer: (16*32+16)*4 = 2112, and +3 selects its
  // alpha byte.
  const std::size_t centre = (16 * 32 + 16) * 4;
  EXPECT_EQ(px[centre + 3], 0xff);
  EXPECT_EQ(px[3], 0x00);  // the rounded corner is transparent
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    // Packs each pixel's four bytes into one value so that distinct colours, alpha included, can
    // be counted.
    colours.insert(px[i] << 24 | px[i + 1] << 16 | px[i + 2] << 8 | px[i + 3]);
  }
  EXPECT_GE(colours.size(), 3u);  // background, face and mark
}

}  // namespace
}  // namespace vesk::app::config
