// The desktop application's entry: scans the command line, builds the
// compiled-in application context on a thread of its own, opens the display,
// builds the shell and the core around it, and runs the event loop. Every
// failure of start-up ends the process with status 101 and a message on the
// standard error stream.
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/asset_table.h"
#include "config/permissions.h"
#include "config/window_icon.h"
#include "core/allocator_bounds.h"
#include "core/dispatcher.h"
#include "core/launch.h"
#include "platform/open_file_limit.h"
#include "shell_gtk/gtk_shell.h"

namespace {

using namespace vesk::app;

constexpr int kStartupFailure = 101;
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// What the shell is built from: all of it compiled in, nothing read from disk.
struct AppContext {
  const config::EmbeddedAssetTable* assets = nullptr;
  const config::PackageDescription* package = nullptr;
  std::span<const config::WindowDefinition> windows;
  std::span<const std::uint8_t> icon;
  std::vector<std::string_view> allowed_shell_commands;
};

void* generate_context(void* out) {
  auto* context = static_cast<AppContext*>(out);
  context->assets = &config::embedded_assets();
  context->package = &config::package_description();
  context->windows = config::window_definitions();
  context->icon = config::window_icon_rgba();
  context->allowed_shell_commands = config::allowed_shell_commands();
  return nullptr;
}

[[noreturn]] void fail_startup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  _exit(kStartupFailure);
}

AppContext create_context() {
  AppContext context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, generate_context, &context);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    fail_startup(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  }
  pthread_setname_np(thread, "vesk-context");
  pthread_join(thread, nullptr);
  if (context.assets == nullptr || context.assets->find("/index.html") == nullptr) {
    fail_startup("the generated application context failed during its creation");
  }
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread allocates: the process runs job after job all day.
  bound_retained_memory();
  // A run holds open the folders it writes into, as many as the limit
  // leaves room for: the default soft limit is far below what the system
  // allows. Where it cannot be raised, runs hold fewer.
  (void)vesk::platform::raise_open_file_limit();
  // gtk_init_check takes its own options out of argv; the scan sees them all.
  const std::vector<std::string> args(argv, argv + argc);
  const LaunchOptions launch = scan_command_line(args);
  auto automation = shell::Automation::kOff;
#ifdef VESK_AUTOMATION_BUILD
  if (std::find(args.begin() + 1, args.end(), "--automation") != args.end()) {
    automation = shell::Automation::kOn;
  }
#endif

  const AppContext context = create_context();

  if (!gtk_init_check(&argc, &argv)) {
    fail_startup("Vesk failed to start: cannot open the display");
  }

  shell::GtkShell gtk_shell(*context.assets, automation);
  Dispatcher dispatcher(gtk_shell);
  gtk_shell.set_command_handler(
      [&dispatcher](std::string_view command, std::string_view args_json, CallerOrigin origin,
                    IpcReply reply) {
        return dispatcher.dispatch(command, args_json, origin, std::move(reply));
      });
  if (auto started = gtk_shell.start(); !started) {
    fail_startup("Vesk failed to run: " + started.error());
  }
  gtk_shell.hold_launch_notice(launch_payload_json(launch));
  gtk_shell.run();

  // The last window has closed. A run still going has its journal without a
  // session end and stays resumable; the process ends here, as the user
  // asked, without waiting for it.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
