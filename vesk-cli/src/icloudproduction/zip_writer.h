// ZipWriter: writes a ZIP archive (PKWARE APPNOTE) of folder entries and
// stored (uncompressed) file entries, all with one modification time, into
// a writable file, through an 8 KiB buffer. Entries and archives past the
// 4 GiB and 65,535-entry limits of the base format get ZIP64 records; only
// where they are needed. Each file entry's CRC-32 and size are written into
// its local header once its data is complete (the file must allow
// write_at). One ZipWriter is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "icloudproduction/zip_format.h"
#include "platform/file_system.h"

namespace vesk::icloudproduction::zip {

class ZipWriter {
 public:
  // `out` is empty and stays open until finish() returns.
  ZipWriter(platform::WritableFile& out, DosDateTime modified) : out_(out), modified_(modified) {}

  // Adds the folder entry `name` (ending in "/"). Errors: the system's text
  // of a failed write.
  Result<void, std::string> add_folder(std::string_view name);

  // Starts the stored file entry `name`, whose data the following write()
  // calls give. `expected_size` is the size the data should have (the
  // file's size when it was opened); at 4 GiB and above the local header
  // gets ZIP64 fields. Errors: the system's text of a failed write;
  // "data of over 4 GiB for an entry expected to be smaller" when the
  // previous entry outgrew its local header.
  Result<void, std::string> start_file(std::string_view name, std::uint64_t expected_size);

  // Appends `data` to the current file entry. Errors: the system's text.
  Result<void, std::string> write(std::span<const std::byte> data);

  // Completes the last entry and writes the central directory and end
  // records, then flushes the buffer. Errors as for the calls above.
  Result<void, std::string> finish();

 private:
  struct Entry {
    std::string name;
    bool folder = false;
    bool zip64_local = false;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };

  Result<void, std::string> start_entry(std::string_view name, bool folder, bool zip64_local);
  Result<void, std::string> complete_current();
  Result<void, std::string> append(std::string_view bytes);
  Result<void, std::string> flush();

  platform::WritableFile& out_;
  DosDateTime modified_;
  std::vector<Entry> entries_;
  bool open_file_ = false;
  std::string buffer_;
  std::uint64_t written_ = 0;  // bytes handed to the file, buffer included
};

}  // namespace vesk::icloudproduction::zip
