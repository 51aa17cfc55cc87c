// ConsoleBars: a run's group of terminal progress bars, drawn on standard
// error only when it is a terminal (so never in the desktop application),
// and ConsoleBar, a handle to one bar of the group. Each bar has a length, a
// position, a message and a BarStyle built from a text template such as
// "  {spinner:.yellow} {wide_msg} [{bar:30.yellow/white}] {bytes}/{total_bytes}".
// Thread safe: bars are advanced, changed, finished and cleared from any
// thread; one mutex per group orders the drawing. When the group is not
// drawn every bar is hidden and each of its operations does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/clock.h"
#include "platform/progress_bar.h"
#include "platform/terminal.h"

namespace vesk::console {

// How one bar is drawn: a parsed template and its progress characters.
// Template keys: spinner, elapsed_precise, bar (with a width, "bar:40"),
// percent, msg, wide_msg (the message filling the line), eta, bytes,
// total_bytes, bytes_per_sec; each may carry a colour (".green") and the bar
// a second colour for its empty part ("bar:40.cyan/blue"). Value type.
class BarStyle {
 public:
  // Parses `tmpl`; `progress_chars` holds three characters: filled, head and
  // empty ("=>-"). An unknown key or colour, an unclosed brace or a wrong
  // number of progress characters refuses the template with a reason.
  static Result<BarStyle, std::string> from_template(std::string_view tmpl, std::string_view progress_chars);

  // The style used when a template is refused: "[{bar:40}] {percent}% {msg}"
  // with "=>-".
  static BarStyle fallback();

  struct Piece {
    enum class Kind : std::uint8_t {
      Literal, Spinner, ElapsedPrecise, Bar, Percent, Msg, WideMsg, Eta, Bytes, TotalBytes, BytesPerSec,
    };
    Kind kind = Kind::Literal;
    std::string text;         // Literal only
    unsigned width = 0;       // Bar only
    std::string color;        // ANSI colour sequence, empty for none
    std::string empty_color;  // Bar only: the colour of the empty part
  };

  const std::vector<Piece>& pieces() const { return pieces_; }
  // filled, head, empty: one UTF-8 character each.
  const std::vector<std::string>& progress_chars() const { return progress_chars_; }

 private:
  std::vector<Piece> pieces_;
  std::vector<std::string> progress_chars_;
};

class ConsoleBars;
struct BarsGroup;
struct BarState;

// A handle to one bar; copies refer to the same bar. A hidden bar (one of a
// group that is not drawn, or a default-constructed handle) ignores every call.
class ConsoleBar final : public platform::ProgressBar {
 public:
  ConsoleBar() = default;

  // Advances the position by `n` (saturating at the largest 64-bit value).
  void inc(std::uint64_t n) const override;
  void set_position(std::uint64_t position) const;
  void set_length(std::uint64_t length) const;
  void set_message(std::string_view message) const override;

  // Ends the bar at its full length and leaves its last line on screen above
  // the live bars; later calls on the bar do nothing.
  void finish() const;
  // The same with `message` as its last message.
  void finish_with_message(std::string_view message) const;
  // Ends the bar and removes its line.
  void finish_and_clear() const;

  bool is_hidden() const { return state_ == nullptr; }

 private:
  friend class ConsoleBars;
  ConsoleBar(std::shared_ptr<BarsGroup> group, std::shared_ptr<BarState> state)
      : group_(std::move(group)), state_(std::move(state)) {}

  std::shared_ptr<BarsGroup> group_;
  std::shared_ptr<BarState> state_;
};

enum class BarsDrawing : std::uint8_t {
  Auto,  // draw when standard error is a terminal
  Off,   // never draw (the caller turns bars off)
};

class ConsoleBars {
 public:
  // Decides once, here, whether the group is drawn: `drawing` is Auto and
  // `terminal` says standard error is a terminal. `terminal` must outlive
  // the group and every bar handle of it, and so must `clock`, which times
  // the redraws and the rates.
  ConsoleBars(platform::Terminal& terminal, BarsDrawing drawing, Clock& clock);

  bool is_drawn() const;

  // Adds a bar below the others with `length`, position 0 and `message`.
  ConsoleBar add(BarStyle style, std::uint64_t length, std::string_view message);

  // Writes `line` and a line end to standard output; when the group is
  // drawn, above its live bars, which are drawn again below it.
  void println(std::string_view line);

 private:
  std::shared_ptr<BarsGroup> group_;  // null when not drawn
  platform::Terminal& terminal_;
};

}  // namespace vesk::console
