// Forwarding doubles of the OS layer: every call goes to a base object
// unless a test's subclass overrides it. Test doubles derive from these, so
// a new operation of the interface is forwarded in one place. Thread safety
// is the base's.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/file_system.h"

namespace vesk::testing {

class ForwardingWritableFile : public platform::WritableFile {
 public:
  // Forwards to `base`, which must outlive this object.
  explicit ForwardingWritableFile(platform::WritableFile& base) : base_(base) {}
  // Forwards to `owned`, which this object keeps.
  explicit ForwardingWritableFile(std::unique_ptr<platform::WritableFile> owned)
      : owned_(std::move(owned)), base_(*owned_) {}

  platform::OsResult<void> write_all(std::span<const std::byte> data) override { return base_.write_all(data); }
  platform::OsResult<void> sync() override { return base_.sync(); }
  platform::OsResult<void> sync_all() override { return base_.sync_all(); }
  platform::OsResult<std::uint64_t> size() override { return base_.size(); }
  platform::OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) override {
    return base_.read_at(offset, buf);
  }
  platform::OsResult<void> set_times(const platform::FileTimes& times) override { return base_.set_times(times); }
  platform::OsResult<void> set_permissions(std::uint32_t bits) override { return base_.set_permissions(bits); }
  platform::OsResult<void> set_length(std::uint64_t length) override { return base_.set_length(length); }
  platform::OsResult<bool> try_lock() override { return base_.try_lock(); }
  platform::OsResult<void> write_at(std::uint64_t offset, std::span<const std::byte> data) override {
    return base_.write_at(offset, data);
  }

 private:
  std::unique_ptr<platform::WritableFile> owned_;
  platform::WritableFile& base_;
};

class ForwardingFolder : public platform::Folder {
 public:
  // Forwards to `base`, which this object keeps.
  explicit ForwardingFolder(std::unique_ptr<platform::Folder> base) : base_(std::move(base)) {}

  const platform::FileInfo& info() const override { return base_->info(); }
  platform::DriveIdentity drive_identity() const override { return base_->drive_identity(); }
  platform::OsResult<void> remove_beneath(const std::filesystem::path& relative,
                                          platform::RemoveScope scope) override {
    return base_->remove_beneath(relative, scope);
  }
  platform::OsResult<std::optional<std::filesystem::path>> link_beneath(
      const std::filesystem::path& relative) override {
    return base_->link_beneath(relative);
  }
  platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write_beneath(
      const std::filesystem::path& relative, platform::CreateMode mode) override {
    return base_->open_write_beneath(relative, mode);
  }
  platform::OsResult<platform::CopyEnded> copy_file_beneath(const std::filesystem::path& from,
                                                            const std::filesystem::path& relative,
                                                            const std::function<bool()>& stop,
                                                            platform::CopySync sync) override {
    return base_->copy_file_beneath(from, relative, stop, sync);
  }
  platform::OsResult<void> rename_beneath(const std::filesystem::path& from, const std::filesystem::path& relative,
                                          platform::RenameMode mode) override {
    return base_->rename_beneath(from, relative, mode);
  }
  platform::OsResult<void> rename_out_beneath(const std::filesystem::path& relative,
                                              const std::filesystem::path& to) override {
    return base_->rename_out_beneath(relative, to);
  }
  platform::OsResult<void> move_beneath(const std::filesystem::path& from, const std::filesystem::path& to,
                                        platform::RenameMode mode) override {
    return base_->move_beneath(from, to, mode);
  }
  platform::OsResult<void> set_times_beneath(const std::filesystem::path& relative,
                                                    const platform::FileTimes& times) override {
    return base_->set_times_beneath(relative, times);
  }
  platform::OsResult<void> set_times(const platform::FileTimes& times) override { return base_->set_times(times); }
  platform::OsResult<void> sync() override { return base_->sync(); }
  platform::OsResult<void> sync_beneath(const std::filesystem::path& relative) override {
    return base_->sync_beneath(relative);
  }
  platform::OsResult<platform::FileInfo> stat_beneath(const std::filesystem::path& relative) override {
    return base_->stat_beneath(relative);
  }
  platform::OsResult<void> create_dir_beneath(const std::filesystem::path& relative) override {
    return base_->create_dir_beneath(relative);
  }
  platform::OsResult<std::unique_ptr<platform::UnbufferedFile>> open_unbuffered_beneath(
      const std::filesystem::path& relative) override {
    return base_->open_unbuffered_beneath(relative);
  }
  platform::OsResult<platform::OpenedSource> open_source_beneath(const std::filesystem::path& relative,
                                                                 platform::LinkMode last) override {
    return base_->open_source_beneath(relative, last);
  }
  platform::BirthMarks birth_marks() const override { return base_->birth_marks(); }
  platform::BirthMarks birth_marks_like(const platform::BirthMarks& model) const override {
    return base_->birth_marks_like(model);
  }

