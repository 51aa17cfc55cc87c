/*
 * Saves any existing APPDATA and points it at the scope's temporary folder; destruction restores
 * the saved value or unsets it.
 */
#include "core/testing/app_env.h"

#include <cstdlib>

namespace vesk::app::testing {

AppEnvScope::AppEnvScope() {
  if (const char* old = std::getenv("APPDATA")) saved_appdata_ = old;
  ::setenv("APPDATA", root_.path().c_str(), 1);
}

AppEnvScope::~AppEnvScope() {
  if (saved_appdata_) {
    ::setenv("APPDATA", saved_appdata_->c_str(), 1);
  } else {
    ::unsetenv("APPDATA");
  }
}

}  // namespace vesk::app::testing
