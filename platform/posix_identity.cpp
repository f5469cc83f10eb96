// vandrel: on POSIX hosts, the identities of one file, the change of an input, the lock.
#include "platform/posix_identity.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#ifdef __linux__
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

namespace platform {

namespace {

// The checks of AliasOf with a before b; AliasOf asks both ways round.
TAlias AliasInOrder(const TFileIdentity& a, const TFileIdentity& b) {
  // Every spelling of one file: hard links, symlinks, "./", bind mounts.
  if (a.device == b.device && a.inode == b.inode) return alSameFile;
  // overlayfs shows a layer's file under the overlay's own device with that file's size and
  // times, and the inode number of the lower layer's file, also once it was copied up to
  // the upper layer. So one side must be an overlay's, and the inode number or the change
  // time (which no one can set) must agree too: two files of two other file systems, one a
  // copy of the other with its times kept, are two files.
  if ((a.onOverlay || b.onOverlay) && a.kind == nkRegular && b.kind == nkRegular &&
      a.device != b.device && a.size == b.size && a.modified == b.modified &&
      (a.inode == b.inode || a.changed == b.changed))
    return alOverlayLayer;
  // Writing the device under a's file system overwrites a's blocks.
  if (b.kind == nkBlockDevice && b.deviceNumber == a.device) return alFileSystemDevice;
  // Another node (another name, another /dev) for the very device a is.
  if (a.kind == nkBlockDevice && b.kind == nkBlockDevice && a.deviceNumber == b.deviceNumber)
    return alSameBlockDevice;
  // A loop device reads and writes its backing file's bytes.
  if (b.loopBacked && b.backingDevice == a.device && b.backingInode == a.inode)
    return alLoopBacking;
  // Two loop devices over one file are that file twice.
  if (a.loopBacked && b.loopBacked && a.backingDevice == b.backingDevice &&
      a.backingInode == b.backingInode)
    return alSharedBacking;
  // A file system on a loop device lives in its backing file: writing that file, or another
  // loop device over it, overwrites a's blocks.
  if (a.fileSystemLoopBacked &&
      ((b.device == a.fileSystemBackingDevice && b.inode == a.fileSystemBackingInode) ||
       (b.loopBacked && b.backingDevice == a.fileSystemBackingDevice &&
        b.backingInode == a.fileSystemBackingInode)))
    return alFileSystemImage;
  return alNone;
}

#ifdef LOOP_MAJOR
// Notes the backing file of the loop device that holds the file system `device`. sysfs
// names it to every user, where the device node itself is root's; a backing file that was
// deleted or is out of this process's sight is not found, and nothing is noted.
void NoteFileSystemImage(uint64_t device, TFileIdentity& identity) {
  if (major(device) != LOOP_MAJOR) return;
  char name[64];
  std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u/loop/backing_file", major(device),
                minor(device));
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char path[PATH_MAX + 1];
  const ssize_t n = read(fd, path, PATH_MAX);
  close(fd);
  if (n <= 0) return;
  path[n] = 0;
  if (path[n - 1] == '\n') path[n - 1] = 0;
  struct stat image;
  if (stat(path, &image) != 0) return;
  identity.fileSystemLoopBacked = true;
  identity.fileSystemBackingDevice = image.st_dev;
  identity.fileSystemBackingInode = image.st_ino;
}
#endif

int64_t Nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The last change of the data, and of the data or the entry, in nanoseconds since 1970.
// macOS has the times of POSIX.1-2008 under names of its own.
int64_t ModifiedOf(const struct stat& info) {
#ifdef __APPLE__
  return Nanoseconds(info.st_mtimespec);
#else
  return Nanoseconds(info.st_mtim);
#endif
}

int64_t ChangedOf(const struct stat& info) {
#ifdef __APPLE__
  return Nanoseconds(info.st_ctimespec);
#else
  return Nanoseconds(info.st_ctim);
#endif
}

}  // namespace

TAlias AliasOf(const TFileIdentity& a, const TFileIdentity& b) {
  const TAlias alias = AliasInOrder(a, b);
  return alias != alNone ? alias : AliasInOrder(b, a);
}

bool ChangedSince(const TFileIdentity& noted, const TFileIdentity& now) {
  // Only a regular file has a state to compare: a pipe or a device has no size of its own.
  if (noted.kind != nkRegular) return false;
  // The size catches appending and cutting; the times catch writing in place, and the
  // change time a writer that set the modification time back.
  return now.size != noted.size || now.modified != noted.modified || now.changed != noted.changed;
}

TFileIdentity IdentityOf(int fd, const struct stat& info) {
  TFileIdentity identity;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.kind = S_ISREG(info.st_mode)   ? nkRegular
                  : S_ISBLK(info.st_mode) ? nkBlockDevice
                                          : nkOther;
  identity.size = info.st_size;
  identity.modified = ModifiedOf(info);
  identity.changed = ChangedOf(info);
#ifdef OVERLAYFS_SUPER_MAGIC
  struct statfs fileSystem;
  identity.onOverlay = identity.kind == nkRegular && fstatfs(fd, &fileSystem) == 0 &&
                       fileSystem.f_type == OVERLAYFS_SUPER_MAGIC;
#endif
#ifdef LOOP_MAJOR
  NoteFileSystemImage(info.st_dev, identity);
#endif
  if (identity.kind != nkBlockDevice) return identity;
  identity.deviceNumber = info.st_rdev;
#ifdef LOOP_GET_STATUS64
  // Only loop devices are asked, so that no other driver is handed a loop request. One
  // bound to nothing refuses, which is no failure here.
  loop_info64 loop{};
  if (major(info.st_rdev) == LOOP_MAJOR && ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
    identity.loopBacked = true;
    identity.backingDevice = loop.lo_device;
    identity.backingInode = loop.lo_inode;
  }
#else
  (void)fd;
#endif
  return identity;
}

bool StillAsNoted(int fd, const TFileIdentity& noted) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  TFileIdentity now = noted;
  now.size = info.st_size;
  now.modified = ModifiedOf(info);
  now.changed = ChangedOf(info);
  return !ChangedSince(noted, now);
}

TLockOutcome LockForShareMode(int fd, bool writing) {
#ifdef F_OFD_SETLK
  struct flock whole {};
  whole.l_type = writing ? F_WRLCK : F_RDLCK;
  whole.l_whence = SEEK_SET;  // from the start, l_len 0: to the end, however far it grows
  if (fcntl(fd, F_OFD_SETLK, &whole) == 0) return loHeld;
  switch (errno) {
    case EAGAIN:
    case EACCES:
      return loConflict;
    // No file system must become unusable: where locks are not kept (ENOLCK, EOPNOTSUPP)
    // or not known (EINVAL from a kernel older than these locks), go on without one.
    case ENOLCK:
    case EOPNOTSUPP:
    case EINVAL:
      return loUnsupported;
    default:
      return loFailed;
  }
#else
  (void)fd;
  (void)writing;
  return loUnsupported;
#endif
}

}  // namespace platform
