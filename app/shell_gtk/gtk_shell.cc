#include "shell_gtk/gtk_shell.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "config/asset_server.h"
#include "config/permissions.h"
#include "config/window_icon.h"
#include "shell_gtk/bridge_script.h"
#include "shell_gtk/clipboard_text.h"
#include "shell_gtk/event_parts.h"
#include "shell_gtk/ipc_request.h"

namespace vesk::app::shell {
namespace {

using nlohmann::json;

constexpr const char* kMessageHandler = "vesk";
constexpr const char* kMenuItemIdKey = "vesk-menu-item-id";

// Queues `fn` on the main loop. Always queued, never run in the caller, so
// that the order of posts from one thread is the order they run in.
void post_to_main(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

std::string json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Every value a page sends the shell, and every value a script run in a
// page hands back, WebKit makes in one script engine of its own, shared by
// all views, and tears that engine down once it has been idle for ten
// seconds. Tearing it down after it has carried the shell's traffic crashes
// this process inside WebKit: a string WebKit has already freed is still in
// that engine's string table, and the engine's teardown walks the table.
// Whoever lets the engine go (WebKit's idle timer, or the shell dropping an
// answer that held the last reference) meets the crash. So no such engine
// is ever let go: the shell keeps a reference to every one it is handed,
// for the life of the process, and keeps the current one in use
// (`keep_script_engine_busy`) so that WebKit does not make another.
// Main thread only.
std::vector<JSCContext*>& held_script_engines() {
  static auto* held = new std::vector<JSCContext*>;  // never freed, on purpose
  return *held;
}

void hold_script_engine(JSCContext* engine) {
  if (engine == nullptr) return;
  auto& held = held_script_engines();
  if (std::find(held.begin(), held.end(), engine) != held.end()) return;
  held.push_back(static_cast<JSCContext*>(g_object_ref(engine)));
}

// The end of a script run in a page: the value it handed back is let go,
// and the engine WebKit made it in is held.
void finish_script_run(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) {
    hold_script_engine(jsc_value_get_context(value));
    g_object_unref(value);
  }
  // A window that is loading or gone misses the event.
  if (error != nullptr) g_error_free(error);
}

// How often the shell asks a page for a value, to keep WebKit's script
// engine in use: well inside WebKit's ten idle seconds, with room for a page
// that is slow to answer on a busy machine.
constexpr guint kEngineKeepBusyMs = 2000;

// One pending answer to a page. WebKit's objects are released on the main
// thread whichever thread drops the last reference. The answer's value is
// made in the engine the request came in, which the shell holds anyway.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> answered{false};
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

IpcReply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  // Main thread: the context is referenced here, and released by the
  // deleter below on the main thread again.
  auto* raw = new PendingReply{webkit_script_message_reply_ref(reply),
                               static_cast<JSCContext*>(g_object_ref(context))};
  std::shared_ptr<PendingReply> pending(raw, [](PendingReply* p) {
    post_to_main([p] { delete p; });
  });
  return [pending](IpcAnswer answer) {
    if (pending->answered.exchange(true)) return;
    post_to_main([pending, answer = std::move(answer)] {
      std::string envelope;
      if (answer.kind == IpcAnswer::Kind::kValue) {
        envelope = "{\"ok\":" + (answer.text.empty() ? std::string("null") : answer.text) + "}";
      } else {
        envelope = json_text(json{{"error", answer.text}});
      }
      JSCValue* value = jsc_value_new_string(pending->context, envelope.c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
    });
  };
}

// The largest outer size a window of `window`'s screen may take: the work
// area of its monitor (the screen less panels and docks), less the frame the
// window manager draws around the window once it is shown. A size the page
// asks for beyond it would put the window's foot, and the controls there,
// off the screen.
void clamp_to_work_area(GtkWidget* window, int& width, int& height) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                              : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int frame_w = 0, frame_h = 0;
  if (gdk_window != nullptr) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    frame_w = std::max(0, frame.width - gdk_window_get_width(gdk_window));
    frame_h = std::max(0, frame.height - gdk_window_get_height(gdk_window));
  }
  width = std::clamp(width, 1, std::max(1, area.width - frame_w));
  height = std::clamp(height, 1, std::max(1, area.height - frame_h));
}

