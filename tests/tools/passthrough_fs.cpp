// A pass-through FUSE file system for the tests: it shows a source folder
// at its mount point and, as libfuse's high-level interface does by
// default, numbers its own inodes.  Its listings report no inode numbers
// (d_ino is libfuse's "unknown"), so they never agree with st_ino, the node
// number libfuse gave the entry.
//
//     passthrough_fs SOURCE MOUNTPOINT
//
// Runs in the foreground on one thread until it is unmounted or killed.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// Serves the source folder at the mount point by passing each request on to the matching system
// call. main opens the folder, fills the table of handlers and gives control to fuse_main, which
// calls them until the mount ends. Handlers that get a path resolve it against the descriptor
// source, while those for something already open use fi->fh. That field holds a descriptor for a
// file but a DIR pointer for a folder, so the two groups of handlers cannot share one another's
// handles. Failures go back as negative errno values.
static int source = -1; // the source folder, every path relative to it

// The path below the source for a FUSE path ("/" is the source itself).
static const char *rel(const char *path) { return path[1] ? path + 1 : "."; }

// Must wrap the system call directly, since errno is read right after it. Any r from 0 up becomes
// 0, so the calls whose byte count matters (readlink, read, write) do without it.
static int result(int r) { return r < 0 ? -errno : 0; }

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    if (fi) return result(fstat(int(fi->fh), st));
    return result(fstatat(source, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

static int fs_readlink(const char *path, char *buf, size_t size) {
    // readlinkat writes no final NUL, so one byte is kept back for it. With size 10, a target of
    // 12 characters comes back as its first 9, and the NUL goes to buf[9].
    ssize_t n = readlinkat(source, rel(path), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = 0;
    return 0;
}

static int fs_opendir(const char *path, struct fuse_file_info *fi) {
    int fd = openat(source, rel(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return -errno;
    // On success the stream owns fd, and closedir in fs_releasedir closes both. Only on failure is
    // fd still to be closed here.
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -errno;
    }
    fi->fh = uint64_t(uintptr_t(d));
    return 0;
}

// The whole folder each call, from its start: the kernel asks again from
// offset 0 after a rewind, and the filler's offsets of 0 tell libfuse to
// buffer the listing.
static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
    (void)path;
    (void)offset;
    (void)flags;
    DIR *d = reinterpret_cast<DIR *>(uintptr_t(fi->fh));
    // The stream stays open between calls, so without this a second listing would begin where the
    // last one ended.
    rewinddir(d);
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = e->d_ino;
        // Only the file type, with no permission bits: DT_DIR, 4, is shifted left by 12 bits to
        // 0040000, which is S_IFDIR.
        st.st_mode = mode_t(DTTOIF(e->d_type));
        // A nonzero answer means that the buffer takes no more entries.
        if (fill(buf, e->d_name, &st, 0, fuse_fill_dir_flags(0))) break;
    }
    return 0;
}

static int fs_releasedir(const char *path, struct fuse_file_info *fi) {
    (void)path;
    closedir(reinterpret_cast<DIR *>(uintptr_t(fi->fh)));
    return 0;
}

static int fs_mkdir(const char *path, mode_t mode) { return result(mkdirat(source, rel(path), mode)); }
static int fs_rmdir(const char *path) { return result(unlinkat(source, rel(path), AT_REMOVEDIR)); }
static int fs_unlink(const char *path) { return result(unlinkat(source, rel(path), 0)); }

static int fs_symlink(const char *target, const char *path) {
    // target is stored as the text it is, without rel; only the link's own path is below the
    // source.
    return result(symlinkat(target, source, rel(path)));
}

static int fs_rename(const char *from, const char *to, unsigned int flags) {
    // renameat2 rather than renameat, so that flags such as RENAME_NOREPLACE keep their effect.
    return result(renameat2(source, rel(from), source, rel(to), flags));
}

static int fs_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
    if (fi) return result(fchmod(int(fi->fh), mode));
    return result(fchmodat(source, rel(path), mode, 0));
}

static int fs_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
    if (fi) return result(fchown(int(fi->fh), uid, gid));
    return result(fchownat(source, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
    if (fi) return result(ftruncate(int(fi->fh), size));
    int fd = openat(source, rel(path), O_WRONLY | O_NOFOLLOW);
    if (fd < 0) return -errno;
    // The result is taken before close, which could change errno.
    int r = result(ftruncate(fd, size));
    close(fd);
    return r;
}

static int fs_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi) {
    if (fi) return result(futimens(int(fi->fh), tv));
    return result(utimensat(source, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

static int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
    int fd = openat(source, rel(path), fi->flags | O_NOFOLLOW, mode);
    if (fd < 0) return -errno;
    fi->fh = uint64_t(fd);
    return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
    int fd = openat(source, rel(path), fi->flags | O_NOFOLLOW);
    if (fd < 0) return -errno;
    fi->fh = uint64_t(fd);
    return 0;
}

static int fs_read(const char *path, char *buf, size_t size, off_t at, struct fuse_file_info *fi) {
    (void)path;
    // The position comes with each request, so the descriptor's own file offset plays no part. A
    // short count, or 0 at the end of the file, is passed on as it is.
    ssize_t n = pread(int(fi->fh), buf, size, at);
    return n < 0 ? -errno : int(n);
}

static int fs_write(const char *path, const char *buf, size_t size, off_t at,
                    struct fuse_file_info *fi) {
    (void)path;
    ssize_t n = pwrite(int(fi->fh), buf, size, at);
    return n < 0 ? -errno : int(n);
}

static int fs_statfs(const char *path, struct statvfs *st) {
    (void)path;
    return result(fstatvfs(source, st));
}

static int fs_release(const char *path, struct fuse_file_info *fi) {
    (void)path;
    close(int(fi->fh));
    return 0;
}

static int fs_fsync(const char *path, int data, struct fuse_file_info *fi) {
    (void)path;
    return result(data ? fdatasync(int(fi->fh)) : fsync(int(fi->fh)));
}

static int fs_fsyncdir(const char *path, int data, struct fuse_file_info *fi) {
    (void)path;
    (void)data;
    return result(fsync(dirfd(reinterpret_cast<DIR *>(uintptr_t(fi->fh)))));
}

static int fs_flock(const char *path, struct fuse_file_info *fi, int op) {
    (void)path;
    // The lock is taken on the source's file itself, so it also holds against programs that lock
    // that file outside the mount.
    return result(flock(int(fi->fh), op));
}

static void *fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    (void)conn;
    cfg->use_ino = 0;  // libfuse numbers the inodes itself
    // With all three timeouts at 0 the kernel keeps no names, attributes or failed lookups, so a
    // change made directly in the source folder shows at the next access.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}


int main(int argc, char *argv[]) {
    if (argc != 3) {
        fprintf(stderr, "usage: passthrough_fs SOURCE MOUNTPOINT\n");
        return 2;
    }
    // Opened before fuse_main, so a relative SOURCE counts from the directory the program was
    // started in.
    source = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (source < 0) {
        perror(argv[1]);
        return 1;
    }
    fuse_operations operations;
    // A handler left null counts as not implemented for libfuse, so the fields not set below must
    // be zero.
    memset(&operations, 0, sizeof operations);
    operations.init = fs_init;
    operations.getattr = fs_getattr;
    operations.readlink = fs_readlink;
    operations.opendir = fs_opendir;
    operations.readdir = fs_readdir;
    operations.releasedir = fs_releasedir;
    operations.mkdir = fs_mkdir;
    operations.rmdir = fs_rmdir;
    operations.unlink = fs_unlink;
    operations.symlink = fs_symlink;
    operations.rename = fs_rename;
    operations.chmod = fs_chmod;
    operations.chown = fs_chown;
    operations.truncate = fs_truncate;
    operations.utimens = fs_utimens;
    operations.create = fs_create;
    operations.open = fs_open;
    operations.read = fs_read;
    operations.write = fs_write;
    operations.statfs = fs_statfs;
    operations.release = fs_release;
    operations.fsync = fs_fsync;
    operations.fsyncdir = fs_fsyncdir;
    operations.flock = fs_flock;
    // In the foreground, on one thread; the source's permissions hold.
    const char *args[] = {argv[0], "-f", "-s", "-o", "default_permissions,allow_other", argv[2],
                          nullptr};
    // Otherwise this process's own mask would be taken off the modes given to mkdirat and openat:
    // with 022, a requested 0666 would become 0644.
    umask(0);
    // 6 counts the arguments up to the mount point, without the closing null pointer; it must
    // change with the list.
    return fuse_main(6, const_cast<char **>(args), &operations, nullptr);
}
