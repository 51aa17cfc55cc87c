#include "records/json_text.h"

#include <charconv>
#include <exception>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace vesk {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs of bytes that need no escape are appended whole: a run's results
  // carry tens of thousands of paths, and byte by byte costs more than the
  // rest of the writing together.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x20 && u != '"' && u != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 0xF]);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

void append_json_text(std::string& out, std::string_view text) {
  // Raw invalid bytes in a journal would make the whole journal unreadable,
  // so a text that is not UTF-8 after all loses those bytes instead.
  if (is_valid_utf8(text)) {
    append_json_string(out, text);
  } else {
    append_json_string(out, lossy_utf8(text));
  }
}

void append_json_key(std::string& out, std::string_view key) {
  if (out.empty() || out.back() != '{') out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
}

void append_json_u64(std::string& out, std::uint64_t value) {
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

namespace {

using nlohmann::json;

// Builds the DOM from the parser's events like nlohmann's own builder, except
// that a repeated key is not overwritten silently: its entry ends up holding
// a binary value. Objects are std::map nodes, so pointers into them stay
// valid while siblings are added; an array only grows at its back, and only
// while no child of it is open.
class MarkingDomBuilder {
 public:
  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    Frame& f = stack_.back();
    f.key_repeated = f.container->contains(k);
    f.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  json take() { return std::move(root_); }

 private:
  struct Frame {
    json* container;
    std::string key;
    bool key_repeated = false;
    bool mark_on_close = false;  // this container is the value of a repeated key
  };

  // Stores `v` where the next value goes; returns its place and whether that
  // place belongs to a repeated key.
  std::pair<json*, bool> place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return {&root_, false};
    }
    Frame& f = stack_.back();
    if (f.container->is_array()) {
      f.container->push_back(std::move(v));
      return {&f.container->back(), false};
    }
    json& slot = (*f.container)[f.key];
    slot = std::move(v);
    const bool repeated = f.key_repeated;
    f.key_repeated = false;
    return {&slot, repeated};
  }

  bool put(json&& v) {
    auto [slot, repeated] = place(std::move(v));
    if (repeated) *slot = json::binary({});
    return true;
  }

  bool open(json&& container) {
    auto [slot, repeated] = place(std::move(container));
    stack_.push_back(Frame{slot, {}, false, repeated});
    return true;
  }

  bool close() {
    if (stack_.back().mark_on_close) *stack_.back().container = json::binary({});
    stack_.pop_back();
    return true;
  }

  json root_;
  std::vector<Frame> stack_;
};

}  // namespace

std::optional<json> parse_json_value(std::string_view text) {
  try {
    MarkingDomBuilder builder;
    if (!json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true)) return std::nullopt;
    return builder.take();
  } catch (const std::exception&) {
    // The parser reports syntax errors through the builder; what still throws
    // (memory exhaustion) makes the text unreadable like any other fault.
    return std::nullopt;
  }
}

bool json_nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace vesk