IpcAnswer error_answer(std::string text) { return {IpcAnswer::Kind::kError, std::move(text)}; }
IpcAnswer null_answer() { return {IpcAnswer::Kind::kValue, "null"}; }

// "*.[cC][sS][vV]": the picker's patterns are case-sensitive, extensions
// on disk are not.
std::string extension_pattern(std::string_view ext) {
  std::string pattern = "*.";
  for (char c : ext) {
    if (c == '*' || c == '?' || c == '[' || c == ']') continue;
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

struct DialogRequest {
  IpcReply reply;
  bool multiple;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogRequest> request(static_cast<DialogRequest*>(data));
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    json paths = json::array();
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      if (gchar* path = g_file_get_path(G_FILE(f->data))) {
        paths.push_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
    if (request->multiple) {
      answer = std::move(paths);
    } else if (!paths.empty()) {
      answer = paths[0];
    }
  }
  request->reply({IpcAnswer::Kind::kValue, json_text(answer)});
  g_object_unref(dialog);
}

struct ClipboardRequest {
  std::promise<Result<ClipboardFiles, std::string>> done;
  ClipboardFormat format = ClipboardFormat::kUriList;
};

void on_clipboard_contents(GtkClipboard*, GtkSelectionData* data, gpointer p) {
  std::unique_ptr<ClipboardRequest> request(static_cast<ClipboardRequest*>(p));
  const gint length = data == nullptr ? -1 : gtk_selection_data_get_length(data);
  if (length <= 0) {
    // The owner offered the list but gave nothing: no file list.
    request->done.set_value(ClipboardFiles{});
    return;
  }
  const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
  request->done.set_value(
      clipboard_paths(std::string_view(bytes, static_cast<std::size_t>(length)), request->format));
}

void on_clipboard_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint n, gpointer p) {
  auto* request = static_cast<ClipboardRequest*>(p);
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  const GdkAtom gnome = gdk_atom_intern_static_string("x-special/gnome-copied-files");
  bool has_uri_list = false, has_gnome = false;
  for (gint i = 0; i < n; ++i) {
    has_uri_list = has_uri_list || atoms[i] == uri_list;
    has_gnome = has_gnome || atoms[i] == gnome;
  }
  if (!has_uri_list && !has_gnome) {
    request->done.set_value(ClipboardFiles{});
    delete request;
    return;
  }
  request->format = has_uri_list ? ClipboardFormat::kUriList : ClipboardFormat::kGnomeCopiedFiles;
  gtk_clipboard_request_contents(clipboard, has_uri_list ? uri_list : gnome, on_clipboard_contents,
                                 request);
}

#ifdef VESK_AUTOMATION_BUILD
IpcAnswer window_png(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr) return error_answer("the window is not shown");
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_window, 0, 0, gdk_window_get_width(gdk_window),
                                                 gdk_window_get_height(gdk_window));
  if (pixbuf == nullptr) return error_answer("the window could not be captured");
  gchar* png = nullptr;
  gsize size = 0;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return error_answer("the capture could not be encoded");
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(png), size);
  g_free(png);
  IpcAnswer answer{IpcAnswer::Kind::kValue, json_text(std::string(base64))};
  g_free(base64);
  return answer;
}
#endif

struct EventSource {
  GSource source;
  GtkShell* shell;
};

}  // namespace

struct GtkShell::Window {
  GtkShell* shell;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* menubar = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* manager = nullptr;
};