 private:
  std::unique_ptr<platform::Folder> base_;
};

class ForwardingFileSystem : public platform::FileSystem {
 public:
  explicit ForwardingFileSystem(platform::FileSystem& base) : base_(base) {}

  platform::OsResult<std::unique_ptr<platform::ReadableFile>> open_read(const std::filesystem::path& p) override {
    return base_.open_read(p);
  }
  platform::OsResult<std::unique_ptr<platform::ReadableFile>> open_read_no_follow(
      const std::filesystem::path& p) override {
    return base_.open_read_no_follow(p);
  }
  platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write(const std::filesystem::path& p,
                                                                         platform::CreateMode mode) override {
    return base_.open_write(p, mode);
  }
  platform::OsResult<platform::FileInfo> stat(const std::filesystem::path& p, platform::LinkMode links) override {
    return base_.stat(p, links);
  }
  platform::OsResult<std::vector<platform::DirEntry>> list_dir(const std::filesystem::path& p) override {
    return base_.list_dir(p);
  }
  platform::OsResult<void> set_times(const std::filesystem::path& p, const platform::FileTimes& times) override {
    return base_.set_times(p, times);
  }
  platform::OsResult<void> remove_file(const std::filesystem::path& p) override { return base_.remove_file(p); }
  platform::OsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                  platform::RenameMode mode) override {
    return base_.rename(from, to, mode);
  }
  platform::OsResult<std::uint64_t> free_space(const std::filesystem::path& p) override {
    return base_.free_space(p);
  }
  platform::OsResult<void> create_dir(const std::filesystem::path& p) override { return base_.create_dir(p); }
  platform::OsResult<void> remove_dir(const std::filesystem::path& p) override { return base_.remove_dir(p); }
  platform::OsResult<void> remove_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                          platform::RemoveScope scope) override {
    return base_.remove_beneath(root, relative, scope);
  }
  platform::OsResult<std::unique_ptr<platform::Folder>> open_folder(const std::filesystem::path& p) override {
    return base_.open_folder(p);
  }
  platform::OsResult<std::unique_ptr<platform::ReadableFile>> open_source(const std::filesystem::path& p) override {
    return base_.open_source(p);
  }
  platform::OsResult<std::unique_ptr<platform::UnbufferedFile>> open_unbuffered(
      const std::filesystem::path& p) override {
    return base_.open_unbuffered(p);
  }
  platform::OsResult<platform::CopyEnded> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                                    const std::function<bool()>& stop,
                                                    platform::CopySync sync) override {
    return base_.copy_file(from, to, stop, sync);
  }
  platform::OsResult<void> sync_path(const std::filesystem::path& p) override { return base_.sync_path(p); }
  platform::OsResult<void> sync_volume(const std::filesystem::path& p) override { return base_.sync_volume(p); }
  platform::OsResult<std::unique_ptr<platform::Volume>> open_volume(const std::filesystem::path& p) override {
    return base_.open_volume(p);
  }

 protected:
  platform::FileSystem& base() { return base_; }

 private:
  platform::FileSystem& base_;
};

}  // namespace vesk::testing
