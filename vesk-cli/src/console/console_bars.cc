/*
 * Draws text progress bars on standard error. BarStyle::from_template parses a template of literal
 * text and "{key:width.colour/colour}" fields into Pieces. ConsoleBars creates one shared
 * BarsGroup only when drawing is Auto and standard error is a terminal, and otherwise every bar it
 * hands out does nothing. Each ConsoleBar shares the group and its own BarState. Each update locks
 * the group's mutex, changes the state and redraws all live bars at most once per interval.
 * Finishing prints the bar's last line above the rest and drops it, and println clears the bars,
 * writes its line to standard output and redraws.
 */
#include "console/console_bars.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "base/format_size.h"
#include "base/saturating.h"

namespace vesk::console {
namespace {

using Instant = std::chrono::steady_clock::time_point;
using Kind = BarStyle::Piece::Kind;

// maybe_draw skips a redraw until this much time has passed since the last draw, so frequent inc
// calls do not flood the terminal.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Used when the terminal reports 0 columns.
constexpr unsigned kDefaultColumns = 80;
// Each draw advances tick, which selects the next frame.
constexpr const char* kSpinnerFrames[] = {"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈"};
// One column wide like the frames, so a finished bar keeps its layout.
constexpr const char* kSpinnerDone = " ";
// Written after each coloured segment so that the colour does not leak into the next.
constexpr std::string_view kReset = "\x1b[0m";

// Maps the eight colour names to ANSI foreground codes. An unknown name gives nullopt, which
// from_template reports as an error.
std::optional<std::string> color_code(std::string_view name) {
  static constexpr std::pair<std::string_view, const char*> kColors[] = {
      {"black", "\x1b[30m"}, {"red", "\x1b[31m"},     {"green", "\x1b[32m"}, {"yellow", "\x1b[33m"},
      {"blue", "\x1b[34m"},  {"magenta", "\x1b[35m"}, {"cyan", "\x1b[36m"},  {"white", "\x1b[37m"},
  };
  for (const auto& [n, code] : kColors) {
    if (n == name) return std::string(code);
  }
  return std::nullopt;
}

// Maps a template key to its Kind, or nullopt for a key from_template must reject.
std::optional<Kind> key_kind(std::string_view key) {
  static constexpr std::pair<std::string_view, Kind> kKeys[] = {
      {"spinner", Kind::Spinner}, {"elapsed_precise", Kind::ElapsedPrecise}, {"bar", Kind::Bar},
      {"percent", Kind::Percent}, {"msg", Kind::Msg},   {"wide_msg", Kind::WideMsg},
      {"eta", Kind::Eta},         {"bytes", Kind::Bytes}, {"total_bytes", Kind::TotalBytes},
      {"bytes_per_sec", Kind::BytesPerSec},
  };
  for (const auto& [k, kind] : kKeys) {
    if (k == key) return kind;
  }
  return std::nullopt;
}

// Splits by lead bytes: each character is one byte plus the continuation bytes after it, so "=>-"
// and a three-glyph multibyte string both give three.
std::vector<std::string> utf8_chars(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i + 1;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Counts code points as columns, since every non-continuation byte starts one, and treats each as
// one column wide.
std::size_t visible_width(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The first `width` characters of `s`.
std::string_view truncate_to(std::string_view s, std::size_t width) {
  // Returns at the byte where the character numbered width would begin, so width 0 gives an empty
  // view and a shorter string comes back whole.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == width) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

std::string clean_message(std::string_view message) {
  // A line end or other control character inside a message would break the
  // line counting that redrawing relies on.
  std::string out(message);
  // Each control byte becomes one space, keeping the message on one line.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// Only pads single digits, so 100 hours print as "100".
std::string two_digits(std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// 3725 seconds gives "01:02:05".
std::string clock_text(std::uint64_t seconds) {
  return two_digits(seconds / 3600) + ":" + two_digits(seconds / 60 % 60) + ":" + two_digits(seconds % 60);
}

// 59 gives "59s", 125 gives "2m 5s", and 3725 gives "1h 2m", with the seconds dropped once hours
// show.
std::string duration_text(std::uint64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m " + std::to_string(seconds % 60) + "s";
  return std::to_string(seconds / 3600) + "h " + std::to_string(seconds / 60 % 60) + "m";
}

}  // namespace

// Collects literal text until a '{', then parses the field up to the next '}' and emits the
// pending literal before it, so the pieces keep template order. The first problem found is
// returned as the error text.
Result<BarStyle, std::string> BarStyle::from_template(std::string_view tmpl, std::string_view progress_chars) {
  BarStyle style;
  style.progress_chars_ = utf8_chars(progress_chars);
  // Counts characters, not bytes, so multibyte glyphs are accepted as the filled, head and empty
  // characters.
  if (style.progress_chars_.size() != 3) {
    return unexpected(std::string("progress characters must be three: filled, head and empty"));
  }
  std::string literal;
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] != '{') {
      // A '}' outside a field is an error, and the template has no escape for a literal brace.
      if (tmpl[i] == '}') return unexpected(std::string("unmatched '}' in template"));
      literal += tmpl[i++];
      continue;
    }
    // A field ends at the first '}', so fields cannot nest.
    const std::size_t close = tmpl.find('}', i);
    if (close == std::string_view::npos) return unexpected(std::string("unclosed '{' in template"));
    std::string_view field = tmpl.substr(i + 1, close - i - 1);
    i = close + 1;

    Piece piece;
    std::string_view colors;
    // The colours come after the first '.' and are split off before the width. For
    // "bar:40.green/blue" the key is "bar", the width 40, the colour green and the empty colour
    // blue.
    if (const std::size_t dot = field.find('.'); dot != std::string_view::npos) {
      colors = field.substr(dot + 1);
      field = field.substr(0, dot);
    }
    std::string_view key = field;
    if (const std::size_t colon = field.find(':'); colon != std::string_view::npos) {
      key = field.substr(0, colon);
      // "{spinner:.green}": the width may be left out before a colour.
      const std::string_view width = field.substr(colon + 1);
      // At most four digits keeps stoul's result within unsigned. An empty width, as in
      // "{spinner:.green}", is allowed and leaves the width 0.
      if (width.size() > 4 || !std::all_of(width.begin(), width.end(), [](char c) {
            return c >= '0' && c <= '9';
          })) {
        return unexpected("bad width in {" + std::string(field) + "}");
      }
      if (!width.empty()) piece.width = static_cast<unsigned>(std::stoul(std::string(width)));
    }
    const std::optional<Kind> kind = key_kind(key);
    if (!kind) return unexpected("unknown template key '" + std::string(key) + "'");
    piece.kind = *kind;
    // A bar with no width gets 20 columns. Other kinds store a width, but render uses it only for
    // Bar.
    if (piece.kind == Kind::Bar && piece.width == 0) piece.width = 20;
    if (!colors.empty()) {
      std::string_view fg = colors;
      std::string_view empty;
      // The colour after '/' is used only for the unfilled part of a Bar.
      if (const std::size_t slash = colors.find('/'); slash != std::string_view::npos) {
        fg = colors.substr(0, slash);
        empty = colors.substr(slash + 1);
      }
      const auto fg_code = color_code(fg);
      if (!fg_code) return unexpected("unknown colour '" + std::string(fg) + "'");
      piece.color = *fg_code;
      if (!empty.empty()) {
        const auto empty_code = color_code(empty);
        if (!empty_code) return unexpected("unknown colour '" + std::string(empty) + "'");
        piece.empty_color = *empty_code;
      }
    }
    if (!literal.empty()) {
      style.pieces_.push_back(Piece{Kind::Literal, std::move(literal), 0, {}, {}});
      literal.clear();
    }
    style.pieces_.push_back(std::move(piece));
  }
  if (!literal.empty()) style.pieces_.push_back(Piece{Kind::Literal, std::move(literal), 0, {}, {}});
  return style;
}

// Dereferences without a check because this fixed template and its three characters parse.
BarStyle BarStyle::fallback() { return *from_template("[{bar:40}] {percent}% {msg}", "=>-"); }

// Shared between a ConsoleBar and the group's live list. After add, each change happens under the
// group's mutex.
struct BarState {
  BarStyle style;
  std::uint64_t length = 0;
  std::uint64_t position = 0;
  std::string message;
  Instant start;
  bool finished = false;
};

// One per ConsoleBars. It is kept alive by every ConsoleBar through shared ownership, so bars
// outliving ConsoleBars still draw.
struct BarsGroup {
  BarsGroup(platform::Terminal& t, Clock& c) : terminal(t), clock(c) {}
  // The cursor sits at the end of the last bar line, so without this newline the next output would
  // continue on that line.
  ~BarsGroup() {
    // Leave whatever is still drawn on screen and start a fresh line below it.
    if (drawn_lines > 0) terminal.write(platform::StdStream::Err, "\n");
  }

  std::string render(const BarState& bar, Instant now) const;
  // The cursor sits at the end of the last drawn line; this moves it to the
  // start of the first and erases everything from there down.
  std::string clear_sequence() const;
  void draw(Instant now, std::string_view line_above);
  // Called with mu held by each update method.
  void maybe_draw() {
    const auto now = clock.monotonic_now();
    if (now - last_draw >= kRedrawInterval) draw(now, {});
  }

  // Guards live, drawn_lines, last_draw, tick and every BarState's fields.
  std::mutex mu;
  platform::Terminal& terminal;
  Clock& clock;
  // The unfinished bars, drawn one per line in this order.
  std::vector<std::shared_ptr<BarState>> live;
  // How many bar lines the last draw left on screen. clear_sequence moves up by this count.
  std::size_t drawn_lines = 0;
  Instant last_draw{};
  unsigned tick = 0;
};

// A first pass turns each piece into text and sums the width of all but the wide message. A second
// pass sizes the wide message to the columns left over and cuts every segment to fit the terminal
// width.
std::string BarsGroup::render(const BarState& bar, Instant now) const {
  const double elapsed = std::chrono::duration<double>(now - bar.start).count();
  // A bar of length 0 shows empty until it is finished, then full. Otherwise the fraction is
  // capped at 1 when position passes length.
  const double fraction = bar.length == 0 ? (bar.finished ? 1.0 : 0.0)
                                          : std::min(1.0, static_cast<double>(bar.position) /
                                                              static_cast<double>(bar.length));
  // Units per second since the bar was added.
  const double rate = elapsed > 0 ? static_cast<double>(bar.position) / elapsed : 0.0;

  struct Segment {
    std::string text;
    const std::string* color;
    bool wide;
  };
  std::vector<Segment> segments;
  std::size_t fixed_width = 0;
  for (const BarStyle::Piece& p : bar.style.pieces()) {
    std::string text;
    switch (p.kind) {
      case Kind::Literal: text = p.text; break;
      case Kind::Spinner: text = bar.finished ? kSpinnerDone : kSpinnerFrames[tick % std::size(kSpinnerFrames)]; break;
      case Kind::ElapsedPrecise: text = clock_text(static_cast<std::uint64_t>(elapsed)); break;
      // Truncates, so 99.9% shows as 99 until the position reaches the length.
      case Kind::Percent: text = std::to_string(static_cast<unsigned>(fraction * 100)); break;
      case Kind::Msg: text = bar.message; break;
      // Left empty here because its width is only known after the other pieces are measured.
      case Kind::WideMsg: break;
      case Kind::Eta: {
        // The remaining count divided by the rate. A zero rate shows 0s, and the result is capped
        // at 999,999,999 so the cast to an integer stays in range.
        const double left = static_cast<double>(bar.length > bar.position ? bar.length - bar.position : 0);
        const double eta = rate > 0 ? left / rate : 0;
        text = duration_text(eta < 1e9 ? static_cast<std::uint64_t>(eta) : 999'999'999);
        break;
      }
      case Kind::Bytes: text = format_size(bar.position); break;
      case Kind::TotalBytes: text = format_size(bar.length); break;
      // A rate beyond what uint64 holds shows 0/s instead of overflowing the cast.
      case Kind::BytesPerSec: text = format_size(rate < 1.8e19 ? static_cast<std::uint64_t>(rate) : 0) + "/s"; break;
      case Kind::Bar: {
        const auto& chars = bar.style.progress_chars();
        // With width 20 and fraction 0.5: 10 filled, 1 head and 9 empty. At fraction 1: 20 filled
        // and no head. At 0: 20 empty.
        const auto filled = std::min<std::size_t>(p.width, static_cast<std::size_t>(fraction * p.width));
        const std::size_t head = fraction > 0 && filled < p.width ? 1 : 0;
        std::string full;
        for (std::size_t k = 0; k < filled; ++k) full += chars[0];
        if (head) full += chars[1];
        std::string empty;
        for (std::size_t k = filled + head; k < p.width; ++k) empty += chars[2];
        fixed_width += p.width;
        segments.push_back({std::move(full), &p.color, false});
        // The unfilled part falls back to the main colour when no empty colour was given.
        segments.push_back({std::move(empty), p.empty_color.empty() ? &p.color : &p.empty_color, false});
        // The bar counts as exactly p.width columns and pushes its own two segments, so the shared
        // push below is skipped.
        continue;
      }
    }
    if (p.kind != Kind::WideMsg) fixed_width += visible_width(text);
    segments.push_back({std::move(text), &p.color, p.kind == Kind::WideMsg});
  }

  const unsigned cols = terminal.columns(platform::StdStream::Err);
  const std::size_t width = cols == 0 ? kDefaultColumns : cols;
  // What the fixed pieces leave for the wide message, or 0 if they already fill the line.
  const std::size_t wide_width = width > fixed_width ? width - fixed_width : 0;
  std::string line;
  std::size_t room = width;
  for (Segment& s : segments) {
    if (s.wide) {
      // Padded or cut to exactly wide_width. With 80 columns and 50 fixed, the message takes 30,
      // so the line fills the terminal.
      const std::string_view msg = truncate_to(bar.message, wide_width);
      s.text = std::string(msg) + std::string(wide_width - visible_width(msg), ' ');
    }
    // Each segment is cut to the columns still free, so the line never exceeds the width and later
    // segments vanish once room reaches 0.
    const std::string_view shown = truncate_to(s.text, room);
    room -= visible_width(shown);
    if (shown.empty()) continue;
    // Colour codes wrap only text that is shown, so no empty colour pairs are emitted.
    if (!s.color->empty()) {
      line += *s.color;
      line += shown;
      line += kReset;
    } else {
      line += shown;
    }
  }
  return line;
}

// For 3 drawn lines this gives "\r\x1b[2A\x1b[J": back to column 0, up two lines, then erase to
// the end of the screen.
std::string BarsGroup::clear_sequence() const {
  if (drawn_lines == 0) return {};
  std::string out = "\r";
  if (drawn_lines > 1) out += "\x1b[" + std::to_string(drawn_lines - 1) + "A";
  out += "\x1b[J";
  return out;
}

// Builds everything into one string so the terminal gets a single write. line_above lands above
// the bars and stays, because drawn_lines counts only the bar lines.
void BarsGroup::draw(Instant now, std::string_view line_above) {
  std::string out = clear_sequence();
  if (!line_above.empty()) {
    out += line_above;
    out += '\n';
  }
  ++tick;
  for (std::size_t i = 0; i < live.size(); ++i) {
    // No newline after the last bar, so the cursor ends on that line as clear_sequence expects.
    if (i > 0) out += '\n';
    out += render(*live[i], now);
  }
  drawn_lines = live.size();
  last_draw = now;
  // Empty only when nothing was drawn before and no bar is live.
  if (!out.empty()) terminal.write(platform::StdStream::Err, out);
}

namespace {

// Called with mu held. Raising position to length makes the last line show a full bar. A bar of
// length 0 shows full through finished.
void finish_locked(BarsGroup& group, const std::shared_ptr<BarState>& state) {
  if (state->finished) return;
  state->finished = true;
  state->position = std::max(state->position, state->length);
  // A finished bar is printed once above the live ones rather than kept in
  // the group, so that a long run does not redraw thousands of ended lines.
  const auto now = group.clock.monotonic_now();
  // Rendered before erasing the bar from live, while its state still holds the final values.
  const std::string last = group.render(*state, now);
  std::erase(group.live, state);
  group.draw(now, last);
}

}  // namespace

// A ConsoleBar without state, as ConsoleBars hands out when not drawing, ignores every call. The
// same holds for each method below.
void ConsoleBar::inc(std::uint64_t n) const {
  if (!state_) return;
  std::lock_guard lock(group_->mu);
  if (state_->finished) return;
  // Saturates, so repeated increments cannot wrap the position back to a small number.
  state_->position = saturating_add(state_->position, n);
  group_->maybe_draw();
}

void ConsoleBar::set_position(std::uint64_t position) const {
  if (!state_) return;
  std::lock_guard lock(group_->mu);
  if (state_->finished) return;
  // Taken as given, with no check against length, since render caps the fraction at 1.
  state_->position = position;
  group_->maybe_draw();
}

void ConsoleBar::set_length(std::uint64_t length) const {
  if (!state_) return;
  std::lock_guard lock(group_->mu);
  if (state_->finished) return;
  // A length of 0 shows an empty bar until it is finished.
  state_->length = length;
  group_->maybe_draw();
}

void ConsoleBar::set_message(std::string_view message) const {
  if (!state_) return;
  std::lock_guard lock(group_->mu);
  if (state_->finished) return;
  // Cleaned so the message cannot break the line counting.
  state_->message = clean_message(message);
  group_->maybe_draw();
}

void ConsoleBar::finish() const {
  if (!state_) return;
  std::lock_guard lock(group_->mu);
  // finish_locked checks finished itself, so a second finish does nothing.
  finish_locked(*group_, state_);
}

void ConsoleBar::finish_with_message(std::string_view message) const {
  if (!state_) return;
  std::lock_guard lock(group_->mu);
  if (state_->finished) return;
  // Set before finishing, so the line printed above the bars carries the new message.
  state_->message = clean_message(message);
  finish_locked(*group_, state_);
}

// Drops the bar without printing a last line, and leaves its position as it was.
void ConsoleBar::finish_and_clear() const {
  if (!state_) return;
  std::lock_guard lock(group_->mu);
  if (state_->finished) return;
  state_->finished = true;
  std::erase(group_->live, state_);
  group_->draw(group_->clock.monotonic_now(), {});
}

// Without a group, is_drawn is false and add returns bars that do nothing.
ConsoleBars::ConsoleBars(platform::Terminal& terminal, BarsDrawing drawing, Clock& clock) : terminal_(terminal) {
  if (drawing == BarsDrawing::Auto && terminal.is_terminal(platform::StdStream::Err)) {
    group_ = std::make_shared<BarsGroup>(terminal, clock);
  }
}

bool ConsoleBars::is_drawn() const { return group_ != nullptr; }

// The state is filled in before taking the lock because nothing else can see it yet. The bar is
// drawn at once instead of waiting for the redraw interval.
ConsoleBar ConsoleBars::add(BarStyle style, std::uint64_t length, std::string_view message) {
  if (!group_) return ConsoleBar();
  auto state = std::make_shared<BarState>();
  state->style = std::move(style);
  state->length = length;
  state->message = clean_message(message);
  state->start = group_->clock.monotonic_now();
  std::lock_guard lock(group_->mu);
  group_->live.push_back(state);
  group_->draw(state->start, {});
  return ConsoleBar(group_, std::move(state));
}

// Without a group, the line goes straight to standard output.
void ConsoleBars::println(std::string_view line) {
  std::string text(line);
  text += '\n';
  if (!group_) {
    terminal_.write(platform::StdStream::Out, text);
    return;
  }
  std::lock_guard lock(group_->mu);
  const std::string clear = group_->clear_sequence();
  if (!clear.empty()) terminal_.write(platform::StdStream::Err, clear);
  // Set to zero so the draw below emits no clear sequence, which would move up over the line just
  // printed and erase it.
  group_->drawn_lines = 0;
  terminal_.write(platform::StdStream::Out, text);
  group_->draw(group_->clock.monotonic_now(), {});
}

}  // namespace vesk::console