GtkShell::GtkShell(const config::EmbeddedAssetTable& assets, Automation automation)
    : assets_(assets), automation_(automation) {
  g_set_prgname("vesk");
  g_set_application_name(std::string(config::kProductName).c_str());

  GdkPixbuf* icon = gdk_pixbuf_new_from_data(config::window_icon_rgba().data(), GDK_COLORSPACE_RGB,
                                             TRUE, 8, config::kIconSize, config::kIconSize,
                                             config::kIconSize * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  context_ = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context_, std::string(config::kScheme).c_str(),
                                         on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Module scripts, import() and fetch() of our own files need both.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(config::kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(config::kScheme).c_str());

  settings_ = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
#ifdef VESK_AUTOMATION_BUILD
  webkit_settings_set_enable_developer_extras(settings_, automation_ == Automation::kOn);
  if (automation_ == Automation::kOn) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    // The end-to-end tests show that a page of another origin is refused
    // every command; they need such a page in a window to do so.
    if (const char* origin = std::getenv("VESK_TEST_FOREIGN_ORIGIN")) test_foreign_origin_ = origin;
    // The end-to-end tests load the main page slowly on purpose, to show
    // that nothing the page is handed at start-up is lost meanwhile.
    if (const char* delay = std::getenv("VESK_TEST_PAGE_DELAY_MS")) {
      test_page_delay_ms_ = static_cast<guint>(std::clamp(std::atoi(delay), 0, 60000));
    }
  }
#else
  webkit_settings_set_enable_developer_extras(settings_, FALSE);
#endif

  static GSourceFuncs event_source_funcs = {
      nullptr, nullptr,
      [](GSource* source, GSourceFunc, gpointer) -> gboolean {
        g_source_set_ready_time(source, -1);
        reinterpret_cast<EventSource*>(source)->shell->deliver_events();
        return G_SOURCE_CONTINUE;
      },
      nullptr, nullptr, nullptr};
  event_source_ = g_source_new(&event_source_funcs, sizeof(EventSource));
  reinterpret_cast<EventSource*>(event_source_)->shell = this;
  g_source_set_ready_time(event_source_, -1);
  g_source_attach(event_source_, nullptr);

  // Ahead of WebKit's own idle timer when both are due at once.
  keep_engine_busy_source_ = g_timeout_add_full(
      G_PRIORITY_HIGH, kEngineKeepBusyMs,
      [](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->keep_script_engine_busy();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
}

GtkShell::~GtkShell() {
  g_source_destroy(event_source_);
  g_source_unref(event_source_);
  g_object_unref(settings_);
  if (keep_engine_busy_source_ != 0) g_source_remove(keep_engine_busy_source_);
  // The script engines held are not let go here either: see
  // held_script_engines.
}

void GtkShell::set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }

Result<void, std::string> GtkShell::start() {
  for (const config::WindowDefinition& w : config::window_definitions()) {
    if (!w.create_at_start) continue;
    VESK_TRY(open_or_focus(w.label));
  }
  return {};
}

void GtkShell::hold_launch_notice(std::string payload) {
  launch_notice_ = std::make_unique<LaunchNotice>(std::move(payload));
}

void GtkShell::run() {
  if (!windows_.empty()) gtk_main();
}

void GtkShell::emit(std::string_view name, std::string payload) {
  emit_spliced(name, whole_payload(std::move(payload)));
}

void GtkShell::emit_spliced(std::string_view name, SplicedPayload payload) {
  {
    std::lock_guard lock(events_mu_);
    events_.emplace_back(std::string(name), std::move(payload));
  }
  g_source_set_ready_time(event_source_, 0);
}

void GtkShell::deliver_events() {
  std::deque<std::pair<std::string, SplicedPayload>> batch;
  {
    std::lock_guard lock(events_mu_);
    batch.swap(events_);
  }
  for (auto& [name, payload] : batch) {
    std::size_t size = payload.text.size();
    for (const std::string& part : payload.items) size += part.size() + 1;
    if (size <= kEventPartBytes) {
      // A small payload goes whole: as it is, without a copy, when nothing
      // of it is apart.
      std::string text = payload.items.empty() ? std::move(payload.text) : spliced_text(payload);
      deliver_to_windows(name, std::make_unique<std::string>(std::move(text)), Delivery::kWhole);
      continue;
    }
    if (payload.items.empty()) {
      // A large text in parts, which the page's bridge joins before anyone
      // sees the event.
      const std::vector<std::string_view> parts = event_parts(payload.text);
      for (std::size_t i = 0; i < parts.size(); ++i) {
        deliver_to_windows(name, std::make_unique<std::string>(parts[i]),
                           i + 1 == parts.size() ? Delivery::kLastPart : Delivery::kPart);
      }
      continue;
    }
    // A run's completion is megabytes of rows: each part of them is handed
    // over as it is, never cut, and read by the page while the next is on
    // its way; the rest of the text comes last and completes the event. The parts of one
    // event go out together, so no other event comes between them.
    const std::size_t count = payload.items.size();
    for (std::string& part : payload.items) {
      deliver_to_windows(name, std::make_unique<std::string>(std::move(part)), Delivery::kItems);
    }
    deliver_to_windows(name, std::make_unique<std::string>(std::move(payload.text)), Delivery::kSpliced,
                       nlohmann::json(payload.path).dump(), count);
  }
}

void GtkShell::deliver_to_windows(const std::string& name, std::unique_ptr<std::string> text, Delivery how,
                                  const std::string& path, std::size_t count) {
  // Its terminating NUL is part of a string variant's bytes. Not trusted, so
  // the variant checks it before anyone reads it. The bytes own the text.
  const std::string& held = *text;
  GBytes* bytes = g_bytes_new_with_free_func(held.c_str(), held.size() + 1,
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, text.release());
  const char* body = nullptr;
  switch (how) {
    case Delivery::kWhole: body = "const b = window.__VESK_BRIDGE__; if (b) b.deliver(name, payload);"; break;
    case Delivery::kPart:
    case Delivery::kLastPart:
      body = "const b = window.__VESK_BRIDGE__; if (b) b.deliverPart(name, payload, last);";
      break;
    case Delivery::kItems: body = "const b = window.__VESK_BRIDGE__; if (b) b.deliverItems(name, payload);"; break;
    case Delivery::kSpliced:
      body = "const b = window.__VESK_BRIDGE__; if (b) b.deliverSpliced(name, payload, path, count);";
      break;
  }
  for (const auto& [label, window] : windows_) {
    // Name and payload travel as arguments, never inside the script text.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, FALSE));
    if (how == Delivery::kPart || how == Delivery::kLastPart) {
      g_variant_builder_add(&args, "{sv}", "last", g_variant_new_int32(how == Delivery::kLastPart ? 1 : 0));
    }
    if (how == Delivery::kSpliced) {
      g_variant_builder_add(&args, "{sv}", "path", g_variant_new_string(path.c_str()));
      g_variant_builder_add(&args, "{sv}", "count", g_variant_new_int32(static_cast<gint32>(count)));
    }
    // WebKit never releases the floating reference of the arguments it is
    // handed: left floating, every event's arguments (its text, and their
    // serialised copy, megabytes for a run's completion) stayed in this
    // process for good. Owned here, they go once WebKit is done with them.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(window->view, body, -1, arguments, nullptr, nullptr, nullptr,
                                                   finish_script_run, nullptr);
    g_variant_unref(arguments);
  }
  g_bytes_unref(bytes);
}

