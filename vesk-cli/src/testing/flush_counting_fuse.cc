// flush_counting_fuse: a FUSE file system for the tests that shows a backing
// folder at a mount point, passing every request through, and keeps what a
// power cut would lose: each file made, written, truncated or allocated
// since its last FSYNC (with or without datasync), or given new times since
// its last FSYNC without datasync (fdatasync need not write a change of
// times alone), and each folder made, or that gained or lost a name, since
// its last FSYNCDIR. It also counts
// the FSYNC, FSYNCDIR and SYNCFS requests the kernel sent. Paths the file
// system saw nothing happen to are left out: they lose nothing.
//
//   flush_counting_fuse BACKING MOUNTPOINT RECORD [READY_FD]
//
// Runs in the foreground until unmounted (fusermount3 -u), signalled or
// orphaned, then writes RECORD:
//   fsync N / fsyncdir N / syncfs N
//   file|folder synced|unsynced PATH     (PATH inside the mount, "/" its root)
// READY_FD, when given, gets "ready\n" once the mount is live and is then
// closed; a program that cannot mount exits with status 1 and says why on
// standard error. One thread handles every request, so nothing here locks.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

// The kernel's request numbers (its FUSE protocol, stable since they were
// added); libfuse has no hook for SYNCFS, so requests are counted as read.
constexpr std::uint32_t kOpFsync = 20;
constexpr std::uint32_t kOpFsyncdir = 30;
constexpr std::uint32_t kOpSyncfs = 50;

struct Node {
  bool folder = false;
  bool synced = false;
  // Given new times since the last FSYNC without datasync.
  bool times_unsynced = false;
};

std::string g_backing;
std::map<std::string, Node> g_nodes;
std::uint64_t g_fsyncs = 0;
std::uint64_t g_fsyncdirs = 0;
std::uint64_t g_syncfses = 0;

std::string real(const char* path) { return g_backing + path; }

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

void changed(const std::string& path, bool folder) {
  Node& node = g_nodes[path];
  node.folder = folder;
  node.synced = false;
}
void name_changed_in(const std::string& path) { changed(parent_of(path), true); }

void forget(const std::string& path) {
  for (auto it = g_nodes.begin(); it != g_nodes.end();) {
    it = it->first == path || under(it->first, path) ? g_nodes.erase(it) : std::next(it);
  }
}

int fail() { return -errno; }

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  const int r = fi != nullptr ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(real(path).c_str(), st);
  return r == 0 ? 0 : fail();
}

int fs_opendir(const char* path, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail();
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int fs_releasedir(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

// The whole folder in one go (offsets of 0): simple, and the folders of a
// test are small.
int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* dir = ::opendir(real(path).c_str());
  if (dir == nullptr) return fail();
  while (const dirent* e = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int fs_mkdir(const char* path, mode_t mode) {
  if (::mkdir(real(path).c_str(), mode) != 0) return fail();
  changed(path, true);
  name_changed_in(path);
  return 0;
}

int fs_rmdir(const char* path) {
  if (::rmdir(real(path).c_str()) != 0) return fail();
  forget(path);
  name_changed_in(path);
  return 0;
}

int fs_unlink(const char* path) {
  if (::unlink(real(path).c_str()) != 0) return fail();
  forget(path);
  name_changed_in(path);
  return 0;
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  if (::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags) != 0) return fail();
  // A node the file system saw nothing happen to arrives clean: its data is
  // wherever the backing folder had put it.
  struct stat st {};
  const bool folder = ::lstat(real(to).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  std::map<std::string, Node> moved;
  std::map<std::string, Node> swapped;
  for (auto it = g_nodes.begin(); it != g_nodes.end();) {
    if (it->first == from || under(it->first, from)) {
      moved[to + it->first.substr(std::strlen(from))] = it->second;
    } else if ((flags & RENAME_EXCHANGE) != 0 && (it->first == to || under(it->first, to))) {
      swapped[from + it->first.substr(std::strlen(to))] = it->second;
    } else if (it->first == to || under(it->first, to)) {
      // Replaced by the rename.
    } else {
      ++it;
      continue;
    }
    it = g_nodes.erase(it);
  }
  if (!moved.contains(to)) moved[to] = Node{folder, true};
  g_nodes.merge(moved);
  g_nodes.merge(swapped);
  name_changed_in(from);
  name_changed_in(to);
  return 0;
}

// The kernel handles an O_DIRECT open of a FUSE file itself and sends plain
// reads and writes; the backing folder may refuse O_DIRECT, and the
// daemon's own buffers are not aligned for it.
int open_flags(int flags) { return (flags & ~O_DIRECT) | O_CLOEXEC; }

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  struct stat st {};
  const bool existed = ::lstat(real(path).c_str(), &st) == 0;
  const int fd = ::open(real(path).c_str(), open_flags(fi->flags) | O_CREAT, mode);
  if (fd < 0) return fail();
  fi->fh = static_cast<std::uint64_t>(fd);
  if (!existed || (fi->flags & O_TRUNC) != 0) changed(path, false);
  if (!existed) name_changed_in(path);
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), open_flags(fi->flags));
  if (fd < 0) return fail();
  fi->fh = static_cast<std::uint64_t>(fd);
  if ((fi->flags & O_TRUNC) != 0) changed(path, false);
  return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}

int fs_write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
  if (n < 0) return fail();
  changed(path, false);
  return static_cast<int>(n);
}

int fs_flush(const char*, fuse_file_info*) { return 0; }

int fs_release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int fs_fsync(const char* path, int datasync, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  if ((datasync != 0 ? ::fdatasync(fd) : ::fsync(fd)) != 0) return fail();
  Node& node = g_nodes[path];
  node.folder = false;
  if (datasync == 0) node.times_unsynced = false;
  node.synced = !node.times_unsynced;
  return 0;
}

