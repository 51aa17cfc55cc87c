// FakeTerminal: a platform Terminal for tests that keeps what is written to
// each stream and answers a chosen width and terminal state. Thread safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/terminal.h"

namespace vesk::testing {

class FakeTerminal final : public platform::Terminal {
 public:
  explicit FakeTerminal(bool attached, unsigned columns = 80) : attached_(attached), columns_(columns) {}

  bool is_terminal(platform::StdStream) override { return attached_; }
  unsigned columns(platform::StdStream) override { return columns_; }
  void write(platform::StdStream stream, std::string_view text) override {
    std::lock_guard lock(mu_);
    (stream == platform::StdStream::Out ? out_ : err_) += text;
  }

  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  const bool attached_;
  const unsigned columns_;
  mutable std::mutex mu_;
  std::string out_;
  std::string err_;
};

}  // namespace vesk::testing