Result<void, std::string> GtkShell::open_window(std::string_view label) {
  // Waiting on the main loop from inside it would never end.
  if (g_main_context_is_owner(g_main_context_default())) return open_or_focus(label);
  auto done = std::make_shared<std::promise<Result<void, std::string>>>();
  auto result = done->get_future();
  post_to_main([this, done, label = std::string(label)] { done->set_value(open_or_focus(label)); });
  return result.get();
}

Result<ClipboardFiles, std::string> GtkShell::read_clipboard_files() {
  if (g_main_context_is_owner(g_main_context_default())) {
    return unexpected(std::string("the clipboard is read only off the main thread"));
  }
  auto* request = new ClipboardRequest;
  auto result = request->done.get_future();
  post_to_main([request] {
    gtk_clipboard_request_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_clipboard_targets,
                                  request);
  });
  return result.get();
}

GtkShell::Window* GtkShell::find_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Result<void, std::string> GtkShell::open_or_focus(std::string_view label) {
  if (Window* open = find_window(label)) {
    // Only the focus is asked for: a minimized window is not restored.
    if (GdkWindow* gdk_window = gtk_widget_get_window(open->window)) {
      gdk_window_focus(gdk_window, gtk_get_current_event_time());
    }
    return {};
  }
  const config::WindowDefinition* def = config::find_window(label);
  if (def == nullptr) return unexpected("no window is defined with the label " + std::string(label));

  auto w = std::make_unique<Window>();
  w->shell = this;
  w->label = std::string(label);
  w->manager = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(
      std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->manager, bridge);
  webkit_user_script_unref(bridge);
  if (!def->init_script.empty()) {
    WebKitUserScript* init = webkit_user_script_new(
        std::string(def->init_script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->manager, init);
    webkit_user_script_unref(init);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(w->manager,
                                                                         kMessageHandler, nullptr);
  g_signal_connect(w->manager, "script-message-with-reply-received::vesk", G_CALLBACK(on_message),
                   w.get());

  w->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", w->manager,
      "settings", settings_, "is-controlled-by-automation",
      automation_ == Automation::kOn ? TRUE : FALSE, nullptr));
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), std::string(def->title).c_str());
  gtk_window_set_resizable(GTK_WINDOW(w->window), def->resizable ? TRUE : FALSE);

  w->menubar = gtk_menu_bar_new();
  const std::pair<std::string_view, std::pair<std::string_view, std::string_view>> menus[] = {
      {config::kSettingsMenuText, {config::kSettingsItemId, config::kSettingsItemText}},
      {config::kHelpMenuText, {config::kHelpItemId, config::kHelpItemText}},
  };
  for (const auto& [menu_text, item] : menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(std::string(menu_text).c_str());
    GtkWidget* submenu = gtk_menu_new();
    GtkWidget* entry = gtk_menu_item_new_with_label(std::string(item.second).c_str());
    g_object_set_data_full(G_OBJECT(entry), kMenuItemIdKey, g_strdup(std::string(item.first).c_str()),
                           g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                       static_cast<GtkShell*>(self)->handle_menu_item(
                           static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kMenuItemIdKey)));
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(submenu), entry);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(w->menubar), top);
  }

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), w->menubar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), box);

  // The configured size is the page's; the menu bar sits inside the window.
  // A hidden widget measures as nothing, hence shown first.
  gtk_widget_show_all(box);
  int menubar_min = 0, menubar_natural = 0;
  gtk_widget_get_preferred_height(w->menubar, &menubar_min, &menubar_natural);
  int width = def->width;
  int height = def->height + menubar_natural;
  clamp_to_work_area(w->window, width, height);
  gtk_window_set_default_size(GTK_WINDOW(w->window), width, height);

  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* window = static_cast<Window*>(p);
                     window->shell->window_destroyed(window);
                   }),
                   w.get());

  webkit_web_view_load_uri(w->view, config::page_url(*def).c_str());
  gtk_widget_show_all(w->window);
  windows_.emplace(w->label, std::move(w));
  return {};
}

