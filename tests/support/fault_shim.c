// Preloaded into the fault tests: once armed, counts the file-system calls on
// paths below one folder and on the descriptors opened there, and makes the
// call of a chosen number fail with a chosen errno. Unarmed, every call goes
// straight through. The tests reach the switches below through dlsym.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Descriptors numbered at or above this are not tracked, so calls on them go uncounted.
#define MAX_FDS 65536
// Calls past this number are still counted and can still be made to fail; only their text is
// dropped.
#define MAX_RECORDED 4096

static char root[4096];
static size_t rootLength;
static atomic_int armed;
static atomic_long counted;
static long failAt;
static int failErrno;
// One flag per descriptor number, set by the opening calls on watched paths and cleared by close
// and fclose.
static atomic_uchar trackedFds[MAX_FDS];
// "call path" of each counted call, for the tests' messages.
static char recorded[MAX_RECORDED][160];

// Counts the calls below `folder` from now on; the call numbered `at` (from
// 1; 0 for none) fails with `error`.
void kavrinFaultArm(const char* folder, long at, int error) {
    // The settings below are plain variables, so counting is off while they change. Setting armed
    // last publishes them: a thread that reads it as 1 also sees the new folder, number and errno.
    atomic_store(&armed, 0);
    // The folder must be absolute and have no slash at its end, since below() looks for the slash
    // right after the copied text.
    snprintf(root, sizeof root, "%s", folder);
    rootLength = strlen(root);
    failAt = at;
    failErrno = error;
    atomic_store(&counted, 0);
    // Descriptors opened before arming are forgotten, even those below the folder; only what is
    // opened from here on is followed.
    for (int i = 0; i < MAX_FDS; ++i) atomic_store(&trackedFds[i], 0);
    atomic_store(&armed, 1);
}

// With `on`, fdatasync calls are counted too, and renames by names relative
// to a folder opened below the armed one (the journal's sync and the rename
// it comes before, the journal's own naming); off by default, so the other
// tests' counts stay.
static atomic_int wider;
// Arming and disarming leave this switch alone, so it stays on until a call with 0.
void kavrinFaultCountSyncs(int on) { atomic_store(&wider, on); }

// Stops counting; answers the number of calls counted.
long kavrinFaultDisarm(void) {
    atomic_store(&armed, 0);
    return atomic_load(&counted);
}

// "call path" of the counted call `number`, or "".
const char* kavrinFaultCall(long number) {
    // Arming does not clear the texts, so a number above the current count may still give the text
    // of an earlier round.
    return number >= 1 && number <= MAX_RECORDED ? recorded[number - 1] : "";
}

static int below(const char* path) {
    // Compares text only: relative paths never match, and links or ".." are not resolved. The
    // character after the prefix must end the path or be a slash, so with the folder /tmp/a the
    // path /tmp/a/x matches and /tmp/ab does not.
    if (!atomic_load(&armed) || !path || path[0] != '/') return 0;
    return strncmp(path, root, rootLength) == 0 && (path[rootLength] == '/' || path[rootLength] == '\0');
}

static int trackedFd(int fd) { return atomic_load(&armed) && fd >= 0 && fd < MAX_FDS && atomic_load(&trackedFds[fd]); }

// Takes the -1 of a failed open without effect, and clears flags whether armed or not.
static void track(int fd, int on) {
    if (fd >= 0 && fd < MAX_FDS) atomic_store(&trackedFds[fd], (unsigned char)on);
}

// Counts the call; true when it is the one to fail.
static int failHere(const char* call, const char* path) {
    // The atomic add gives each call its own number, also across threads, so one call at most
    // fails per arming. With failAt 3 the first two calls go through, the third fails and the
    // fourth goes through again; with 0 none matches, as numbers start at 1.
    long number = atomic_fetch_add(&counted, 1) + 1;
    if (number <= MAX_RECORDED) snprintf(recorded[number - 1], sizeof recorded[0], "%s %s", call, path ? path : "");
    if (number != failAt) return 0;
    errno = failErrno;
    return 1;
}

