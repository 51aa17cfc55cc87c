#include "core/run_control.h"

#include <utility>

namespace vesk::app {

std::shared_ptr<CopyControl> CopyControlState::install() {
  auto fresh = std::make_shared<CopyControl>();
  std::shared_ptr<CopyControl> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(control_, fresh);
  }
  // The previous control may be the last reference; it is released outside
  // the lock.
  return fresh;
}

std::shared_ptr<CopyControl> CopyControlState::current() const {
  std::lock_guard lock(mu_);
  return control_;
}

void CopyControlState::pause() {
  std::lock_guard lock(mu_);
  if (control_) control_->pause();
}

void CopyControlState::resume() {
  std::lock_guard lock(mu_);
  if (control_) control_->resume();
}

void CopyControlState::stop() {
  std::lock_guard lock(mu_);
  if (control_) control_->stop();
}

}  // namespace vesk::app
