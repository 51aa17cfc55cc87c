// An event's payload with its one large array kept apart from the rest of
// its text. A run's completion holds a row per file, megabytes of them: a
// window can read the rows part by part as they come, while the rest is
// still being handed over, instead of reading one text only once all of it
// has come. Thread safe (a plain value).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vesk::app {

struct SplicedPayload {
  // The payload's JSON text with the array empty ("[]").
  std::string text;
  // Where in `text` the array's elements go: just after its '['.
  std::size_t at = 0;
  // The object keys that lead from the top of the payload to the array.
  std::vector<std::string> path;
  // The array's elements in order, as consecutive parts: each part a run of
  // whole elements separated by commas, with none at either end; no part is
  // empty.
  std::vector<std::string> items;
};

// A payload with nothing apart: `text` is the whole.
inline SplicedPayload whole_payload(std::string text) {
  SplicedPayload p;
  p.text = std::move(text);
  return p;
}

// The payload's whole JSON text: the items, comma separated, in the array.
inline std::string spliced_text(const SplicedPayload& p) {
  std::size_t size = p.text.size() + p.items.size();
  for (const std::string& part : p.items) size += part.size();
  std::string out;
  out.reserve(size);
  out.append(p.text, 0, p.at);
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    if (i > 0) out += ',';
    out += p.items[i];
  }
  out.append(p.text, p.at);
  return out;
}

}  // namespace vesk::app