void GtkShell::window_destroyed(Window* window) {
  // The view can outlive its window: a call still under way on it holds a
  // reference, and a navigation decided then would reach a freed Window.
  g_signal_handlers_disconnect_by_data(window->view, window);
  g_signal_handlers_disconnect_by_data(window->manager, window);
  g_object_unref(window->manager);
  auto it = windows_.find(window->label);
  if (it != windows_.end() && it->second.get() == window) windows_.erase(it);
  if (windows_.empty()) gtk_main_quit();
}

void GtkShell::handle_menu_item(std::string_view item_id) {
  if (const config::WindowDefinition* def = config::window_for_menu_item(item_id)) {
    // The menu has no one to tell of a failure.
    (void)open_or_focus(def->label);
  }
}

bool GtkShell::navigation_allowed(std::string_view uri) const {
  if (config::is_own_origin(uri)) return true;
  return !test_foreign_origin_.empty() && uri.starts_with(test_foreign_origin_ + "/");
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer window) {
  auto* w = static_cast<Window*>(window);
  w->shell->handle_message(*w, value, reply);
  return TRUE;
}

void GtkShell::keep_script_engine_busy() {
  if (windows_.empty()) return;
  webkit_web_view_call_async_javascript_function(windows_.begin()->second->view, "return null;", -1,
                                                 nullptr, nullptr, nullptr, nullptr,
                                                 finish_script_run, nullptr);
}

