#include "spool/confined_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "os/beneath.h"
#include "os/unique_fd.h"

// Two layers, because SQLite's own unix VFS opens some files by name where
// no VFS above it sees them (the WAL index "-shm", the directory it syncs,
// the names of temporary files):
// - a VFS of ours, on top of the unix one, refuses every name but the
//   spool's four and counts what temporary files hold;
// - beneath it, the unix VFS's system calls that take a name (open, unlink,
//   access, stat, ...) are replaced by ones that map those names onto the
//   two directories held open, so nothing is looked up from "/" at all.
// The names SQLite sees are made up ("/.kivsuite-spool/<name>"): a name
// that no replacement maps fails, it never reaches a real file.

namespace spool {
namespace {

constexpr std::string_view spool_token = "/.kivsuite-spool";
constexpr std::string_view temp_token = "/.kivsuite-temp";
constexpr std::string_view temp_prefix = "etilqs_";  // what SQLite names its temporary files

struct State {
  int spool_dir = -1;
  std::string spool_name;
  int temp_dir = -1;
  std::uint64_t temp_limit = 0;
  std::uint64_t temp_used = 0;
  bool temp_exceeded = false;
  std::optional<Refusal> refusal;
  sqlite3_vfs* unix_vfs = nullptr;
  sqlite3_vfs vfs{};
};
State state;

void refuse(std::string reason, std::string_view name) {
  if (!state.refusal) state.refusal = Refusal{std::move(reason), std::string(name)};
}

/// Where a made-up name lies: its directory and its name there.
struct Place {
  int dir;
  std::string leaf;  // empty: the directory itself
};

bool is_side_suffix(std::string_view suffix) {
  return suffix.empty() || suffix == "-journal" || suffix == "-wal" || suffix == "-shm";
}

/// The spool, a side file, a temporary file or one of the two directories;
/// nothing for any other name.
std::optional<Place> place_of(std::string_view path) {
  if (path == spool_token) return Place{state.spool_dir, {}};
  if (path == temp_token) return Place{state.temp_dir, {}};
  if (path.size() > spool_token.size() + 1 && path.starts_with(spool_token) &&
      path[spool_token.size()] == '/') {
    const std::string_view leaf = path.substr(spool_token.size() + 1);
    if (leaf.starts_with(state.spool_name) && is_side_suffix(leaf.substr(state.spool_name.size()))) {
      return Place{state.spool_dir, std::string(leaf)};
    }
    return std::nullopt;
  }
  if (path.size() > temp_token.size() + 1 && path.starts_with(temp_token) &&
      path[temp_token.size()] == '/') {
    const std::string_view leaf = path.substr(temp_token.size() + 1);
    if (leaf.starts_with(temp_prefix) && leaf.find('/') == std::string_view::npos) {
      return Place{state.temp_dir, std::string(leaf)};
    }
  }
  return std::nullopt;
}

/// The name shown for a made-up one: the spool's own names without the
/// made-up directory.
std::string shown_name(std::string_view path) {
  if (path.starts_with(spool_token) && path.size() > spool_token.size() + 1 &&
      path[spool_token.size()] == '/') {
    return std::string(path.substr(spool_token.size() + 1));
  }
  return std::string(path);
}

}  // namespace

std::optional<std::string> why_not_writable(int dir, int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string("it could not be looked at");
  if (S_ISLNK(st.st_mode)) return std::string("a symbolic link");
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  if (st.st_nlink != 1) return std::to_string(st.st_nlink) + " names";
  if (!os::same_mount(dir, fd)) return std::string("a mount point");
  // One name is not enough: a process left behind may have taken ours away
  // since the open, so that the one left is a name outside. Asked of the
  // name, in one call, the count and the file belong to one moment.
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
      named.st_ino != st.st_ino) {
    return std::string("replaced while it was opened");
  }
  if (named.st_nlink != 1) return std::to_string(named.st_nlink) + " names";
  return std::nullopt;
}

