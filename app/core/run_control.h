// CopyControlState: the application's one slot for the control of the run
// started last (copy, move or production alike). Each start of a run
// installs a fresh CopyControl; pause, resume and stop act on whatever the
// slot holds. The slot is only ever replaced, never emptied, so a finished
// run's control stays until the next run. Thread safe: the slot's mutex is
// held only to read or replace the reference and for the one call to pause,
// resume or stop.
#pragma once

#include <memory>
#include <mutex>

#include "base/copy_control.h"

namespace vesk::app {

class CopyControlState {
 public:
  CopyControlState() = default;
  CopyControlState(const CopyControlState&) = delete;
  CopyControlState& operator=(const CopyControlState&) = delete;

  // Creates a control in its initial state (counters 0, Running), puts it
  // into the slot in place of the previous one, and returns it for the run
  // to keep. The previous control's state is left as it is: a run still
  // holding it goes on, out of reach of pause, resume and stop.
  std::shared_ptr<CopyControl> install();

  // The installed control; null before the first install.
  std::shared_ptr<CopyControl> current() const;

  // The operation on the installed control; nothing when none is installed.
  // Plain assignments of the state: pause or resume after a stop revives the
  // control. Never block or fail.
  void pause();
  void resume();
  void stop();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<CopyControl> control_;  // guarded by mu_
};

}  // namespace vesk::app
