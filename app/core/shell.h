// What the application core needs of the desktop shell: events to the
// windows, opening a window, the clipboard. The core holds every rule of the
// application and reaches the GUI only through this interface, so that its
// tests run against a recording fake and the GTK shell stays a thin marshaller.
//
// Thread safety: every member may be called from any thread, concurrently.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/spliced_payload.h"

namespace vesk::app {

// The clipboard's file list as read: the entries' paths, and one text for
// each entry left out, naming it and why.
struct ClipboardFiles {
  std::vector<std::string> paths;
  std::vector<std::string> refused;

  friend bool operator==(const ClipboardFiles&, const ClipboardFiles&) = default;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Queues the event `name` with `payload` (compact JSON text) for every open
  // window. Events reach the windows in the order of the calls, whichever
  // threads made them. Nothing is reported back: a window that is gone simply
  // misses the event.
  virtual void emit(std::string_view name, std::string payload) = 0;

  // The same for a payload whose large array comes apart from the rest of
  // its text: a shell may hand the array's elements to a window part by
  // part, each read as it comes. This one emits the whole text.
  virtual void emit_spliced(std::string_view name, SplicedPayload payload) {
    emit(name, spliced_text(payload));
  }

  // Opens the window with this label ("main", "settings" or "help"), or brings
  // it to the front when it is already open; at most one window per label.
  // Blocks the caller until the shell has done it; never call it from the
  // shell's own main thread. Fails with a text for the user.
  virtual Result<void, std::string> open_window(std::string_view label) = 0;

  // The file list on the system clipboard: each entry's full path, every
  // byte kept (a name may hold a line feed or end in a space), in clipboard
  // order; empty when the clipboard holds no file list. An entry that cannot
  // be turned into a path exactly is left out, and a text naming it and why
  // goes to `refused`; the others are read. Blocks the caller like
  // open_window. Fails with the system's text when the clipboard cannot be
  // read.
  virtual Result<ClipboardFiles, std::string> read_clipboard_files() = 0;
};

}  // namespace vesk::app
