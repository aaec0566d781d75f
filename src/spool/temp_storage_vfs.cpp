/*
 * Wraps SQLite's default VFS so that temporary files are charged for their growth. open_file picks
 * the path: other files go straight to the underlying VFS, while temporary ones get a method table
 * whose calls check the budget or forward to the real file. Writes take from the budget, and
 * truncating and closing give back. Each file keeps a plain pointer to the budget that was current
 * when it was opened, so that budget has to outlive it.
 */
#include "spool/temp_storage_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace spool {
namespace {

thread_local TempStorageBudget* current_budget = nullptr;

constexpr int temporary_kinds = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL |
                                SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;

/// A temporary file: the budget it counts against and its size so far,
/// followed in memory by the underlying VFS's own file object.
struct BudgetedFile {
  sqlite3_file base;
  TempStorageBudget* budget;
  sqlite3_int64 size;

  // The real object starts right behind this struct, in the room that register_vfs adds to
  // szOsFile.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

BudgetedFile* budgeted(sqlite3_file* file) { return reinterpret_cast<BudgetedFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return budgeted(file)->real(); }

sqlite3_vfs* underlying = nullptr;
sqlite3_vfs vfs{};

int close_file(sqlite3_file* file) {
  BudgetedFile* f = budgeted(file);
  if (f->budget != nullptr) f->budget->give_back(static_cast<std::uint64_t>(f->size));
  return f->real()->pMethods->xClose(f->real());
}

int read_file(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
}

int write_file(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  BudgetedFile* f = budgeted(file);
  const sqlite3_int64 end = offset + amount;
  // Only bytes past the known end are charged: with size 4096, writing 4096 bytes at offset 2048
  // ends at 6144 and takes 2048. A rewrite within the file takes nothing.
  const sqlite3_int64 growth = std::max<sqlite3_int64>(0, end - f->size);
  // Taken before the write, so a refusal leaves the file and its recorded size as they were.
  if (f->budget != nullptr && growth > 0 && !f->budget->take(static_cast<std::uint64_t>(growth))) {
    return SQLITE_FULL;
  }
  const int rc = f->real()->pMethods->xWrite(f->real(), buffer, amount, offset);
  if (rc != SQLITE_OK) {
    // The recorded size hasn't moved, so this charge must be undone here; close_file would not
    // return it.
    if (f->budget != nullptr) f->budget->give_back(static_cast<std::uint64_t>(growth));
    return rc;
  }
  f->size = std::max(f->size, end);
  return rc;
}

int truncate_file(sqlite3_file* file, sqlite3_int64 size) {
  BudgetedFile* f = budgeted(file);
  const int rc = f->real()->pMethods->xTruncate(f->real(), size);
  if (rc == SQLITE_OK && size < f->size) {
    if (f->budget != nullptr) f->budget->give_back(static_cast<std::uint64_t>(f->size - size));
    f->size = size;
  }
  return rc;
}

int sync_file(sqlite3_file* file, int flags) {
  return real(file)->pMethods->xSync(real(file), flags);
}
int file_size(sqlite3_file* file, sqlite3_int64* size) {
  return real(file)->pMethods->xFileSize(real(file), size);
}
int lock_file(sqlite3_file* file, int level) {
  return real(file)->pMethods->xLock(real(file), level);
}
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
// A null pointer with SQLITE_OK tells SQLite that no mapping is available, and it falls back to
// xRead.
int fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

// Filled by position, so the order must match sqlite3_io_methods. Version 3 is what makes SQLite
// look at the shm and fetch entries.
const sqlite3_io_methods budgeted_methods = {
    3,           close_file,    read_file,    write_file,   truncate_file,
    sync_file,   file_size,     lock_file,    unlock_file,  check_reserved,
    file_control, sector_size,  device_characteristics, shm_map, shm_lock,
    shm_barrier, shm_unmap,     fetch,        unfetch,
};

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & temporary_kinds) == 0) {
    // Not temporary: the underlying VFS's object fits in ours.
    return underlying->xOpen(underlying, name, file, flags, out_flags);
  }
  BudgetedFile* f = budgeted(file);
  const int rc = underlying->xOpen(underlying, name, f->real(), flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite calls xClose only when pMethods is set: leave it unset, and
    // close what the underlying VFS may have half opened.
    if (f->real()->pMethods != nullptr) f->real()->pMethods->xClose(f->real());
    file->pMethods = nullptr;
    return rc;
  }
  // Bound once, at open: later writes count here whichever budget is current by then. Null,
  // outside any budget, means no limit.
  f->budget = current_budget;
  f->size = 0;
  file->pMethods = &budgeted_methods;
  return rc;
}

void register_vfs() {
  underlying = sqlite3_vfs_find(nullptr);
  // The copy keeps the default VFS's other methods, so deleting, path resolution and the like
  // behave as usual.
  vfs = *underlying;
  vfs.pNext = nullptr;
  vfs.zName = "kivsuite-budgeted";
  vfs.szOsFile = static_cast<int>(sizeof(BudgetedFile)) + underlying->szOsFile;
  vfs.xOpen = open_file;
  sqlite3_vfs_register(&vfs, 0);
}

}  // namespace

const char* budgeted_vfs_name() {
  // Both globals are filled before any caller gets the name, even when threads race to be first.
  static std::once_flag once;
  std::call_once(once, register_vfs);
  return vfs.zName;
}

TempStorageBudget::TempStorageBudget(std::uint64_t limit) noexcept
    : limit_(limit), previous_(current_budget) {
  current_budget = this;
}

TempStorageBudget::~TempStorageBudget() { current_budget = previous_; }

bool TempStorageBudget::take(std::uint64_t bytes) noexcept {
  // Subtracting can't wrap, since used_ stays at or below limit_, whereas adding could overflow.
  // With a limit of 100 and 70 used, 30 fits and 31 is refused.
  if (bytes > limit_ - used_) {
    exceeded_ = true;
    return false;
  }
  used_ += bytes;
  return true;
}

void TempStorageBudget::give_back(std::uint64_t bytes) noexcept {
  used_ -= std::min(bytes, used_);
}

}  // namespace spool
