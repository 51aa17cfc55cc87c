// A file system whose verification reads see each file's first byte
// flipped, as a copy damaged on the drive would read back, while the copy
// itself is sound. Everything else is forwarded. Test-only; thread safe as
// its base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "testing/forwarding_file_system.h"

namespace vesk::testing {

class FlippingFileSystem final : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  platform::OsResult<std::unique_ptr<platform::UnbufferedFile>> open_unbuffered(
      const std::filesystem::path& p) override {
    VESK_ASSIGN_OR_RETURN(auto file, base().open_unbuffered(p));
    return std::unique_ptr<platform::UnbufferedFile>(new Flipped(std::move(file)));
  }
  // The check's read of a file written from a held folder reads flipped
  // too.
  platform::OsResult<std::unique_ptr<platform::Folder>> open_folder(const std::filesystem::path& p) override {
    VESK_ASSIGN_OR_RETURN(auto folder, base().open_folder(p));
    return std::unique_ptr<platform::Folder>(new FlippingFolder(std::move(folder)));
  }

 private:
  class FlippingFolder final : public ForwardingFolder {
   public:
    using ForwardingFolder::ForwardingFolder;
    platform::OsResult<std::unique_ptr<platform::UnbufferedFile>> open_unbuffered_beneath(
        const std::filesystem::path& relative) override {
      VESK_ASSIGN_OR_RETURN(auto file, ForwardingFolder::open_unbuffered_beneath(relative));
      return std::unique_ptr<platform::UnbufferedFile>(new Flipped(std::move(file)));
    }
  };

  class Flipped final : public platform::UnbufferedFile {
   public:
    explicit Flipped(std::unique_ptr<platform::UnbufferedFile> base) : base_(std::move(base)) {}
    std::uint64_t size_at_open() const override { return base_->size_at_open(); }
    platform::OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) override {
      auto n = base_->read_at(offset, buf);
      if (n && *n > 0 && offset == 0) buf[0] ^= std::byte{1};
      return n;
    }

   private:
    std::unique_ptr<platform::UnbufferedFile> base_;
  };
};

}  // namespace vesk::testing
