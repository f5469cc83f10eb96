// vandrel: on POSIX hosts, the identities of one file, the change of an input, the lock.
#include "platform/posix_identity.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#ifdef __linux__
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

namespace platform {

namespace {

#ifdef __linux__
// What the path names, asked of its file system (not of a FUSE mount's cache): a regular
// file by device, inode, size and times, seen; a block device by its number. False for
// anything else, or when it cannot be asked.
bool SeeFile(const char* path, TImageFile& image) {
  struct statx fresh;
  if (statx(AT_FDCWD, path, AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &fresh) != 0) return false;
  image = TImageFile();
  if (S_ISBLK(fresh.stx_mode)) {
    image.blockDevice = true;
    image.device = makedev(fresh.stx_rdev_major, fresh.stx_rdev_minor);
    return true;
  }
  if (!S_ISREG(fresh.stx_mode)) return false;
  image.device = makedev(fresh.stx_dev_major, fresh.stx_dev_minor);
  image.inode = fresh.stx_ino;
  image.seen = (fresh.stx_mask & (STATX_SIZE | STATX_MTIME | STATX_CTIME)) ==
               (STATX_SIZE | STATX_MTIME | STATX_CTIME);
  image.size = static_cast<int64_t>(fresh.stx_size);
  image.modified = fresh.stx_mtime.tv_sec * int64_t{1'000'000'000} + fresh.stx_mtime.tv_nsec;
  image.changed = fresh.stx_ctime.tv_sec * int64_t{1'000'000'000} + fresh.stx_ctime.tv_nsec;
  return true;
}
#endif

#ifdef LOOP_MAJOR
// Asks the loop device `device` for its backing file. The device itself knows it whatever
// became of the file's name (deleted, out of this process's sight); its node is root's.
bool AskLoopDevice(uint64_t device, TImageFile& image) {
  char names[2][64];
  std::snprintf(names[0], sizeof names[0], "/dev/block/%u:%u", major(device), minor(device));
  std::snprintf(names[1], sizeof names[1], "/dev/loop%u", minor(device));
  for (const char* name : names) {
    const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat node;
    loop_info64 loop{};
    // The node must be the device asked about: a name in /dev proves nothing.
    const bool found = fstat(fd, &node) == 0 && S_ISBLK(node.st_mode) && node.st_rdev == device &&
                       ioctl(fd, LOOP_GET_STATUS64, &loop) == 0;
    close(fd);
    if (found) {
      image.device = loop.lo_device;
      image.inode = loop.lo_inode;
      return true;
    }
  }
  return false;
}

// sysfs names the backing file of the loop device `device` to every user; a file whose name
// no longer leads to it (deleted, out of this process's sight) is not found. With known
// set, the file named is taken only when it is the one the device gave (device and inode),
// and its size and times are noted; otherwise it is taken as the image.
bool BackingFileNamedBySysfs(uint64_t device, TImageFile& image, bool known) {
  char name[64];
  std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u/loop/backing_file", major(device),
                minor(device));
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char path[PATH_MAX + 1];
  const ssize_t n = read(fd, path, PATH_MAX);
  close(fd);
  if (n <= 0) return false;
  path[n] = 0;
  if (path[n - 1] == '\n') path[n - 1] = 0;
  TImageFile named;
  if (!SeeFile(path, named) || !named.seen) return false;
  if (known && (named.device != image.device || named.inode != image.inode)) return false;
  image = named;
  return true;
}
#endif

#ifdef __linux__
// The source of the FUSE file system on `device` when it names a regular file or a block
// device, as the image under it.
bool FuseSourceFile(uint64_t device, TImageFile& image) {
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Line by line through a fixed buffer: a line longer than it (an overlay of many layers)
  // is no FUSE mount whose source fits a path, and is passed over.
  char line[4 * PATH_MAX + 256];
  char chunk[4096];
  size_t used = 0;
  bool tooLong = false, found = false;
  char source[PATH_MAX + 1];
  ssize_t n;
  while (!found && (n = read(fd, chunk, sizeof chunk)) > 0) {
    for (ssize_t i = 0; i < n && !found; ++i) {
      if (chunk[i] != '\n') {
        if (used + 1 < sizeof line)
          line[used++] = chunk[i];
        else
          tooLong = true;
        continue;
      }
      line[used] = 0;
      found = !tooLong && FuseSourceOf(line, major(device), minor(device), source, sizeof source);
      used = 0;
      tooLong = false;
    }
  }
  close(fd);
  return found && SeeFile(source, image);
}
#endif

// Notes the images under the file system `device`: the backing file of its loop device, or
// the file or disk that its FUSE daemon names as its source; then the one under the file
// system that holds that image, and so on.
void NoteFileSystemImages(uint64_t device, TFileIdentity& identity) {
#ifdef __linux__
  while (identity.imageCount < MaxNestedImages) {
    TImageFile& image = identity.images[identity.imageCount];
    if (major(device) == LOOP_MAJOR) {
      if (AskLoopDevice(device, image)) {
        BackingFileNamedBySysfs(device, image, true);  // its size and times, where it can
      } else if (!BackingFileNamedBySysfs(device, image, false)) {
        return;
      }
    } else if (major(device) != 0 || !FuseSourceFile(device, image) ||
               (image.blockDevice && image.device == device)) {
      // Only a file system on no device of its own (major 0) may be a FUSE one.
      image = TImageFile();
      return;
    }
    ++identity.imageCount;
    device = image.device;
  }
#else
  (void)device;
  (void)identity;
#endif
}

#ifdef __linux__
// The kernel's own file systems, whose files show a size of 0 or a page (4096) whatever
// their reads give.
bool SizesKept(decltype(statfs::f_type) type) {
  switch (type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case 0x62656570:  // configfs
      return false;
    default:
      return true;
  }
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

bool FreshStat(int fd, struct stat& info) {
  if (fstat(fd, &info) != 0) return false;
#ifdef AT_STATX_FORCE_SYNC
  // FUSE and network file systems answer fstat from attributes they cached, which may date
  // from before the file's last change: a size of 0 for a file written since, the times of
  // its former state. A forced sync asks the file system; where it is refused, fstat's
  // answer stands.
  struct statx fresh;
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &fresh) == 0) {
    if (fresh.stx_mask & STATX_MODE)
      info.st_mode = (info.st_mode & S_IFMT) | (fresh.stx_mode & ~S_IFMT);
    if (fresh.stx_mask & STATX_SIZE) info.st_size = static_cast<off_t>(fresh.stx_size);
    if (fresh.stx_mask & STATX_MTIME) {
      info.st_mtim.tv_sec = fresh.stx_mtime.tv_sec;
      info.st_mtim.tv_nsec = fresh.stx_mtime.tv_nsec;
    }
    if (fresh.stx_mask & STATX_CTIME) {
      info.st_ctim.tv_sec = fresh.stx_ctime.tv_sec;
      info.st_ctim.tv_nsec = fresh.stx_ctime.tv_nsec;
    }
  }
#endif
  return true;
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
#ifdef __linux__
  struct statfs fileSystem;
  if (identity.kind == nkRegular && fstatfs(fd, &fileSystem) == 0) {
    identity.onOverlay = fileSystem.f_type == OVERLAYFS_SUPER_MAGIC;
    identity.sizeKept = SizesKept(fileSystem.f_type);
  }
#endif
  NoteFileSystemImages(info.st_dev, identity);
  if (identity.kind != nkBlockDevice) return identity;
  identity.deviceNumber = info.st_rdev;
#ifdef LOOP_GET_STATUS64
  // Only loop devices are asked, so that no other driver is handed a loop request. One
  // bound to nothing refuses, which is no failure here.
  loop_info64 loop{};
  if (major(info.st_rdev) == LOOP_MAJOR && ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
    identity.loopBacked = true;
    identity.backing.device = loop.lo_device;
    identity.backing.inode = loop.lo_inode;
    BackingFileNamedBySysfs(info.st_rdev, identity.backing, true);  // its size and times
  }
#else
  (void)fd;
#endif
  return identity;
}

bool StillAsNoted(int fd, const TFileIdentity& noted) {
  // Asked fresh: a read-only FUSE mount answers fstat from what it cached at the open, and
  // no read there refreshes it.
  struct stat info;
  if (!FreshStat(fd, info)) return false;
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
  // An open-file-description lock is shared by every process that shares the open: two
  // runs whose output came from one `>>` would both hold it. The writer's lock is the
  // process's own instead, which no other process can hold with it. Closing any other
  // descriptor of the file would drop it; the program opens none while it writes.
  if (fcntl(fd, writing ? F_SETLK : F_OFD_SETLK, &whole) == 0) return loHeld;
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
