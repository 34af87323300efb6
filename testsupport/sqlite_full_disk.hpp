// A file system that has run out of room, as SQLite meets it: a VFS over the default one whose
// writes fail with SQLITE_FULL, as the unix VFS's do on ENOSPC, once they would make a file
// longer, while writes within a file's length go through. Only connections opened through the
// VFS see it (db::testhooks::SetVfs(FullDiskVfsName())).
#pragma once

namespace quarn::testsupport {

/// The VFS's name, registered (never as the default) on the first call.
const char* FullDiskVfsName();

/// Whether files opened through the VFS may grow; they may until this says otherwise.
void SetDiskFull(bool full);

}  // namespace quarn::testsupport
