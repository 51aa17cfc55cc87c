#include "job/journal_record.h"

#include <array>
#include <nlohmann/json.hpp>

#include "records/json_fields.h"
#include "records/json_text.h"

namespace vesk::job {
namespace {

// In the order of Record::Value's alternatives.
constexpr std::array<std::string_view, 9> kTags = {"job",          "session_start", "started",     "preexisting",
                                                   "created_dirs", "file",          "session_end", "report",
                                                   "temporary"};
static_assert(kTags.size() == std::variant_size_v<Record::Value>);

using WriteResult = Result<void, RecordError>;

WriteResult append_path_list(std::string& out, const std::vector<std::filesystem::path>& paths) {
  out.push_back('[');
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out.push_back(',');
    VESK_TRY(append_json_path(out, paths[i]));
  }
  out.push_back(']');
  return {};
}

struct FieldWriter {
  std::string& out;

  WriteResult operator()(const Record::Job& r) {
    append_json_key(out, "id");
    append_json_text(out, r.id);
    append_json_key(out, "created_at");
    append_json_text(out, r.created_at);
    append_json_key(out, "spec");
    return append_json(out, r.spec);
  }
  WriteResult operator()(const Record::SessionStart& r) {
    append_json_key(out, "at");
    append_json_text(out, r.at);
    return {};
  }
  WriteResult operator()(const Record::Started& r) {
    append_json_key(out, "source");
    VESK_TRY(append_json_path_bytes(out, r.source));
    append_json_key(out, "dest");
    VESK_TRY(append_json_path_bytes(out, r.dest));
    if (r.digest) {
      append_json_key(out, "digest");
      append_json_text(out, *r.digest);
    }
    if (r.size) {
      append_json_key(out, "size");
      append_json_u64(out, *r.size);
    }
    return {};
  }
  WriteResult operator()(const Record::Preexisting& r) {
    append_json_key(out, "kind");
    append_json_string(out, to_word(r.kind));
    append_json_key(out, "dests");
    VESK_TRY(append_path_list(out, r.dests));
    if (r.destination) {
      append_json_key(out, "dest_device");
      append_json_u64(out, r.destination->device);
      append_json_key(out, "dest_inode");
      append_json_u64(out, r.destination->inode);
      if (!r.destination->volume.empty()) {
        append_json_key(out, "dest_volume");
        append_json_text(out, r.destination->volume);
      }
      if (r.destination->born_ns) {
        append_json_key(out, "dest_born_ns");
        append_json_u64(out, *r.destination->born_ns);
      }
      if (!r.destination->mount.empty()) {
        append_json_key(out, "dest_mount");
        append_json_text(out, r.destination->mount);
      }
      // Written as null where unknown, so that the record says it was read.
      for (const auto& [key, value] : {std::pair{"dest_fs_type", r.destination->type},
                                       std::pair{"dest_generation", r.destination->generation}}) {
        append_json_key(out, key);
        if (value) {
          append_json_u64(out, *value);
        } else {
          out += "null";
        }
      }
    }
    return {};
  }
  WriteResult operator()(const Record::CreatedDirs& r) {
    append_json_key(out, "dirs");
    return append_path_list(out, r.dirs);
  }
  WriteResult operator()(const Record::File& r) {
    append_json_key(out, "result");
    return append_json(out, r.result);
  }
  WriteResult operator()(const Record::SessionEnd& r) {
    append_json_key(out, "at");
    append_json_text(out, r.at);
    append_json_key(out, "status");
    append_json_string(out, to_word(r.status));
    append_json_key(out, "error");
    if (r.error) {
      append_json_text(out, *r.error);
    } else {
      out += "null";
    }
    append_json_key(out, "elapsed_ms");
    append_json_u64(out, r.elapsed_ms);
    return {};
  }
  WriteResult operator()(const Record::Report& r) {
    append_json_key(out, "size");
    append_json_u64(out, r.mark.size);
    append_json_key(out, "blake3");
    append_json_string(out, r.mark.digest);
    append_json_key(out, "growing");
    out += r.mark.growing ? "true" : "false";
    return {};
  }
  WriteResult operator()(const Record::Temporary& r) {
    append_json_key(out, "path");
    return append_json_path_bytes(out, r.path);
  }
};

using ReadRecord = Result<Record, RecordError>;

ReadRecord read_fields(std::string_view tag, const JsonFields& f) {
  if (tag == "job") {
    Record::Job r;
    VESK_ASSIGN_OR_RETURN(r.id, f.text("id"));
    VESK_ASSIGN_OR_RETURN(r.created_at, f.text("created_at"));
    VESK_ASSIGN_OR_RETURN(const nlohmann::json* spec, f.required("spec"));
    VESK_ASSIGN_OR_RETURN(r.spec, job_spec_from_json(*spec));
    return Record{std::move(r)};
  }
  if (tag == "session_start") {
    Record::SessionStart r;
    VESK_ASSIGN_OR_RETURN(r.at, f.text("at"));
    return Record{std::move(r)};
  }
  if (tag == "started") {
    Record::Started r;
    VESK_ASSIGN_OR_RETURN(r.source, f.text("source"));
    VESK_ASSIGN_OR_RETURN(r.dest, f.text("dest"));
    VESK_ASSIGN_OR_RETURN(const nlohmann::json* digest, f.optional("digest"));
    if (digest != nullptr) {
      VESK_ASSIGN_OR_RETURN(r.digest, f.text("digest"));
    }
    VESK_ASSIGN_OR_RETURN(const nlohmann::json* size, f.optional("size"));
    if (size != nullptr) {
      VESK_ASSIGN_OR_RETURN(r.size, f.u64("size"));
    }
    return Record{std::move(r)};
  }
  if (tag == "preexisting") {
    Record::Preexisting r;
    VESK_ASSIGN_OR_RETURN(r.kind, f.word<SourceKind>("kind"));
    VESK_ASSIGN_OR_RETURN(r.dests, f.path_list("dests"));
    VESK_ASSIGN_OR_RETURN(const nlohmann::json* device, f.optional("dest_device"));
    VESK_ASSIGN_OR_RETURN(const nlohmann::json* inode, f.optional("dest_inode"));
    if ((device == nullptr) != (inode == nullptr)) return RecordError{"a destination identity needs both fields"};
    if (device != nullptr) {
      FolderIdentity id;
      VESK_ASSIGN_OR_RETURN(id.device, f.u64("dest_device"));
      VESK_ASSIGN_OR_RETURN(id.inode, f.u64("dest_inode"));
      VESK_ASSIGN_OR_RETURN(const std::optional<std::string> volume, f.optional_text("dest_volume"));
      id.volume = volume.value_or("");
      VESK_ASSIGN_OR_RETURN(const nlohmann::json* born, f.optional("dest_born_ns"));
      if (born != nullptr) {
        VESK_ASSIGN_OR_RETURN(id.born_ns, f.u64("dest_born_ns"));
      }
      VESK_ASSIGN_OR_RETURN(const std::optional<std::string> mount, f.optional_text("dest_mount"));
      id.mount = mount.value_or("");
      VESK_ASSIGN_OR_RETURN(const nlohmann::json* type, f.optional("dest_fs_type"));
      if (type != nullptr) {
        VESK_ASSIGN_OR_RETURN(id.type, f.u64("dest_fs_type"));
      }
      VESK_ASSIGN_OR_RETURN(const nlohmann::json* generation, f.optional("dest_generation"));
      if (generation != nullptr) {
        VESK_ASSIGN_OR_RETURN(id.generation, f.u64("dest_generation"));
      }
      r.destination = id;
    }
    return Record{std::move(r)};
  }
  if (tag == "created_dirs") {
    Record::CreatedDirs r;
    VESK_ASSIGN_OR_RETURN(r.dirs, f.path_list("dirs"));
    return Record{std::move(r)};
  }
  if (tag == "file") {
    VESK_ASSIGN_OR_RETURN(const nlohmann::json* result, f.required("result"));
    VESK_ASSIGN_OR_RETURN(FileCopyResult r, file_copy_result_from_json(*result));
    return Record{Record::File{std::move(r)}};
  }
  if (tag == "session_end") {
    Record::SessionEnd r;
    VESK_ASSIGN_OR_RETURN(r.at, f.text("at"));
    VESK_ASSIGN_OR_RETURN(r.status, f.word<JobStatus>("status"));
    VESK_ASSIGN_OR_RETURN(r.error, f.optional_text("error"));
    VESK_ASSIGN_OR_RETURN(r.elapsed_ms, f.u64("elapsed_ms"));
    return Record{std::move(r)};
  }
  if (tag == "report") {
    Record::Report r;
    VESK_ASSIGN_OR_RETURN(r.mark.size, f.u64("size"));
    VESK_ASSIGN_OR_RETURN(r.mark.digest, f.text("blake3"));
    VESK_ASSIGN_OR_RETURN(r.mark.growing, f.boolean("growing"));
    return Record{std::move(r)};
  }
  if (tag == "temporary") {
    Record::Temporary r;
    VESK_ASSIGN_OR_RETURN(r.path, f.text("path"));
    return Record{std::move(r)};
  }
  return RecordError{"unknown record tag"};
}

}  // namespace

std::string_view record_tag(const Record& record) { return kTags[record.value.index()]; }

Result<std::string, RecordError> record_line(const Record& record) {
  std::string line;
  line.reserve(128);
  line += "{\"record\":";
  append_json_string(line, record_tag(record));
  VESK_TRY(std::visit(FieldWriter{line}, record.value));
  line += "}\n";
  return line;
}

Result<Record, RecordError> parse_record_line(std::string_view line) {
  std::optional<nlohmann::json> value = parse_json_value(line);
  if (!value) return RecordError{"not a single JSON value"};
  VESK_ASSIGN_OR_RETURN(const JsonFields f, JsonFields::of(*value, "journal line"));
  VESK_ASSIGN_OR_RETURN(const std::string tag, f.text("record"));
  return read_fields(tag, f);
}

}  // namespace vesk::job
