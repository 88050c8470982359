/*
 * Wraps SQLite's default VFS so that a test can throw away what was never synced. x_open hands
 * SQLite a File whose methods forward to the real file behind it, while x_sync and x_delete record
 * in Impl::synced what would survive. cut() sets the off flag and restores the recorded paths from
 * that map; later writes, truncations, syncs and deletions report success and do nothing. The
 * mutex guards the flag and the map, which connections on different threads may share. Close the
 * connections before the PowerCutVfs goes, as their files point into its Impl.
 */
#include "power_cut_vfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace pm_test {

struct PowerCutVfs::Impl {
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  std::string name = "pm-power-cut";
  std::mutex mu;
  bool off = false;
  // Per path: the content the disk holds for sure (none: the file may not exist).
  std::map<std::string, std::optional<std::string>> synced;
};

namespace {

// SQLite allocates this as raw memory of szOsFile bytes and runs no constructor or destructor, so
// x_open sets each field and path is a plain pointer that x_close deletes.
struct File {
  sqlite3_file base;  // first: SQLite sees this
  PowerCutVfs::Impl* impl;
  std::string* path;  // null for files without a name
  // Points just past this struct, into the same allocation.
  sqlite3_file* real;
};

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// The whole current content through the real file.
std::optional<std::string> read_all(sqlite3_file* real) {
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return std::nullopt;
  std::string out(static_cast<size_t>(size), '\0');
  if (size > 0 && real->pMethods->xRead(real, out.data(), static_cast<int>(size), 0) != SQLITE_OK)
    return std::nullopt;
  return out;
}

bool is_off(File* f) {
  std::lock_guard<std::mutex> g(f->impl->mu);
  return f->impl->off;
}

int x_close(sqlite3_file* f) {
  File* p = as_file(f);
  int rc = p->real->pMethods ? p->real->pMethods->xClose(p->real) : SQLITE_OK;
  delete p->path;
  p->path = nullptr;
  return rc;
}
// Reads still work after the cut and then see the restored content.
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return as_file(f)->real->pMethods->xRead(as_file(f)->real, buf, n, off);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  // Claims success, so SQLite carries on and can close normally after the cut.
  if (is_off(as_file(f))) return SQLITE_OK;
  return as_file(f)->real->pMethods->xWrite(as_file(f)->real, buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (is_off(as_file(f))) return SQLITE_OK;
  return as_file(f)->real->pMethods->xTruncate(as_file(f)->real, size);
}
int x_sync(sqlite3_file* f, int flags) {
  File* p = as_file(f);
  if (is_off(p)) return SQLITE_OK;
  int rc = p->real->pMethods->xSync(p->real, flags);
  if (rc == SQLITE_OK && p->path != nullptr) {
    // Takes the content only after the real sync succeeded. For example, a file synced at 4096
    // bytes and then grown to 8192 goes back to 4096 at the cut.
    auto content = read_all(p->real);
    std::lock_guard<std::mutex> g(p->impl->mu);
    p->impl->synced[*p->path] = std::move(content);
  }
  return rc;
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return as_file(f)->real->pMethods->xFileSize(as_file(f)->real, size);
}
int x_lock(sqlite3_file* f, int l) { return as_file(f)->real->pMethods->xLock(as_file(f)->real, l); }
int x_unlock(sqlite3_file* f, int l) { return as_file(f)->real->pMethods->xUnlock(as_file(f)->real, l); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return as_file(f)->real->pMethods->xCheckReservedLock(as_file(f)->real, out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return as_file(f)->real->pMethods->xFileControl(as_file(f)->real, op, arg);
}
int x_sector_size(sqlite3_file* f) { return as_file(f)->real->pMethods->xSectorSize(as_file(f)->real); }
int x_device_characteristics(sqlite3_file* f) {
  return as_file(f)->real->pMethods->xDeviceCharacteristics(as_file(f)->real);
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return as_file(f)->real->pMethods->xShmMap(as_file(f)->real, region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return as_file(f)->real->pMethods->xShmLock(as_file(f)->real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { as_file(f)->real->pMethods->xShmBarrier(as_file(f)->real); }
int x_shm_unmap(sqlite3_file* f, int del) { return as_file(f)->real->pMethods->xShmUnmap(as_file(f)->real, del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** pp) {
  *pp = nullptr;  // no memory-mapped reads: every read goes through xRead
  (void)f;
  (void)off;
  (void)amt;
  return SQLITE_OK;
}
int x_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

// Version 3 tells SQLite that the shared-memory methods, which WAL needs, and the fetch pair are
// present.
const sqlite3_io_methods kMethods = {
    3,         x_close,         x_read,   x_write,   x_truncate,       x_sync,        x_file_size,
    x_lock,    x_unlock,        x_check_reserved,    x_file_control,   x_sector_size, x_device_characteristics,
    x_shm_map, x_shm_lock,      x_shm_barrier,       x_shm_unmap,      x_fetch,       x_unfetch,
};

PowerCutVfs::Impl* impl_of(sqlite3_vfs* v) { return static_cast<PowerCutVfs::Impl*>(v->pAppData); }

int x_open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* impl = impl_of(v);
  File* p = as_file(f);
  // SQLite calls xClose after a failed open if this is set, so it stays null until the real file
  // is open.
  p->base.pMethods = nullptr;
  p->impl = impl;
  p->path = nullptr;
  p->real = reinterpret_cast<sqlite3_file*>(p + 1);
  p->real->pMethods = nullptr;
  bool existed = false;
  if (name != nullptr) {
    // Asked before the real open, which may create the file and so hide that it is new.
    int exists = 0;
    if (impl->base->xAccess(impl->base, name, SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK) existed = exists != 0;
  }
  // Passes base rather than v, whose pAppData points to our Impl.
  int rc = impl->base->xOpen(impl->base, name, p->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    p->real->pMethods = nullptr;
    return rc;
  }
  p->base.pMethods = &kMethods;
  if (name != nullptr) {
    p->path = new std::string(name);
    std::lock_guard<std::mutex> g(impl->mu);
    // A path opened again keeps its entry; reading it afresh would count unsynced writes as being
    // on disk.
    if (impl->synced.find(*p->path) == impl->synced.end()) {
      // A file that was there before counts as on disk; a new one is not yet.
      impl->synced[*p->path] = existed ? read_all(p->real) : std::nullopt;
    }
  }
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs* v, const char* name, int sync_dir) {
  auto* impl = impl_of(v);
  {
    std::lock_guard<std::mutex> g(impl->mu);
    if (impl->off) return SQLITE_OK;
  }
  int rc = impl->base->xDelete(impl->base, name, sync_dir);
  if (rc == SQLITE_OK) {
    std::lock_guard<std::mutex> g(impl->mu);
    // A successful deletion counts as lasting at once, whatever sync_dir says, so cut() does not
    // bring the file back.
    impl->synced[name] = std::nullopt;
  }
  return rc;
}

}  // namespace

PowerCutVfs::PowerCutVfs() : impl_(std::make_unique<Impl>()) {
  impl_->base = sqlite3_vfs_find(nullptr);
  if (impl_->base == nullptr) throw std::runtime_error("no default SQLite VFS");
  // Starts as a copy, so operations not replaced below remain the default's.
  impl_->vfs = *impl_->base;
  impl_->vfs.pNext = nullptr;
  // Room for our File and, directly behind it, the default VFS's own file object.
  impl_->vfs.szOsFile = static_cast<int>(sizeof(File)) + impl_->base->szOsFile;
  impl_->vfs.zName = impl_->name.c_str();
  impl_->vfs.pAppData = impl_.get();
  impl_->vfs.xOpen = x_open;
  impl_->vfs.xDelete = x_delete;
  sqlite3_vfs_register(&impl_->vfs, 1);
}

PowerCutVfs::~PowerCutVfs() {
  sqlite3_vfs_unregister(&impl_->vfs);
  // Registering base again with the default flag makes it the default once more, rather than
  // leaving SQLite to pick one.
  sqlite3_vfs_register(impl_->base, 1);
}

void PowerCutVfs::cut() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->off = true;
  for (const auto& [path, content] : impl_->synced) {
    // Never synced, or deleted since: the file must not exist after the cut.
    if (!content) {
      ::unlink(path.c_str());
      continue;
    }
    // Truncates and rewrites the file in place, so connections still open keep looking at the same
    // file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    size_t done = 0;
    while (done < content->size()) {
      const ssize_t w = ::write(fd, content->data() + done, content->size() - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    ::close(fd);
  }
}

}  // namespace pm_test
