/*
 * Turns the JSON arguments of the two run commands into ForensicCopyArgs and ProductionArgs by
 * reading one key after another through the ArgReader. Most fields go straight through the
 * reader's typed getters. Only `sourceHashes` is read here by hand: source_hashes walks the array,
 * and source_hash_input checks each element and returns a plain text error, which source_hashes
 * wraps with the key and the element's index through args.error.
 */
#include "core/run_args.h"

#include <array>
#include <utility>

#include "core/string_record.h"

namespace vesk::app {

namespace {

using nlohmann::json;

// One element of `sourceHashes`: null, an object with the two text fields,
// or a two-element array of texts (algorithm first).
Result<std::optional<SourceHashInput>, std::string> source_hash_input(const json& element) {
  // kExpected names the struct in both the wrong-length message and the wrong-type message.
  static constexpr std::string_view kExpected = "struct SourceHashInput";
  // A null element is accepted and becomes an empty optional rather than an error.
  if (element.is_null()) return std::optional<SourceHashInput>();
  if (element.is_array()) {
    // Only exactly two entries pass; ["sha256"] gives "invalid length 1, expected struct
    // SourceHashInput with 2 elements".
    if (element.size() != 2) {
      return unexpected("invalid length " + std::to_string(element.size()) + ", expected " + std::string(kExpected) +
                        " with 2 elements");
    }
    // Every entry is checked for being a string before either is read, so the get<std::string>
    // calls below cannot meet a non-string.
    for (const json& field : element) {
      if (!field.is_string()) {
        return unexpected("invalid type: found " + std::string(json_type_name(field)) + ", expected a string");
      }
    }
    return std::optional<SourceHashInput>(SourceHashInput{element[0].get<std::string>(), element[1].get<std::string>()});
  }
  if (!element.is_object()) {
    return unexpected("invalid type: found " + std::string(json_type_name(element)) + ", expected " +
                      std::string(kExpected));
  }
  // The order of kKeys fixes the order of the result: fields[0] is the algorithm and fields[1] is
  // the value.
  static constexpr std::array<const char*, 2> kKeys = {"algorithm", "value"};
  VESK_ASSIGN_OR_RETURN(auto fields, read_string_fields(element, kKeys));
  // The first absent key in kKeys order is named, so an object holding only "value" is reported as
  // missing `algorithm`.
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (!fields[i]) return unexpected(missing_field(kKeys[i]));
  }
  return std::optional<SourceHashInput>(SourceHashInput{std::move(*fields[0]), std::move(*fields[1])});
}

ArgResult<std::vector<std::optional<SourceHashInput>>> source_hashes(const ArgReader& args, const char* key) {
  VESK_ASSIGN_OR_RETURN(const json* v, args.value(key));
  // The argument itself must be an array; a null `sourceHashes` is refused, and only its elements
  // may be null.
  if (!v->is_array()) {
    return unexpected(args.error(key, "invalid type: found " + std::string(json_type_name(*v)) +
                                          ", expected an array of SourceHashInput or null"));
  }
  std::vector<std::optional<SourceHashInput>> out;
  out.reserve(v->size());
  for (const json& element : *v) {
    auto input = source_hash_input(element);
    if (!input.has_value()) {
      // Each accepted element was pushed before the next one is read, so out.size() is the failing
      // element's index; a bad third element reads "element 2: …".
      return unexpected(args.error(key, "element " + std::to_string(out.size()) + ": " + input.error()));
    }
    out.push_back(std::move(*input));
  }
  return out;
}

}  // namespace

// The copy test leaves out reportPath and the answer is still a value, so optional_string accepts
// an absent key.
ArgResult<ForensicCopyArgs> read_forensic_copy_args(const ArgReader& args) {
  ForensicCopyArgs a;
  VESK_ASSIGN_OR_RETURN(a.sources, args.string_array("sources"));
  VESK_ASSIGN_OR_RETURN(a.destination, args.string("destination"));
  VESK_ASSIGN_OR_RETURN(a.algorithm, args.string("algorithm"));
  VESK_ASSIGN_OR_RETURN(a.hash_mode, args.string("hashMode"));
  VESK_ASSIGN_OR_RETURN(a.conflict_mode, args.string("conflictMode"));
  VESK_ASSIGN_OR_RETURN(a.thread_speed, args.string("threadSpeed"));
  VESK_ASSIGN_OR_RETURN(a.icloud_csv_paths, args.nullable_string_array("icloudCsvPaths"));
  VESK_ASSIGN_OR_RETURN(a.source_hashes, source_hashes(args, "sourceHashes"));
  VESK_ASSIGN_OR_RETURN(a.report_enabled, args.boolean("reportEnabled"));
  VESK_ASSIGN_OR_RETURN(a.report_path, args.optional_string("reportPath"));
  VESK_ASSIGN_OR_RETURN(a.move_files, args.boolean("moveFiles"));
  return a;
}


// The production test sends reportPath as null and it is accepted. gpg_password is read as a plain
// string like the other fields.
ArgResult<ProductionArgs> read_production_args(const ArgReader& args) {
  ProductionArgs a;
  VESK_ASSIGN_OR_RETURN(a.gpg_url, args.string("gpgUrl"));
  VESK_ASSIGN_OR_RETURN(a.gpg_password, args.string("gpgPassword"));
  VESK_ASSIGN_OR_RETURN(a.destination, args.string("destination"));
  VESK_ASSIGN_OR_RETURN(a.thread_speed, args.string("threadSpeed"));
  VESK_ASSIGN_OR_RETURN(a.report_path, args.optional_string("reportPath"));
  return a;
}

}  // namespace vesk::app
