/*
 * Converts journal records to and from their one-line JSON form. record_line writes the "record"
 * key with the tag that kTags holds at the variant's index, then visits the record with
 * FieldWriter, which appends that kind's fields in a fixed order, and closes the object with a
 * line feed. parse_record_line parses one JSON value, reads its "record" text through JsonFields
 * and hands the tag to read_fields, which reads each kind's fields by name, so their order in the
 * line does not matter. append_identity and read_identity, and append_path_list with
 * JsonFields::path_list, keep the two directions in step for folder identities and path lists.
 */
#include "job/journal_record.h"

#include <array>
#include <nlohmann/json.hpp>

#include "records/json_fields.h"
#include "records/json_text.h"

namespace vesk::job {
namespace {

// In the order of Record::Value's alternatives.
constexpr std::array<std::string_view, 10> kTags = {"job",          "session_start", "started",     "preexisting",
                                                    "created_dirs", "file",          "session_end", "report",
                                                    "temporary",    "source_root"};
static_assert(kTags.size() == std::variant_size_v<Record::Value>);

using WriteResult = Result<void, RecordError>;

// Writes a JSON array with commas between its elements; an empty list gives []. The first path
// that append_json_path rejects ends the write with its error.
WriteResult append_path_list(std::string& out, const std::vector<std::filesystem::path>& paths) {
  out.push_back('[');
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out.push_back(',');
    VESK_TRY(append_json_path(out, paths[i]));
  }
  out.push_back(']');
  return {};
}

// A folder's identity, each key `prefix` followed by the part's name.
void append_identity(std::string& out, const std::string& prefix, const FolderIdentity& id) {
  append_json_key(out, (prefix + "device").c_str());
  append_json_u64(out, id.device);
  append_json_key(out, (prefix + "inode").c_str());
  append_json_u64(out, id.inode);
  if (!id.volume.empty()) {
    append_json_key(out, (prefix + "volume").c_str());
    append_json_text(out, id.volume);
  }
  if (id.born_ns) {
    append_json_key(out, (prefix + "born_ns").c_str());
    append_json_u64(out, *id.born_ns);
  }
  if (!id.mount.empty()) {
    append_json_key(out, (prefix + "mount").c_str());
    append_json_text(out, id.mount);
  }
  // Written as null where unknown, so that the record says it was read.
  for (const auto& [key, value] :
       {std::pair{prefix + "fs_type", id.type}, std::pair{prefix + "generation", id.generation}}) {
    append_json_key(out, key.c_str());
    if (value) {
      append_json_u64(out, *value);
    } else {
      out += "null";
    }
  }
}

// Appends one record kind's fields after the tag that record_line has written; std::visit picks
// the operator by the record's alternative. An error from writing a path or a nested value is
// returned up to record_line.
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
    // Written only when present. read_identity gives back none when neither dest_device nor
    // dest_inode is there, so either form reads back as it was written.
    if (r.destination) append_identity(out, "dest_", *r.destination);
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
    // Always written, as null when absent. optional_text reads both null and a missing key back as
    // none.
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
  WriteResult operator()(const Record::SourceRoot& r) {
    append_json_key(out, "path");
    VESK_TRY(append_json_path_bytes(out, r.path));
    // Always written, because a SourceRoot always holds an identity, and read_fields rejects the
    // record without one.
    append_identity(out, "src_", r.identity);
    return {};
  }
};

using ReadRecord = Result<Record, RecordError>;

