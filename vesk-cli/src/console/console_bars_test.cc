/*
 * Tests BarStyle parsing and ConsoleBars drawing against what a FakeTerminal captures on its
 * standard error and standard output. Drawn output is compared frame by frame, where a frame is
 * whatever follows the last erase-down sequence. A group that is not drawn must leave standard
 * error empty but still print lines to standard output. Drawn groups are checked for template
 * layout, bar filling, println placement and use from eight threads at once.
 */
#include "console/console_bars.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testing/fake_terminal.h"

namespace vesk::console {
namespace {

using testing::FakeTerminal;

// Fails the test if the template is refused, then returns the fallback style so the rest of the
// test still runs.
BarStyle style(std::string_view tmpl) {
  auto s = BarStyle::from_template(tmpl, "=>-");
  EXPECT_TRUE(s.has_value()) << tmpl << ": " << (s ? "" : s.error());
  return s ? *s : BarStyle::fallback();
}

// The text of the last drawn frame: what follows the last erase.
std::string last_frame(const std::string& err) {
  // The erase-down sequence is three bytes, so a frame starts at at + 3; with no erase at all, the
  // whole output counts as one frame.
  const std::size_t at = err.rfind("\x1b[J");
  return at == std::string::npos ? err : err.substr(at + 3);
}

TEST(BarStyleTest, TheRunTemplatesParse) {
  for (const char* t : {
           "{spinner:.green} [{elapsed_precise}] [{bar:40.cyan/blue}] {percent}% {msg} ({eta})",
           "  {spinner:.yellow} {wide_msg} [{bar:30.yellow/white}] {bytes}/{total_bytes} ({bytes_per_sec})",
           "  {spinner:.yellow} {wide_msg} [{bar:30.yellow/white}] {bytes}/{total_bytes} ({bytes_per_sec}, {eta})",
           "  {spinner:.yellow} {wide_msg} [{bar:30.yellow/white}]",
       }) {
    EXPECT_TRUE(BarStyle::from_template(t, "=>-").has_value()) << t;
  }
}

TEST(BarStyleTest, RefusesWhatItCannotDraw) {
  // In order: an unknown key, an unknown colour, an unclosed brace, a stray closing brace, a width
  // that is not a number, and only two progress characters.
  for (auto [tmpl, chars] : {std::pair{"{nope}", "=>-"}, {"{bar:40.pink}", "=>-"}, {"{msg", "=>-"},
                             {"msg}", "=>-"}, {"{bar:x}", "=>-"}, {"{bar}", "=>"}}) {
    EXPECT_FALSE(BarStyle::from_template(tmpl, chars).has_value()) << tmpl << " " << chars;
  }
}

TEST(ConsoleBarsTest, NothingIsDrawnWithoutATerminal) {
  for (bool attached : {false, true}) {
    FakeTerminal terminal(attached);
    // Covers both ways a group goes undrawn: no terminal with Auto, and a terminal with Off.
    ConsoleBars bars(terminal, attached ? BarsDrawing::Off : BarsDrawing::Auto, system_clock());
    EXPECT_FALSE(bars.is_drawn());
    const ConsoleBar bar = bars.add(style("{msg} [{bar:10}]"), 10, "x");
    EXPECT_TRUE(bar.is_hidden());
    bar.inc(5);
    bar.finish_with_message("done");
    bars.println("Progress: 1/1 - x");
    EXPECT_EQ(terminal.err(), "");
    EXPECT_EQ(terminal.out(), "Progress: 1/1 - x\n");
  }
}

TEST(ConsoleBarsTest, DrawsTheTemplate) {
  FakeTerminal terminal(true, 40);
  ConsoleBars bars(terminal, BarsDrawing::Auto, system_clock());
  ASSERT_TRUE(bars.is_drawn());
  const ConsoleBar bar = bars.add(style("{wide_msg}|[{bar:10}] {percent}% {bytes}/{total_bytes}"), 2048, "file.bin");
  bar.set_position(1024);
  bar.finish_with_message("OK");
  // The finished line stays above, full, with its last message; the wide
  // message fills the 40 columns.
  const std::string tail = "|[==========] 100% 2.00 KB/2.00 KB";
  // The tail is 34 columns and "OK" is 2, so the wide message pads with 40 - 34 - 2 = 4 spaces;
  // finishing fills the bar even though the position stood at 1024 of 2048.
  EXPECT_EQ(last_frame(terminal.err()), "OK" + std::string(40 - tail.size() - 2, ' ') + tail + "\n");
}

TEST(ConsoleBarsTest, BarFillsWithTheProgressCharacters) {
  FakeTerminal terminal(true);
  ConsoleBars bars(terminal, BarsDrawing::Auto, system_clock());
  struct Case {
    std::uint64_t length, position;
    const char* drawn;
  } cases[] = {
      {10, 0, "[----------]"}, {10, 5, "[=====>----]"}, {10, 10, "[==========]"}, {10, 99, "[==========]"},
      {0, 0, "[----------]"},
  };
  // Length 10 at position 5 gives 5 filled, the head, then 4 empty; a position past the length
  // draws full, and length 0 draws empty.
  for (const Case& c : cases) {
    const ConsoleBar bar = bars.add(style("[{bar:10}]"), c.length, "");
    bar.set_position(c.position);
    // Position changes are drawn at most every 100 ms; a new bar forces a frame.
    const ConsoleBar probe = bars.add(style("probe"), 1, "");
    EXPECT_EQ(last_frame(terminal.err()), std::string(c.drawn) + "\nprobe") << c.length << " " << c.position;
    bar.finish_and_clear();
    probe.finish_and_clear();
  }
}

TEST(ConsoleBarsTest, PrintlnGoesAboveTheBars) {
  FakeTerminal terminal(true);
  ConsoleBars bars(terminal, BarsDrawing::Auto, system_clock());
  const ConsoleBar a = bars.add(style("{msg}"), 1, "one");
  const ConsoleBar b = bars.add(style("{msg}"), 1, "two");
  bars.println("Progress: 1/2 - f");
  EXPECT_EQ(terminal.out(), "Progress: 1/2 - f\n");
  // Two bar lines are erased (up one line, erase down), then drawn again.
  EXPECT_NE(terminal.err().find("\r\x1b[1A\x1b[J"), std::string::npos);
  EXPECT_EQ(last_frame(terminal.err()), "one\ntwo");
  a.finish_and_clear();
  EXPECT_EQ(last_frame(terminal.err()), "two");
  // Once a bar is finished, later calls neither redraw it nor bring its line back.
  a.finish_with_message("ignored once finished");
  EXPECT_EQ(last_frame(terminal.err()), "two");
}

TEST(ConsoleBarsTest, BarsAreSharedBetweenThreads) {
  FakeTerminal terminal(true);
  ConsoleBars bars(terminal, BarsDrawing::Auto, system_clock());
  // The length is 8 × 1000 because each of the eight threads calls inc(1) a thousand times on this
  // bar.
  const ConsoleBar overall = bars.add(style("{msg} [{bar:20}] {percent}%"), 8 * 1000, "0/8 files");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const ConsoleBar mine = bars.add(style("  {wide_msg} [{bar:10}]"), 1000, "file " + std::to_string(t));
      for (int i = 0; i < 1000; ++i) {
        mine.inc(1);
        overall.inc(1);
      }
      overall.set_message("a file done");
      bars.println("Progress: file " + std::to_string(t));
      mine.finish_and_clear();
    });
  }
  for (auto& th : threads) th.join();
  overall.finish_with_message("Done!");
  // Searches inside the frame instead of comparing it whole: only the finished overall bar's text
  // is checked.
  EXPECT_NE(last_frame(terminal.err()).find("Done! [====================] 100%"), std::string::npos);
}

}  // namespace
}  // namespace vesk::console
