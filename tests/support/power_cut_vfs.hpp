// A simulated power cut for SQLite stores: an SQLite VFS over the default one
// that remembers, for every file opened through it, the content it had at its
// last sync (or when first opened). cut() puts every such file back to that
// content, as a machine losing power loses what the disk never confirmed, and
// from then on ignores every write, sync and deletion (the machine is off), so
// closing the connections changes nothing more.
//
//   pm_test::PowerCutVfs vfs;            // the default VFS while it lives
//   auto db = MailDb::open(path);        // opened through it
//   ... writes ...
//   vfs.cut();
//   db.reset();                          // close after the cut, before vfs goes
//   // reopen (after vfs went): what a real power cut would have left
//
// Only files opened by name are tracked; the shared-memory index is rebuilt
// by SQLite when the next connection opens the store.
#pragma once

#include <memory>

namespace pm_test {

class PowerCutVfs {
 public:
  PowerCutVfs();   // registered as the default VFS
  ~PowerCutVfs();  // unregistered; the previous default is the default again
  PowerCutVfs(const PowerCutVfs&) = delete;
  PowerCutVfs& operator=(const PowerCutVfs&) = delete;

  // Every tracked file back to its last synced content; writes ignored from now.
  void cut();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pm_test