int fs_fsyncdir(const char* path, int, fuse_file_info* fi) {
  if (::fsync(static_cast<int>(fi->fh)) != 0) return fail();
  g_nodes[path] = Node{true, true};
  return 0;
}

bool is_file(const char* path) {
  struct stat st {};
  return ::lstat(real(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  const int r = fi != nullptr ? ::ftruncate(static_cast<int>(fi->fh), size) : ::truncate(real(path).c_str(), size);
  if (r != 0) return fail();
  changed(path, false);
  return 0;
}

// A folder's times are not a name change; a file's are part of what a copy
// claims to have kept.
int fs_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  const int r = fi != nullptr ? ::futimens(static_cast<int>(fi->fh), tv)
                              : ::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return fail();
  if (is_file(path)) {
    changed(path, false);
    g_nodes[path].times_unsynced = true;
  }
  return 0;
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  const int r = fi != nullptr ? ::fchmod(static_cast<int>(fi->fh), mode) : ::chmod(real(path).c_str(), mode);
  return r == 0 ? 0 : fail();
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  const int r = fi != nullptr ? ::fchown(static_cast<int>(fi->fh), uid, gid) : ::lchown(real(path).c_str(), uid, gid);
  return r == 0 ? 0 : fail();
}

int fs_statfs(const char*, struct statvfs* st) { return ::statvfs(g_backing.c_str(), st) == 0 ? 0 : fail(); }

int fs_fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  if (::fallocate(static_cast<int>(fi->fh), mode, offset, length) != 0) return fail();
  changed(path, false);
  return 0;
}

void* fs_init(fuse_conn_info* conn, fuse_config*) {
  // Spliced requests would not pass through the loop's buffer, where they
  // are counted.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_SPLICE_READ);
  return nullptr;
}

fuse_operations operations() {
  fuse_operations ops{};
  ops.getattr = fs_getattr;
  ops.mkdir = fs_mkdir;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.rename = fs_rename;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.truncate = fs_truncate;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.statfs = fs_statfs;
  ops.flush = fs_flush;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.opendir = fs_opendir;
  ops.readdir = fs_readdir;
  ops.releasedir = fs_releasedir;
  ops.fsyncdir = fs_fsyncdir;
  ops.init = fs_init;
  ops.create = fs_create;
  ops.utimens = fs_utimens;
  ops.fallocate = fs_fallocate;
  return ops;
}

void count(const fuse_buf& buf) {
  // Every request starts with the kernel's header: its length, then its
  // request number.
  std::uint32_t op = 0;
  if ((buf.flags & FUSE_BUF_IS_FD) != 0 || buf.mem == nullptr || buf.size < 8) return;
  std::memcpy(&op, static_cast<const char*>(buf.mem) + 4, sizeof op);
  if (op == kOpFsync) ++g_fsyncs;
  if (op == kOpFsyncdir) ++g_fsyncdirs;
  if (op == kOpSyncfs) ++g_syncfses;
}

// fuse_session_loop, with each request counted on its way through.
void serve(fuse_session* se) {
  fuse_buf buf{};
  while (fuse_session_exited(se) == 0) {
    const int r = fuse_session_receive_buf(se, &buf);
    if (r == -EINTR) continue;
    if (r <= 0) break;
    count(buf);
    fuse_session_process_buf(se, &buf);
  }
  ::free(buf.mem);
}

bool write_record(const char* file) {
  std::ofstream out(file, std::ios::trunc);
  out << "fsync " << g_fsyncs << "\nfsyncdir " << g_fsyncdirs << "\nsyncfs " << g_syncfses << "\n";
  for (const auto& [path, node] : g_nodes) {
    out << (node.folder ? "folder " : "file ") << (node.synced ? "synced " : "unsynced ") << path << "\n";
  }
  out.close();
  return !out.fail();
}

}  // namespace

// libfuse 3.17 (Debian 13) leaves a few of its own request buffers unfreed
// when a mount ends with requests still queued: the library's, not this file
// system's, and under LeakSanitizer they would fail the test that unmounts.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    ::fprintf(stderr, "usage: %s BACKING MOUNTPOINT RECORD [READY_FD]\n", argv[0]);
    return 2;
  }
  char* backing = ::realpath(argv[1], nullptr);
  if (backing == nullptr) {
    ::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  g_backing = backing;
  ::free(backing);
  if (g_backing == "/") g_backing.clear();
  const int ready_fd = argc == 5 ? std::atoi(argv[4]) : -1;

  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  fuse_opt_add_arg(&args, argv[0]);
  fuse_opt_add_arg(&args, "-ofsname=flush_counting");
  const fuse_operations ops = operations();
  fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (fs == nullptr) {
    ::fprintf(stderr, "flush_counting_fuse: the FUSE file system could not be made\n");
    return 1;
  }
  if (fuse_mount(fs, argv[2]) != 0) {
    ::fprintf(stderr, "flush_counting_fuse: %s could not be mounted\n", argv[2]);
    fuse_destroy(fs);
    return 1;
  }
  fuse_session* se = fuse_get_session(fs);
  fuse_set_signal_handlers(se);
  // A test that dies unmounts its file system too, instead of leaving a
  // mount behind.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (ready_fd >= 0) {
    const char ready[] = "ready\n";
    (void)!::write(ready_fd, ready, sizeof ready - 1);
    ::close(ready_fd);
  }
  serve(se);
  fuse_remove_signal_handlers(se);
  fuse_unmount(fs);
  const bool written = write_record(argv[3]);
  fuse_destroy(fs);
  if (!written) {
    ::fprintf(stderr, "flush_counting_fuse: %s could not be written\n", argv[3]);
    return 1;
  }
  return 0;
}