namespace {

/// open(2) of `leaf` beside `dir`: never through a link, never a device or
/// a FIFO (looked at through an O_PATH descriptor first, then opened as
/// that very file), checked again once open.
int open_beside(const Place& place, int flags, mode_t mode, std::string_view shown) {
  const char* leaf = place.leaf.c_str();
  for (int attempt = 0; attempt < 2; ++attempt) {
    os::UniqueFd found(::openat(place.dir, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    os::UniqueFd fd;
    if (!found) {
      if (errno != ENOENT || (flags & O_CREAT) == 0) return -1;
      fd = os::UniqueFd(::openat(place.dir, leaf, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
      if (!fd && errno == EEXIST) continue;  // made meanwhile: look at it
      if (!fd) return -1;
    } else {
      if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        errno = EEXIST;
        return -1;
      }
      if (const auto why = why_not_writable(place.dir, found.get(), place.leaf)) {
        refuse(*why, shown);
        errno = EACCES;
        return -1;
      }
      // Through /proc/self/fd: that very file, so O_NOFOLLOW must go.
      fd = os::reopen(found.get(), (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_NOCTTY);
      if (!fd) return -1;
    }
    if (const auto why = why_not_writable(place.dir, fd.get(), place.leaf)) {
      refuse(*why, shown);
      errno = EACCES;
      return -1;
    }
    return fd.release();
  }
  errno = EEXIST;
  return -1;
}

// The replacements of the unix VFS's system calls.

int confined_open(const char* path, int flags, int mode) {
  const std::optional<Place> place = place_of(path);
  if (!place) {
    refuse("not the spool or one of its side files", shown_name(path));
    errno = EACCES;
    return -1;
  }
  if (place->leaf.empty()) {
    // The directory, opened to sync it after a journal is deleted.
    return ::openat(place->dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  return open_beside(*place, flags, static_cast<mode_t>(mode), shown_name(path));
}

int confined_unlink(const char* path) {
  const std::optional<Place> place = place_of(path);
  // SQLite deletes side files and its temporary files, never the spool.
  if (!place || place->leaf.empty() || place->leaf == state.spool_name) {
    refuse("not a file SQLite may delete", shown_name(path));
    errno = EACCES;
    return -1;
  }
  return ::unlinkat(place->dir, place->leaf.c_str(), 0);
}

int stat_place(const char* path, struct stat* st) {
  const std::optional<Place> place = place_of(path);
  if (!place) {
    refuse("not the spool or one of its side files", shown_name(path));
    errno = ENOENT;
    return -1;
  }
  if (place->leaf.empty()) return ::fstat(place->dir, st);
  return ::fstatat(place->dir, place->leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int confined_stat(const char* path, struct stat* st) { return stat_place(path, st); }
int confined_lstat(const char* path, struct stat* st) { return stat_place(path, st); }

int confined_access(const char* path, int mode) {
  const std::optional<Place> place = place_of(path);
  if (!place) {
    refuse("not the spool or one of its side files", shown_name(path));
    errno = ENOENT;
    return -1;
  }
  return ::faccessat(place->dir, place->leaf.empty() ? "." : place->leaf.c_str(), mode,
                     place->leaf.empty() ? 0 : AT_SYMLINK_NOFOLLOW);
}

int refuse_mkdir(const char* path, mode_t) {
  refuse("not a directory SQLite may make", shown_name(path));
  errno = EACCES;
  return -1;
}

int refuse_rmdir(const char* path) {
  refuse("not a directory SQLite may remove", shown_name(path));
  errno = EACCES;
  return -1;
}

ssize_t refuse_readlink(const char*, char*, size_t) {
  errno = EINVAL;  // "not a link": there are none among the spool's files
  return -1;
}

// The VFS above: names and the temporary files' budget.

/// A temporary file: its size so far, followed in memory by the unix VFS's
/// own file object.
struct BudgetedFile {
  sqlite3_file base;
  sqlite3_int64 size;

  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

BudgetedFile* budgeted(sqlite3_file* file) { return reinterpret_cast<BudgetedFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return budgeted(file)->real(); }

void give_back(std::uint64_t bytes) { state.temp_used -= std::min(bytes, state.temp_used); }

int close_file(sqlite3_file* file) {
  BudgetedFile* f = budgeted(file);
  give_back(static_cast<std::uint64_t>(f->size));
  return f->real()->pMethods->xClose(f->real());
}

int read_file(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
}

int write_file(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  BudgetedFile* f = budgeted(file);
  const sqlite3_int64 end = offset + amount;
  const auto growth = static_cast<std::uint64_t>(std::max<sqlite3_int64>(0, end - f->size));
  if (growth > state.temp_limit - state.temp_used) {
    state.temp_exceeded = true;
    return SQLITE_FULL;
  }
  state.temp_used += growth;
  const int rc = f->real()->pMethods->xWrite(f->real(), buffer, amount, offset);
  if (rc != SQLITE_OK) {
    give_back(growth);
    return rc;
  }
  f->size = std::max(f->size, end);
  return rc;
}

int truncate_file(sqlite3_file* file, sqlite3_int64 size) {
  BudgetedFile* f = budgeted(file);
  const int rc = f->real()->pMethods->xTruncate(f->real(), size);
  if (rc == SQLITE_OK && size < f->size) {
    give_back(static_cast<std::uint64_t>(f->size - size));
    f->size = size;
  }
  return rc;
}

int sync_file(sqlite3_file* file, int flags) { return real(file)->pMethods->xSync(real(file), flags); }
int file_size(sqlite3_file* file, sqlite3_int64* size) {
  return real(file)->pMethods->xFileSize(real(file), size);
}
int lock_file(sqlite3_file* file, int level) { return real(file)->pMethods->xLock(real(file), level); }
int unlock_file(sqlite3_file* file, int level) {
  return real(file)->pMethods->xUnlock(real(file), level);
}
int check_reserved(sqlite3_file* file, int* out) {
  return real(file)->pMethods->xCheckReservedLock(real(file), out);
}
int file_control(sqlite3_file* file, int op, void* arg) {
  return real(file)->pMethods->xFileControl(real(file), op, arg);
}
int sector_size(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }
int device_characteristics(sqlite3_file* file) {
  return real(file)->pMethods->xDeviceCharacteristics(real(file));
}
// Temporary files are never memory-mapped or shared: these only answer that
// they aren't.
int shm_map(sqlite3_file*, int, int, int, void volatile** out) {
  *out = nullptr;
  return SQLITE_IOERR_SHMMAP;
}
int shm_lock(sqlite3_file*, int, int, int) { return SQLITE_IOERR_SHMLOCK; }
void shm_barrier(sqlite3_file*) {}
int shm_unmap(sqlite3_file*, int) { return SQLITE_OK; }
int fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods budgeted_methods = {
    3,           close_file,    read_file,    write_file,   truncate_file,
    sync_file,   file_size,     lock_file,    unlock_file,  check_reserved,
    file_control, sector_size,  device_characteristics, shm_map, shm_lock,
    shm_barrier, shm_unmap,     fetch,        unfetch,
};

constexpr int temporary_kinds = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL |
                                SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;

/// One of the spool's own four names, as SQLite makes them.
bool is_spool_name(const char* name) {
  const std::optional<Place> place = place_of(name);
  return place && place->dir == state.spool_dir && !place->leaf.empty();
}

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* unix_vfs = state.unix_vfs;
  file->pMethods = nullptr;
  if ((flags & SQLITE_OPEN_SUPER_JOURNAL) != 0) {
    // A hot journal can name any file as its super-journal, which a
    // rollback would open and then delete.
    refuse("a super-journal named by the journal", name != nullptr ? name : "");
    return SQLITE_CANTOPEN;
  }
  if ((flags & temporary_kinds) == 0 || name != nullptr) {
    if (name == nullptr || !is_spool_name(name)) {
      refuse("not the spool or one of its side files", name != nullptr ? shown_name(name) : "");
      return SQLITE_CANTOPEN;
    }
    // The unix VFS's object fits in ours.
    return unix_vfs->xOpen(unix_vfs, name, file, flags, out_flags);
  }
  BudgetedFile* f = budgeted(file);
  const int rc = unix_vfs->xOpen(unix_vfs, name, f->real(), flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite calls xClose only when pMethods is set: leave it unset, and
    // close what the unix VFS may have half opened.
    if (f->real()->pMethods != nullptr) f->real()->pMethods->xClose(f->real());
    file->pMethods = nullptr;
    return rc;
  }
  f->size = 0;
  file->pMethods = &budgeted_methods;
  return rc;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (!is_spool_name(name) || place_of(name)->leaf == state.spool_name) {
    refuse("not a file SQLite may delete", shown_name(name));
    return SQLITE_IOERR_DELETE;
  }
  return state.unix_vfs->xDelete(state.unix_vfs, name, sync_dir);
}

int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  if (!place_of(name)) {
    // A super-journal is asked about before it is opened. An error, not
    // "missing": a missing super-journal would make SQLite drop the hot
    // journal unplayed.
    refuse("not the spool or one of its side files", shown_name(name));
    *out = 0;
    return SQLITE_IOERR_ACCESS;
  }
  return state.unix_vfs->xAccess(state.unix_vfs, name, flags, out);
}

int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (!place_of(name)) {
    refuse("not the spool or one of its side files", shown_name(name));
    return SQLITE_CANTOPEN;
  }
  sqlite3_snprintf(size, out, "%s", name);
  return SQLITE_OK;
}

// Extensions are never loaded.
void* vfs_dl_open(sqlite3_vfs*, const char*) { return nullptr; }

void replace(sqlite3_vfs* unix_vfs, const char* name, sqlite3_syscall_ptr call) {
  unix_vfs->xSetSystemCall(unix_vfs, name, call);
}

}  // namespace

void prepare_confined_vfs() {
  if (state.unix_vfs != nullptr) return;
  sqlite3_initialize();
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  state.unix_vfs = unix_vfs;
  replace(unix_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(confined_open));
  replace(unix_vfs, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(confined_unlink));
  replace(unix_vfs, "stat", reinterpret_cast<sqlite3_syscall_ptr>(confined_stat));
  replace(unix_vfs, "lstat", reinterpret_cast<sqlite3_syscall_ptr>(confined_lstat));
  replace(unix_vfs, "access", reinterpret_cast<sqlite3_syscall_ptr>(confined_access));
  replace(unix_vfs, "mkdir", reinterpret_cast<sqlite3_syscall_ptr>(refuse_mkdir));
  replace(unix_vfs, "rmdir", reinterpret_cast<sqlite3_syscall_ptr>(refuse_rmdir));
  replace(unix_vfs, "readlink", reinterpret_cast<sqlite3_syscall_ptr>(refuse_readlink));
  // The temporary directory is asked for before every temporary file; set
  // before any connection exists, by the reader server or a reader before
  // its outbox starts a thread: the process has one thread then.
  sqlite3_temp_directory = sqlite3_mprintf("%.*s", static_cast<int>(temp_token.size()), temp_token.data());

  state.vfs = *unix_vfs;
  state.vfs.pNext = nullptr;
  state.vfs.zName = "kivsuite-confined";
  state.vfs.szOsFile = static_cast<int>(sizeof(BudgetedFile)) + unix_vfs->szOsFile;
  state.vfs.xOpen = vfs_open;
  state.vfs.xDelete = vfs_delete;
  state.vfs.xAccess = vfs_access;
  state.vfs.xFullPathname = vfs_full_pathname;
  state.vfs.xDlOpen = vfs_dl_open;
  sqlite3_vfs_register(&state.vfs, 0);
}

ConfinedVfs confine_sqlite(int spool_dir, const std::string& spool_name, int temp_dir,
                           std::uint64_t temp_limit) {
  prepare_confined_vfs();
  // What was refused before (SQLite asking for /dev/urandom while a reader
  // got ready, say) is not this read's.
  state.refusal.reset();
  state.temp_used = 0;
  state.temp_exceeded = false;
  state.spool_dir = spool_dir;
  state.spool_name = spool_name;
  state.temp_dir = temp_dir;
  state.temp_limit = temp_limit;
  return ConfinedVfs{state.vfs.zName, std::string(spool_token) + "/" + spool_name};
}

std::optional<Refusal> first_refusal() { return state.refusal; }

bool temp_storage_exceeded() { return state.temp_exceeded; }

}  // namespace spool
