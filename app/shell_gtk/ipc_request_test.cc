/*
 * Table tests for read_ipc_request: well-formed texts must give the named command and compact
 * arguments, and malformed texts must fail with the exact message the page's call receives.
 */
#include "shell_gtk/ipc_request.h"

#include <gtest/gtest.h>

namespace vesk::app::shell {
namespace {

TEST(IpcRequest, ReadsTheCommandAndItsArguments) {
  // Each row holds the request text, the expected command and the expected args_json; missing or
  // null args give "{}", while a non-object such as [1] is kept as given.
  const struct {
    std::string text;
    std::string command;
    std::string args;
  } rows[] = {
      {R"({"cmd":"app_info","args":{}})", "app_info", "{}"},
      {R"({"cmd":"app_info"})", "app_info", "{}"},
      {R"({"cmd":"app_info","args":null})", "app_info", "{}"},
      {R"({"cmd":"x","args":{"a":[1,{"b":"\u0000"}]}})", "x", R"({"a":[1,{"b":"\u0000"}]})"},
      {R"({"cmd":"x","args":[1]})", "x", "[1]"},
  };
  for (const auto& row : rows) {
    auto request = read_ipc_request(row.text);
    ASSERT_TRUE(request.has_value()) << row.text << ": " << request.error();
    EXPECT_EQ(request->command, row.command);
    EXPECT_EQ(request->args_json, row.args);
  }
}

// The page's own bridge posts whatever its caller passed; a request nested
// thousands of levels deep once ended the whole application while the shell
// wrote its arguments out again on the main thread.
TEST(IpcRequest, RefusesWhatItCannotReadInPlainWords) {
  // 5000 levels is far past the limit, so the depth check must refuse it before any parsing.
  const std::string deep_args = std::string(5000, '[') + std::string(5000, ']');
  const std::string deep_object = [] {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += R"({"a":)";
    text += "1";
    return text + std::string(5000, '}');
  }();
  // Rows cover deep arrays, deep objects, truncated text, non-JSON, a missing, numeric or empty
  // cmd, and a top-level array that is valid JSON but no object.
  const std::pair<std::string, std::string> rows[] = {
      {R"({"cmd":"load_settings","args":)" + deep_args + "}",
       "invalid IPC request: its arguments nest more than 64 levels deep"},
      {R"({"cmd":"load_settings","args":)" + deep_object + "}",
       "invalid IPC request: its arguments nest more than 64 levels deep"},
      {"{\"cmd\":\"x\"", "invalid IPC request: the text is not valid JSON"},
      {"not json", "invalid IPC request: the text is not valid JSON"},
      {R"({"args":{}})", "invalid IPC request: it names no command"},
      {R"({"cmd":5})", "invalid IPC request: it names no command"},
      {R"({"cmd":""})", "invalid IPC request: it names no command"},
      {R"(["app_info"])", "invalid IPC request: it names no command"},
  };
  for (const auto& [text, error] : rows) {
    auto request = read_ipc_request(text);
    // Only the first 40 characters are printed, because the deep rows run to about 10000
    // characters.
    ASSERT_FALSE(request.has_value()) << text.substr(0, 40);
    EXPECT_EQ(request.error(), error);
  }
  // The deepest arguments a command may get still pass.
  const std::string deepest = std::string(64, '[') + std::string(64, ']');
  // With the limit of 64 named in the messages above, 64 levels of arguments inside the envelope
  // make 65, the deepest text the check still lets through.
  auto request = read_ipc_request(R"({"cmd":"x","args":)" + deepest + "}");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->args_json, deepest);
}

}  // namespace
}  // namespace vesk::app::shell