static const char* fdPath(int fd, char* buffer, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink writes no terminator, hence the byte kept free and the zero set below; where it
    // fails the text is empty.
    ssize_t n = readlink(link, buffer, size - 1);
    buffer[n > 0 ? n : 0] = '\0';
    return buffer;
}

// Finds the definition that comes after this library in the lookup order and keeps it in a static
// of the calling function. Threads racing here store the same pointer.
#define NEXT(name)                                        \
    static __typeof__(name)* next_##name;                 \
    if (!next_##name) next_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

// The mode argument exists only when a file may be created, and reading an absent one is
// undefined. O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask is compared; a plain
// O_DIRECTORY open must not count as one.
static int openMode(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    NEXT(open);
    va_list args;
    va_start(args, flags);
    int mode = openMode(flags, args);
    va_end(args);
    int watched = below(path);
    // The chosen call fails before the real one is made, so no file is created or truncated by it.
    if (watched && failHere("open", path)) return -1;
    int fd = next_open(path, flags, mode);
    if (watched) track(fd, 1);
    return fd;
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char* path, int flags, ...) {
    NEXT(openat);
    va_list args;
    va_start(args, flags);
    int mode = openMode(flags, args);
    va_end(args);
    // A relative path counts when its folder's descriptor was itself opened below the armed
    // folder. AT_FDCWD is negative and so never tracked.
    int watched = below(path) || (path[0] != '/' && trackedFd(dirfd));
    if (watched && failHere("openat", path)) return -1;
    int fd = next_openat(dirfd, path, flags, mode);
    if (watched) track(fd, 1);
    return fd;
}
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

// Streams (an ifstream opens through fopen, whose own open is not seen
// here): their descriptors are tracked as those of open are.
FILE* fopen(const char* path, const char* mode) {
    NEXT(fopen);
    int watched = below(path);
    if (watched && failHere("fopen", path)) return NULL;
    FILE* file = next_fopen(path, mode);
    if (watched && file) track(fileno(file), 1);
    return file;
}
FILE* fopen64(const char* path, const char* mode) __attribute__((alias("fopen")));

int fclose(FILE* file) {
    NEXT(fclose);
    // The flag is cleared while the stream is still open, because fileno may not be used after
    // fclose.
    if (file) track(fileno(file), 0);
    return next_fclose(file);
}

int close(int fd) {
    NEXT(close);
    // Cleared before the real close: once that returns, another thread's open may get the same
    // number, and a late clear would wipe its flag. Closing is neither counted nor made to fail.
    track(fd, 0);
    return next_close(fd);
}

// The last macro argument names the parameter that is checked against the folder. A call chosen to
// fail returns -1 without touching the disk.
#define PATH_CALL(ret, name, params, args, path)                 \
    ret name params {                                            \
        NEXT(name);                                              \
        if (below(path) && failHere(#name, path)) return -1;     \
        return next_##name args;                                 \
    }

// For symlink the place of the link is checked, not its target. The calls taking a folder
// descriptor are counted only for absolute paths; a relative name goes straight through.
PATH_CALL(int, mkdir, (const char* path, mode_t mode), (path, mode), path)
PATH_CALL(int, unlink, (const char* path), (path), path)
PATH_CALL(int, rmdir, (const char* path), (path), path)
PATH_CALL(int, remove, (const char* path), (path), path)
PATH_CALL(int, stat, (const char* path, struct stat* st), (path, st), path)
PATH_CALL(int, lstat, (const char* path, struct stat* st), (path, st), path)
PATH_CALL(int, truncate, (const char* path, off_t length), (path, length), path)
PATH_CALL(int, chmod, (const char* path, mode_t mode), (path, mode), path)
PATH_CALL(int, symlink, (const char* target, const char* path), (target, path), path)
PATH_CALL(int, utimensat, (int dirfd, const char* path, const struct timespec times[2], int flags),
          (dirfd, path, times, flags), path)
PATH_CALL(int, fstatat, (int dirfd, const char* path, struct stat* st, int flags), (dirfd, path, st, flags), path)
PATH_CALL(int, unlinkat, (int dirfd, const char* path, int flags), (dirfd, path, flags), path)
PATH_CALL(int, mkdirat, (int dirfd, const char* path, mode_t mode), (dirfd, path, mode), path)

#define TWO_PATH_CALL(name, params, args)                                      \
    int name params {                                                          \
        NEXT(name);                                                            \
        if ((below(from) || below(to)) && failHere(#name, to)) return -1;      \
        return next_##name args;                                               \
    }

TWO_PATH_CALL(rename, (const char* from, const char* to), (from, to))
int renameat(int fromDir, const char* from, int toDir, const char* to) {
    NEXT(renameat);
    // Relative names count only while the wider switch is on, and either end is enough.
    int relative = atomic_load(&wider) && ((from[0] != '/' && trackedFd(fromDir)) || (to[0] != '/' && trackedFd(toDir)));
    // A rename with both ends below the folder is still one call, recorded under its new name.
    if ((below(from) || below(to) || relative) && failHere("renameat", to)) return -1;
    return next_renameat(fromDir, from, toDir, to);
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    NEXT(renameat2);
    int relative = atomic_load(&wider) && ((from[0] != '/' && trackedFd(fromDir)) || (to[0] != '/' && trackedFd(toDir)));
    if ((below(from) || below(to) || relative) && failHere("renameat2", to)) return -1;
    return next_renameat2(fromDir, from, toDir, to, flags);
}
TWO_PATH_CALL(link, (const char* from, const char* to), (from, to))

DIR* opendir(const char* path) {
    // The stream's descriptor is not marked as tracked here, unlike that of open.
    NEXT(opendir);
    if (below(path) && failHere("opendir", path)) return NULL;
    return next_opendir(path);
}

// The path is looked up only for a tracked descriptor, and just for the recorded text; whether the
// call counts depends on the flag alone.
#define FD_CALL(ret, name, params, args, fd)                                    \
    ret name params {                                                           \
        NEXT(name);                                                             \
        if (trackedFd(fd)) {                                                    \
            char where[4096];                                                   \
            if (failHere(#name, fdPath(fd, where, sizeof where))) return -1;   \
        }                                                                       \
        return next_##name args;                                                \
    }

// A failed write or read moves no bytes, as the real call is skipped; partial transfers are not
// imitated.
FD_CALL(ssize_t, write, (int fd, const void* data, size_t size), (fd, data, size), fd)
FD_CALL(ssize_t, pwrite, (int fd, const void* data, size_t size, off_t at), (fd, data, size, at), fd)
FD_CALL(ssize_t, pwrite64, (int fd, const void* data, size_t size, off_t at), (fd, data, size, at), fd)
FD_CALL(ssize_t, read, (int fd, void* data, size_t size), (fd, data, size), fd)
FD_CALL(ssize_t, pread, (int fd, void* data, size_t size, off_t at), (fd, data, size, at), fd)
FD_CALL(ssize_t, pread64, (int fd, void* data, size_t size, off_t at), (fd, data, size, at), fd)
FD_CALL(int, fsync, (int fd), (fd), fd)

int fdatasync(int fd) {
    NEXT(fdatasync);
    // Written out rather than made by FD_CALL because of the extra condition on the switch.
    if (atomic_load(&wider) && trackedFd(fd)) {
        char where[4096];
        if (failHere("fdatasync", fdPath(fd, where, sizeof where))) return -1;
    }
    return next_fdatasync(fd);
}
// The two copying calls further down are judged by the descriptor written to, so copying from a
// watched file to one outside the folder is not counted.
FD_CALL(int, ftruncate, (int fd, off_t length), (fd, length), fd)
FD_CALL(int, futimens, (int fd, const struct timespec times[2]), (fd, times), fd)
FD_CALL(ssize_t, sendfile, (int out, int in, off_t* offset, size_t count), (out, in, offset, count), out)
FD_CALL(ssize_t, copy_file_range, (int in, off_t* inAt, int out, off_t* outAt, size_t count, unsigned int flags),
        (in, inAt, out, outAt, count, flags), out)
