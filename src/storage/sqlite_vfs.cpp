#include "storage/sqlite_vfs.h"

#include <cstddef>
#include <new>
#include <string>

namespace storage {

namespace {

// The most a log holds back: the largest write the library makes itself (a page of the
// largest size), which is all a platform file is made to take in one call. A frame of a
// 4 KiB page is 4,120 bytes, so a write takes 15 of them. The buffer is made at the
// first write held back and kept while the log is open.
constexpr std::size_t kGatherLimit = std::size_t{1} << 16;

// The platform's file layer, which this one wraps.
sqlite3_vfs* base_vfs = nullptr;

// One open file: this layer's header, then the platform's file object in the same
// allocation (its size is the platform's szOsFile).
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  // For a log: the database file it belongs to, when that was opened through this layer
  // (it stays open while its log is).
  File* database;
  // For a database: whether its log gathers writes.
  bool gather;
  // For a log: the bytes not written yet, which belong at `pending_at`; null for every
  // other file.
  std::string* pending;
  sqlite3_int64 pending_at;
};

constexpr std::size_t kHeaderSize =
    (sizeof(File) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

bool gathers(const File* f) { return f->pending != nullptr && f->database != nullptr && f->database->gather; }

// Writes out what the log holds back. What failed to be written is dropped with its
// error: the library fails the commit it belonged to.
int flush(File* f) {
  if (f->pending == nullptr || f->pending->empty()) return SQLITE_OK;
  const int rc =
      f->real->pMethods->xWrite(f->real, f->pending->data(), static_cast<int>(f->pending->size()), f->pending_at);
  f->pending->clear();
  return rc;
}

int file_close(sqlite3_file* file) {
  File* f = as_file(file);
  const int flushed = flush(f);
  const int rc = f->real->pMethods->xClose(f->real);
  delete f->pending;
  f->pending = nullptr;
  return flushed != SQLITE_OK ? flushed : rc;
}

int file_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  File* f = as_file(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xRead(f->real, buf, amount, offset);
}

int file_write(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  File* f = as_file(file);
  if (!gathers(f) || amount < 0) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xWrite(f->real, buf, amount, offset);
  }
  std::string& pending = *f->pending;
  const auto size = static_cast<std::size_t>(amount);
  if (!pending.empty() &&
      (offset != f->pending_at + static_cast<sqlite3_int64>(pending.size()) || pending.size() + size > kGatherLimit)) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  if (size > kGatherLimit) return f->real->pMethods->xWrite(f->real, buf, amount, offset);
  if (pending.capacity() < kGatherLimit) {
    try {
      pending.reserve(kGatherLimit);
    } catch (const std::bad_alloc&) {
      return f->real->pMethods->xWrite(f->real, buf, amount, offset);
    }
  }
  if (pending.empty()) f->pending_at = offset;
  pending.append(static_cast<const char*>(buf), size);
  return SQLITE_OK;
}

int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = as_file(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xTruncate(f->real, size);
}

int file_sync(sqlite3_file* file, int flags) {
  File* f = as_file(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  File* f = as_file(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

int file_lock(sqlite3_file* file, int level) {
  return as_file(file)->real->pMethods->xLock(as_file(file)->real, level);
}

int file_unlock(sqlite3_file* file, int level) {
  return as_file(file)->real->pMethods->xUnlock(as_file(file)->real, level);
}

int file_check_reserved_lock(sqlite3_file* file, int* out) {
  return as_file(file)->real->pMethods->xCheckReservedLock(as_file(file)->real, out);
}

int file_control(sqlite3_file* file, int op, void* arg) {
  File* f = as_file(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int file_sector_size(sqlite3_file* file) { return as_file(file)->real->pMethods->xSectorSize(as_file(file)->real); }

int file_device_characteristics(sqlite3_file* file) {
  return as_file(file)->real->pMethods->xDeviceCharacteristics(as_file(file)->real);
}

int file_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* real = as_file(file)->real;
  return real->pMethods->xShmMap(real, region, size, extend, out);
}

int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = as_file(file)->real;
  return real->pMethods->xShmLock(real, offset, n, flags);
}

void file_shm_barrier(sqlite3_file* file) {
  sqlite3_file* real = as_file(file)->real;
  real->pMethods->xShmBarrier(real);
}

int file_shm_unmap(sqlite3_file* file, int delete_flag) {
  sqlite3_file* real = as_file(file)->real;
  return real->pMethods->xShmUnmap(real, delete_flag);
}

int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  sqlite3_file* real = as_file(file)->real;
  return real->pMethods->xFetch(real, offset, amount, out);
}

int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* real = as_file(file)->real;
  return real->pMethods->xUnfetch(real, offset, page);
}

// The methods of every file opened here; the platform's file has them all (version 3),
// which open checks.
const sqlite3_io_methods kMethods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved_lock,
    file_control,
    file_sector_size,
    file_device_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* f = as_file(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHeaderSize);
  f->real->pMethods = nullptr;
  f->database = nullptr;
  f->gather = false;
  f->pending = nullptr;
  f->pending_at = 0;
  int rc = base_vfs->xOpen(base_vfs, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    return rc;
  }
  if (f->real->pMethods->iVersion < 3) {
    // A file without the shared-memory and mapping methods would be handed calls it
    // cannot take; none of the platform's files is one.
    f->real->pMethods->xClose(f->real);
    return SQLITE_CANTOPEN;
  }
  if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
    sqlite3_file* db = sqlite3_database_file_object(name);
    if (db != nullptr && db->pMethods == &kMethods) f->database = as_file(db);
    f->pending = new (std::nothrow) std::string();
  }
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) { return base_vfs->xDelete(base_vfs, name, sync_dir); }

