/*
 * Wraps SQLite's default VFS so that a switch can make files stop growing. Opening a file places
 * the default VFS's file object behind a small shim, and each file method unwraps the shim and
 * forwards the call. Only Write looks at the switch, which is one flag for all files opened
 * through this VFS. FullDiskVfsName has to run first, since it finds the base VFS that Open relies
 * on.
 */
#include "testsupport/sqlite_full_disk.hpp"

#include <sqlite3.h>

#include <atomic>

namespace quarn::testsupport {
namespace {

std::atomic<bool> g_full{false};
sqlite3_vfs* g_base = nullptr;

// The VFS's file: its own methods first, the default VFS's file right after it.
struct ShimFile {
  // Must stay first: SQLite passes a sqlite3_file pointer, and the casts treat the same address as
  // a ShimFile.
  sqlite3_file self;
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return Real(f)->pMethods->xRead(Real(f), buf, n, off);
}
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  sqlite3_file* real = Real(f);
  if (g_full.load()) {
    sqlite3_int64 size = 0;
    // The test is on the end of the write. In a file of 8192 bytes, 4096 bytes at offset 4096 end
    // at 8192 and pass, while the same write at 8192 would end at 12288 and is refused whole. A
    // size that can't be read counts as full.
    if (real->pMethods->xFileSize(real, &size) != SQLITE_OK || off + n > size) return SQLITE_FULL;
  }
  return real->pMethods->xWrite(real, buf, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int delete_flag) {
  return Real(f)->pMethods->xShmUnmap(Real(f), delete_flag);
}
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), off, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), off, p);
}

// The entries are positional and follow the order of sqlite3_io_methods. Version 3 tells SQLite
// that the shared-memory methods, which WAL needs, and Fetch and Unfetch are present.
const sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->self.pMethods = nullptr;
  // The base gets its own VFS pointer, not the registered copy, whose pAppData is cleared.
  const int rc = g_base->xOpen(g_base, name, shim->real, flags, out_flags);
  // A method table on the real file means SQLite will close it, even after a failed open.
  if (shim->real->pMethods != nullptr) shim->self.pMethods = &kMethods;
  return rc;
}

}  // namespace

const char* FullDiskVfsName() {
  // The static initializer runs once even when threads race for the first call. The VFS is static
  // as well, because SQLite keeps the pointer after registration.
  static const char* name = [] {
    static sqlite3_vfs vfs;
    g_base = sqlite3_vfs_find(nullptr);
    vfs = *g_base;
    vfs.pNext = nullptr;
    vfs.zName = "quarn-test-full-disk";
    // SQLite allocates this many bytes per file, so it must cover the shim and the base's file
    // behind it. With a 16-byte shim and a base of 120 it is 136, and the real file starts at
    // offset 16.
    vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_base->szOsFile;
    vfs.pAppData = nullptr;
    vfs.xOpen = Open;
    (void)sqlite3_vfs_register(&vfs, 0);
    return vfs.zName;
  }();
  return name;
}

void SetDiskFull(bool full) { g_full.store(full); }

}  // namespace quarn::testsupport