// The identity append_identity wrote with `prefix`: none when neither its
// device nor its inode is there (one alone is an error).
Result<std::optional<FolderIdentity>, RecordError> read_identity(const JsonFields& f, const std::string& prefix,
                                                                  const char* both_needed) {
  const auto key = [&prefix](const char* part) { return prefix + part; };
  VESK_ASSIGN_OR_RETURN(const nlohmann::json* device, f.optional(key("device").c_str()));
  VESK_ASSIGN_OR_RETURN(const nlohmann::json* inode, f.optional(key("inode").c_str()));
  if ((device == nullptr) != (inode == nullptr)) return RecordError{both_needed};
  if (device == nullptr) return std::optional<FolderIdentity>();
  FolderIdentity id;
  VESK_ASSIGN_OR_RETURN(id.device, f.u64(key("device").c_str()));
  VESK_ASSIGN_OR_RETURN(id.inode, f.u64(key("inode").c_str()));
  VESK_ASSIGN_OR_RETURN(const std::optional<std::string> volume, f.optional_text(key("volume").c_str()));
  // An absent volume or mount is held as the empty string, which append_identity leaves out, so
  // both forms round-trip.
  id.volume = volume.value_or("");
  VESK_ASSIGN_OR_RETURN(const nlohmann::json* born, f.optional(key("born_ns").c_str()));
  if (born != nullptr) {
    VESK_ASSIGN_OR_RETURN(id.born_ns, f.u64(key("born_ns").c_str()));
  }
  VESK_ASSIGN_OR_RETURN(const std::optional<std::string> mount, f.optional_text(key("mount").c_str()));
  id.mount = mount.value_or("");
  VESK_ASSIGN_OR_RETURN(const nlohmann::json* type, f.optional(key("fs_type").c_str()));
  if (type != nullptr) {
    VESK_ASSIGN_OR_RETURN(id.type, f.u64(key("fs_type").c_str()));
  }
  VESK_ASSIGN_OR_RETURN(const nlohmann::json* generation, f.optional(key("generation").c_str()));
  if (generation != nullptr) {
    VESK_ASSIGN_OR_RETURN(id.generation, f.u64(key("generation").c_str()));
  }
  return std::optional<FolderIdentity>(std::move(id));
}

// One branch per tag word, compared exactly, so any case or spelling variant reaches the
// unknown-tag error. Each branch reads its kind's fields by name and fails on the first field that
// is missing or of the wrong type.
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
    // A digest key that is present is read as text, so any other type fails the whole record
    // instead of dropping the digest.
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
    VESK_ASSIGN_OR_RETURN(r.destination, read_identity(f, "dest_", "a destination identity needs both fields"));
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
  if (tag == "source_root") {
    Record::SourceRoot r;
    VESK_ASSIGN_OR_RETURN(r.path, f.text("path"));
    VESK_ASSIGN_OR_RETURN(const std::optional<FolderIdentity> identity,
                          read_identity(f, "src_", "a source identity needs both fields"));
    // A Preexisting record may lack its destination, but a source root without its identity is no
    // readable record.
    if (!identity) return RecordError{"a source root needs its identity"};
    r.identity = *identity;
    return Record{std::move(r)};
  }
  return RecordError{"unknown record tag"};
}

}  // namespace

std::string_view record_tag(const Record& record) { return kTags[record.value.index()]; }

// The 128 bytes reserved fit a short record, and longer ones grow the string. On an error the
// partial line is dropped and only the error is returned.
Result<std::string, RecordError> record_line(const Record& record) {
  std::string line;
  line.reserve(128);
  line += "{\"record\":";
  append_json_string(line, record_tag(record));
  VESK_TRY(std::visit(FieldWriter{line}, record.value));
  line += "}\n";
  return line;
}

// Worked cases: two objects on one line, or text after the object, fail here as not a single JSON
// value. An array, a string or null passes this step but fails before any field of a kind is read,
// and so does a line whose record key is missing or not text.
Result<Record, RecordError> parse_record_line(std::string_view line) {
  std::optional<nlohmann::json> value = parse_json_value(line);
  if (!value) return RecordError{"not a single JSON value"};
  VESK_ASSIGN_OR_RETURN(const JsonFields f, JsonFields::of(*value, "journal line"));
  VESK_ASSIGN_OR_RETURN(const std::string tag, f.text("record"));
  return read_fields(tag, f);
}

}  // namespace vesk::job
