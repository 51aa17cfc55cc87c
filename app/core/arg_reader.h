// ArgReader: reads a command's arguments by key from the request's JSON
// object, one at a time in the order the command documents. Each read
// returns the value or the argument error's text, which names the argument
// key, the command and what JSON type was found and expected, never the
// value itself (a request can carry a passphrase). Keys the command does not
// read are ignored. A key given twice in the request is an error of its own,
// and so is a text (alone or in an array) that holds a NUL character: the
// system would cut a path, URL or passphrase at it.
// Not thread safe; one reader per request.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vesk::app {

template <class T>
using ArgResult = Result<T, std::string>;

class ArgReader {
 public:
  // `args`: the parsed request, which must be a JSON object (the dispatcher
  // checks). It must outlive the reader.
  ArgReader(std::string_view command, const nlohmann::json& args) : command_(command), args_(&args) {}

  std::string_view command() const { return command_; }

  // A JSON string.
  ArgResult<std::string> string(const char* key) const;
  // A JSON string, or null or missing (both: none).
  ArgResult<std::optional<std::string>> optional_string(const char* key) const;
  // A JSON boolean.
  ArgResult<bool> boolean(const char* key) const;
  // A JSON array of strings.
  ArgResult<std::vector<std::string>> string_array(const char* key) const;
  // A JSON array whose elements are strings or null.
  ArgResult<std::vector<std::optional<std::string>>> nullable_string_array(const char* key) const;
  // A present value of any type (null included), for a command that reads
  // a record; the caller reports a record it cannot read through error().
  ArgResult<const nlohmann::json*> value(const char* key) const;

  // The argument error for `key` with `reason` (a text that must not hold
  // any part of the request's values).
  std::string error(std::string_view key, std::string_view reason) const;

 private:
  ArgResult<const nlohmann::json*> required(const char* key) const;

  std::string_view command_;
  const nlohmann::json* args_;
};

// How a JSON value's type is named in argument errors: "a string", "a
// number", "a boolean", "null", "an array", "an object", or "a repeated key"
// for a key given twice.
std::string_view json_type_name(const nlohmann::json& value);

}  // namespace vesk::app
