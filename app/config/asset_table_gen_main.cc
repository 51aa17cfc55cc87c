// asset_table_gen <front-end folder> <output .cc>: the build step that turns
// the built front end into the application's embedded asset table.
#include <cstdio>
#include <fstream>

#include "config/asset_table_builder.h"

int main(int argc, char** argv) {
  using namespace vesk::app::config;
  if (argc != 3) {
    std::fprintf(stderr, "usage: asset_table_gen <front-end folder> <output.cc>\n");
    return 2;
  }
  auto assets = read_asset_folder(argv[1]);
  if (!assets) {
    std::fprintf(stderr, "asset_table_gen: %s\n", assets.error().c_str());
    return 1;
  }
  auto table = build_asset_table(*assets);
  if (!table) {
    std::fprintf(stderr, "asset_table_gen: %s\n", table.error().c_str());
    return 1;
  }
  const std::string source = emit_asset_table_source(*table);
  // Written beside and renamed, so that an interrupted build never leaves a
  // half table that a later build would compile.
  const std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << source;
    out.close();
    if (!out) {
      std::fprintf(stderr, "asset_table_gen: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::perror("asset_table_gen: rename");
    return 1;
  }
  return 0;
}