void GtkShell::handle_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  hold_script_engine(jsc_value_get_context(message));
  const IpcReply answer = make_reply(reply, jsc_value_get_context(message));
  if (!jsc_value_is_string(message)) {
    answer(error_answer("invalid IPC request: it is not a text"));
    return;
  }
  gchar* text = jsc_value_to_string(message);
  auto request = read_ipc_request(text);
  g_free(text);
  if (!request.has_value()) {
    answer(error_answer(std::move(request).error()));
    return;
  }
  const std::string& command = request->command;
  const std::string& args = request->args_json;
  // A page that is not one of ours (a dropped file, a link that got through)
  // must not reach any command, the application's least of all.
  const char* uri = webkit_web_view_get_uri(window.view);
  const CallerOrigin origin =
      uri != nullptr && config::is_own_origin(uri) ? CallerOrigin::kOwn : CallerOrigin::kForeign;
  if (origin != CallerOrigin::kOwn) {
    answer(error_answer(config::acl_refusal_text(command)));
    return;
  }
#ifdef VESK_AUTOMATION_BUILD
  // Test builds under automation only: the window as the user sees it, menu
  // bar included, for the end-to-end tests' records (the driver's own
  // screenshot does not work under a virtual display).
  if (automation_ == Automation::kOn && command == "shell:test_screenshot") {
    answer(window_png(window.window));
    return;
  }
  // How many of WebKit's script engines the shell has been handed: one,
  // unless WebKit has torn one down and made another.
  if (automation_ == Automation::kOn && command == "shell:test_script_engines") {
    answer({IpcAnswer::Kind::kValue, std::to_string(held_script_engines().size())});
    return;
  }
#endif
  if (config::is_shell_command(command)) {
    if (!config::shell_command_allowed(command, window.label, origin)) {
      answer(error_answer(config::acl_refusal_text(command)));
      return;
    }
    run_shell_command(window, command, args, answer);
    return;
  }
  if (!command_handler_ || !command_handler_(command, args, origin, answer)) {
    answer(error_answer(config::not_found_text(command)));
  }
}

