// GtkShell: the desktop shell on GTK 3 and WebKitGTK. It builds the windows
// (a menu bar and one web view each), serves the embedded front end through
// the custom scheme, carries IPC requests from the pages to the core and the
// answers back, delivers events, runs the shell's own commands (window size
// and close, events, the open picker) within the window permissions, and
// reads the clipboard's file list. It holds no rule of the application.
//
// Thread safety: everything GTK and WebKit runs on the main thread (the one
// that calls start() and run()). The Shell members may be called from any
// thread: emit queues the event for one main-loop source that delivers the
// queue in order; open_window and read_clipboard_files hand their work to the
// main thread and block their caller until it is done.
#pragma once

#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/app_config.h"
#include "config/asset_table.h"
#include "core/ipc.h"
#include "core/launch.h"
#include "core/shell.h"

namespace vesk::app::shell {

// Answers an application command (not a shell command). Returns false when
// the name is no command of the application.
using CommandHandler =
    std::function<bool(std::string_view command, std::string_view args_json, CallerOrigin origin,
                       IpcReply reply)>;

enum class Automation { kOff, kOn };

class GtkShell final : public Shell {
 public:
  // `assets` must outlive the shell. Call after gtk_init_check succeeded.
  GtkShell(const config::EmbeddedAssetTable& assets, Automation automation);
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;
  ~GtkShell() override;

  // Before start(). The handler is called on the main thread.
  void set_command_handler(CommandHandler handler);

  // Main thread: creates the windows the configuration creates at start-up
  // and the menu. Fails with a text when a window cannot be built.
  Result<void, std::string> start();

  // Main thread, before run(): holds the `app-launched` payload until the
  // main page listens for that event, and emits it then, once.
  void hold_launch_notice(std::string payload);

  // Main thread: runs the event loop until the last window has closed.
  void run();

  void emit(std::string_view name, std::string payload) override;
  void emit_spliced(std::string_view name, SplicedPayload payload) override;
  Result<void, std::string> open_window(std::string_view label) override;
  Result<ClipboardFiles, std::string> read_clipboard_files() override;

 private:
  struct Window;

  Result<void, std::string> open_or_focus(std::string_view label);
  Window* find_window(std::string_view label);
  void handle_menu_item(std::string_view item_id);
  void handle_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);
  void run_shell_command(Window& window, std::string_view command, std::string_view args_json,
                         const IpcReply& reply);
  // What a text handed to the windows is of its event.
  enum class Delivery {
    kWhole,     // the whole payload
    kPart,      // a part of it, not the last
    kLastPart,  // its last part, which completes the event
    kItems,     // a part of the elements of its large array (SplicedPayload)
    kSpliced,   // the rest of it, with that array's path and number of parts
  };
  void deliver_events();
  // Asks the first window for a value now and then, so that WebKit's script
  // engine for values is never idle long enough to be torn down.
  void keep_script_engine_busy();
  // Hands one event's text, or a part of it, to every window. `path` (JSON)
  // and `count` go with kSpliced only.
  void deliver_to_windows(const std::string& name, std::unique_ptr<std::string> text, Delivery how,
                          const std::string& path = {}, std::size_t count = 0);
  bool navigation_allowed(std::string_view uri) const;
  void window_destroyed(Window* window);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void finish_scheme_request(GtkShell& shell, WebKitURISchemeRequest* request);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer window);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer window);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer window);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer self);

  const config::EmbeddedAssetTable& assets_;
  const Automation automation_;
  CommandHandler command_handler_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  guint keep_engine_busy_source_ = 0;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::string test_foreign_origin_;  // automation builds only; empty: none
  guint test_page_delay_ms_ = 0;     // automation builds only; 0: none
  std::unique_ptr<LaunchNotice> launch_notice_;

  std::mutex events_mu_;
  std::deque<std::pair<std::string, SplicedPayload>> events_;  // guarded by events_mu_
  GSource* event_source_ = nullptr;
};

}  // namespace vesk::app::shell
