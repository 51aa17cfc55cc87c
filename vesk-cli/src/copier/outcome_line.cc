#include "copier/outcome_line.h"

#include <filesystem>

#include "copier/copy_one_file.h"

namespace vesk::copier {

std::string outcome_status_line(std::string_view name, const FileCopyResult& r) {
  std::string line;
  // A skipped item may carry why its destination was left alone as an
  // error; it is still skipped, as its result counts it.
  if (r.skipped) {
    line = "Skipped: ";
    line += name;
    if (r.skip_reason) line += ": " + *r.skip_reason;
    return line;
  }
  if (r.error) {
    line = "Failed: ";
    line += name;
    line += ": " + *r.error;
    return line;
  }
  std::string shown(name);
  if (!r.dest_path.empty()) {
    const std::string dest_name = file_name_text(std::filesystem::path(r.dest_path));
    if (!dest_name.empty() && dest_name != name) shown += " as " + dest_name;
  }
  if (r.move_error) return "Source kept: " + shown + ": " + *r.move_error;
  return (r.moved ? "Moved: " : "Copied: ") + shown;
}

}  // namespace vesk::copier
