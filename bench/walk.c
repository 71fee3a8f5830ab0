/* The floors of a directory walk, no sorting:
 *     walk DIR        getdents64 and openat alone, no stat
 *     walk -l DIR     the leaf rule: where a stat of a directory on the root's
 *                     file system shows that it has no subdirectories (two
 *                     links on ext2 to ext4, XFS and tmpfs; size 0, empty, on
 *                     btrfs), a stat of each subdirectory, and such a leaf is
 *                     counted without opening or reading it
 * Prints the number of directories below the root (the root itself not
 * counted), so that its work can be checked against qd's. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

static long count;
enum { NO_RULE, BY_LINKS, BY_SIZE };
static int leafRule;

static void walk(int fd) {
    char buf[32768];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            struct dirent64 *e = (struct dirent64 *)(buf + at);
            at += e->d_reclen;
            const char *name = e->d_name;
            if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) continue;
            unsigned char type = e->d_type;
            struct stat st;
            int statted = 0;
            if (type == DT_UNKNOWN) {  /* a file system without types in its listings */
                if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
                statted = 1;
            }
            if (type != DT_DIR) continue;
            count++;
            if (leafRule) {
                if (!statted && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISDIR(st.st_mode) && (leafRule == BY_LINKS ? st.st_nlink == 2 : st.st_size == 0))
                    continue;
            }
            int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            walk(sub);
            close(sub);
        }
    }
}

int main(int argc, char **argv) {
    int leaf = argc == 3 && strcmp(argv[1], "-l") == 0;
    if (argc != 2 + leaf) {
        fprintf(stderr, "usage: walk [-l] DIR\n");
        return 2;
    }
    const char *root = argv[1 + leaf];
    int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        perror(root);
        return 1;
    }
    struct statfs fs;
    if (leaf && fstatfs(fd, &fs) == 0) {
        if (fs.f_type == EXT2_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC || fs.f_type == TMPFS_MAGIC)
            leafRule = BY_LINKS;
        else if (fs.f_type == BTRFS_SUPER_MAGIC)
            leafRule = BY_SIZE;
    }
    walk(fd);
    printf("%ld\n", count);
    return 0;
}