void GtkShell::run_shell_command(Window& window, std::string_view command,
                                 std::string_view args_json, const IpcReply& reply) {
  const json args = json::parse(args_json, nullptr, false);
  auto arg_error = [&](std::string_view key, std::string_view expected) {
    reply(error_answer("invalid args `" + std::string(key) + "` for command " + std::string(command) +
                       ": expected " + std::string(expected)));
  };
  if (!args.is_object()) {
    reply(error_answer("invalid args for command " + std::string(command) + ": expected an object"));
    return;
  }
  auto string_arg = [&](const char* key) -> const json* {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? &*it : nullptr;
  };

  if (command == config::kCmdAppVersion) {
    reply({IpcAnswer::Kind::kValue, json_text(std::string(config::kVersion))});
  } else if (command == config::kCmdWindowSetSize) {
    int size[2] = {0, 0};
    const char* keys[2] = {"width", "height"};
    for (int i = 0; i < 2; ++i) {
      auto it = args.find(keys[i]);
      if (it == args.end() || !it->is_number() || !std::isfinite(it->get<double>()) ||
          it->get<double>() < 1 || it->get<double>() > 100000) {
        arg_error(keys[i], "a positive number of logical pixels");
        return;
      }
      size[i] = static_cast<int>(std::lround(it->get<double>()));
    }
    int width = size[0];
    int height = size[1] + gtk_widget_get_allocated_height(window.menubar);
    clamp_to_work_area(window.window, width, height);
    gtk_window_resize(GTK_WINDOW(window.window), width, height);
    reply(null_answer());
  } else if (command == config::kCmdWindowClose) {
    reply(null_answer());
    // After the answer has gone out.
    post_to_main([this, label = window.label] {
      if (Window* w = find_window(label)) gtk_window_close(GTK_WINDOW(w->window));
    });
  } else if (command == config::kCmdEventEmit) {
    const json* event = string_arg("event");
    if (event == nullptr) return arg_error("event", "a string");
    auto payload = args.find("payload");
    emit(event->get<std::string>(), payload == args.end() ? "null" : json_text(*payload));
    reply(null_answer());
  } else if (command == config::kCmdEventListen || command == config::kCmdEventUnlisten) {
    // Every window receives every event; the page's bridge keeps its own
    // handlers, so the shell only checks the request.
    const json* event = string_arg("event");
    if (event == nullptr) return arg_error("event", "a string");
    reply(null_answer());
    if (command == config::kCmdEventListen && launch_notice_) {
      if (auto payload = launch_notice_->on_listen(window.label, event->get_ref<const std::string&>())) {
        // Queued behind the answer, so the page has its handler first.
        post_to_main([this, payload = std::move(*payload)]() mutable {
          emit(kLaunchEvent, std::move(payload));
        });
      }
    }
  } else if (command == config::kCmdDialogOpen) {
    auto flag = [&](const char* key) {
      auto it = args.find(key);
      return it != args.end() && it->is_boolean() && it->get<bool>();
    };
    const bool directory = flag("directory");
    const bool multiple = flag("multiple");
    const json* title = string_arg("title");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title != nullptr ? title->get_ref<const std::string&>().c_str() : nullptr,
        GTK_WINDOW(window.window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
        "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
    if (auto filters = args.find("filters"); filters != args.end() && filters->is_array()) {
      for (const json& f : *filters) {
        if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        if (f.contains("name") && f["name"].is_string()) {
          gtk_file_filter_set_name(filter, f["name"].get_ref<const std::string&>().c_str());
        }
        for (const json& ext : f["extensions"]) {
          if (ext.is_string()) {
            gtk_file_filter_add_pattern(filter, extension_pattern(ext.get<std::string>()).c_str());
          }
        }
        gtk_file_chooser_add_filter(chooser, filter);
      }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response),
                     new DialogRequest(DialogRequest{reply, multiple}));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  } else {
    reply(error_answer(config::not_found_text(command)));
  }
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
#ifdef VESK_AUTOMATION_BUILD
  // The main document and the front end's entry modules, late.
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (shell->test_page_delay_ms_ > 0 &&
      (path == "/" || path == "/index.html" || path.starts_with("/_app/immutable/entry/"))) {
    g_object_ref(request);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, shell->test_page_delay_ms_,
        [](gpointer p) -> gboolean {
          auto* pending = static_cast<std::pair<GtkShell*, WebKitURISchemeRequest*>*>(p);
          finish_scheme_request(*pending->first, pending->second);
          return G_SOURCE_REMOVE;
        },
        new std::pair<GtkShell*, WebKitURISchemeRequest*>(shell, request), [](gpointer p) {
          auto* pending = static_cast<std::pair<GtkShell*, WebKitURISchemeRequest*>*>(p);
          g_object_unref(pending->second);
          delete pending;
        });
    return;
  }
#endif
  finish_scheme_request(*shell, request);
}

void GtkShell::finish_scheme_request(GtkShell& shell, WebKitURISchemeRequest* request) {
  const config::AssetResponse r = config::serve_asset(
      shell.assets_, webkit_uri_scheme_request_get_uri(request), config::kOrigin);
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  const char* type = r.content_type.empty() ? "text/plain" : r.content_type.c_str();
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", r.allow_origin.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer window) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !static_cast<Window*>(window)->shell->navigation_allowed(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* GtkShell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

#ifdef VESK_AUTOMATION_BUILD
void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::kProductName).c_str());
  const config::PackageDescription& p = config::package_description();
  webkit_application_info_set_version(info, static_cast<guint64>(p.major),
                                      static_cast<guint64>(p.minor), static_cast<guint64>(p.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

WebKitWebView* GtkShell::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->find_window("main") == nullptr && !shell->open_or_focus("main")) return nullptr;
  return shell->find_window("main")->view;
}
#endif

}  // namespace vesk::app::shell