int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base_vfs->xAccess(base_vfs, name, flags, out);
}

int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base_vfs->xFullPathname(base_vfs, name, size, out);
}

void* vfs_dl_open(sqlite3_vfs*, const char* name) { return base_vfs->xDlOpen(base_vfs, name); }

void vfs_dl_error(sqlite3_vfs*, int size, char* out) { base_vfs->xDlError(base_vfs, size, out); }

void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return base_vfs->xDlSym(base_vfs, handle, symbol);
}

void vfs_dl_close(sqlite3_vfs*, void* handle) { base_vfs->xDlClose(base_vfs, handle); }

int vfs_randomness(sqlite3_vfs*, int size, char* out) { return base_vfs->xRandomness(base_vfs, size, out); }

int vfs_sleep(sqlite3_vfs*, int microseconds) { return base_vfs->xSleep(base_vfs, microseconds); }

int vfs_current_time(sqlite3_vfs*, double* out) { return base_vfs->xCurrentTime(base_vfs, out); }

int vfs_get_last_error(sqlite3_vfs*, int size, char* out) {
  return base_vfs->xGetLastError != nullptr ? base_vfs->xGetLastError(base_vfs, size, out) : 0;
}

int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return base_vfs->xCurrentTimeInt64(base_vfs, out); }

int vfs_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return base_vfs->xSetSystemCall(base_vfs, name, call);
}

sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs*, const char* name) {
  return base_vfs->xGetSystemCall(base_vfs, name);
}

const char* vfs_next_system_call(sqlite3_vfs*, const char* name) { return base_vfs->xNextSystemCall(base_vfs, name); }

const char* register_vfs() {
  base_vfs = sqlite3_vfs_find(nullptr);
  // The wrapper forwards every method of version 3; an older platform layer is used as
  // it is.
  if (base_vfs == nullptr || base_vfs->iVersion < 3) return nullptr;
  static sqlite3_vfs vfs = {
      3,
      static_cast<int>(kHeaderSize) + base_vfs->szOsFile,
      base_vfs->mxPathname,
      nullptr,
      "ombrix-gathering",
      nullptr,
      vfs_open,
      vfs_delete,
      vfs_access,
      vfs_full_pathname,
      vfs_dl_open,
      vfs_dl_error,
      vfs_dl_sym,
      vfs_dl_close,
      vfs_randomness,
      vfs_sleep,
      vfs_current_time,
      vfs_get_last_error,
      vfs_current_time_int64,
      vfs_set_system_call,
      vfs_get_system_call,
      vfs_next_system_call,
  };
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return vfs.zName;
}

}  // namespace

const char* gathering_vfs_name() {
  static const char* const name = register_vfs();
  return name;
}

int gather_log_writes(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods != &kMethods) {
    return SQLITE_NOTFOUND;
  }
  as_file(file)->gather = true;
  return SQLITE_OK;
}

}  // namespace storage
