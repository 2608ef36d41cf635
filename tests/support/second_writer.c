// Preloaded into a run of the real program: plays another program that
// writes to a file of the collection at the exact moment the program is
// about to rename, link or remove that file by its name, or to rename
// another file onto it. Configured by the environment, it acts once, just
// before the first such call on the path:
//   KAVRIN_SECOND_WRITER_PATH    the file's absolute path (folders resolved);
//                                with a "*" a pattern of fnmatch, for a
//                                name a run makes at random (its
//                                temporary folder)
//   KAVRIN_SECOND_WRITER_CALLS   the calls it waits for, comma-separated:
//                                rename, renameat, renameat2, link, linkat,
//                                unlink, unlinkat, remove, open, openat (a
//                                file or folder opened by its name), fstatat
//                                (one looked at by its name: the door's
//                                first look at what it removes), lstat (a
//                                name's own look); rename-to,
//                                renameat-to, renameat2-to wait for a rename
//                                onto the path (a new file put in its place)
//   KAVRIN_SECOND_WRITER_ACTION  "replace": the old file is moved to
//                                KAVRIN_SECOND_WRITER_KEEP and the file
//                                KAVRIN_SECOND_WRITER_FROM takes its name
//                                (a new inode; written anew where the
//                                rename can't reach); "rewrite": the bytes of
//                                KAVRIN_SECOND_WRITER_FROM are written into
//                                the file in place (the same inode);
//                                "seal": the folder that holds the file
//                                loses its write permissions, as if its
//                                owner made it read-only; "append": the bytes of
//                                KAVRIN_SECOND_WRITER_FROM are added at the
//                                file's end; "create": a new file of those
//                                bytes is made at the name;
//                                "hold": the call waits while a real second
//                                process acts: the call's name is written to
//                                the FIFO KAVRIN_SECOND_WRITER_HELD, and the
//                                call goes on once the FIFO
//                                KAVRIN_SECOND_WRITER_RELEASE is closed
//                                (each FIFO waited for 120 s at most: then
//                                the run ends, code 125, with a line)
//                                "alike": as
//                                "replace", then the new file gets the old
//                                one's times (of the same size, it differs
//                                only in what it is); "relocate": the
//                                folder that holds the file is renamed to
//                                "<folder>.moved", a new folder takes its
//                                name and the file KAVRIN_SECOND_WRITER_FROM
//                                is moved to the path in it; "hardlink": the
//                                file KAVRIN_SECOND_WRITER_FROM gets a second
//                                name, KAVRIN_SECOND_WRITER_KEEP, as a
//                                snapshot tool (cp -al) makes; "take": the
//                                file is moved to KAVRIN_SECOND_WRITER_KEEP
//                                and its name stays free; "swap": the file
//                                or folder is moved to
//                                KAVRIN_SECOND_WRITER_KEEP and a symbolic
//                                link to it takes its name; "kill": the
//                                run is killed (SIGKILL) before the call;
//                                "stop": the run is stopped (SIGTERM) and
//                                the call waits until that ends it;
//                                "truncate": the file is cut to no bytes;
//                                "unlink": the file is removed;
//                                "rewrite-alike": as "rewrite", then the
//                                file's times are put back as they were;
//                                "touch": the file's modification time is
//                                set to now, its bytes kept; "chmod": the
//                                file's mode loses its write permissions;
//                                "redirect": the file or folder is moved to
//                                KAVRIN_SECOND_WRITER_KEEP and a symbolic
//                                link to KAVRIN_SECOND_WRITER_FROM takes its
//                                name (a path swapped for one to elsewhere)
//   KAVRIN_SECOND_WRITER_NO_NOREPLACE  when set, every rename with the
//                                kernel's no-replace flag fails with EINVAL,
//                                as on a file system without it
//   KAVRIN_SECOND_WRITER_TARGET  the file acted on, when it is not the file
//                                whose call is waited for (absolute)
//   KAVRIN_SECOND_WRITER_SKIP    how many such calls it lets pass first
//                                (none unless set)
//   KAVRIN_SECOND_WRITER_DONE    a file written with the call's name once it
//                                acted, so that a test knows it did
//   KAVRIN_SECOND_WRITER_ARMED_BY    when set, it waits only for the calls
//                                    after one of those of
//   KAVRIN_SECOND_WRITER_ARMED_CALLS on this path (absolute, as the watched
//                                    one): a moment after another, such as
//                                    the open of an archive once a set is
//                                    written; with a "*" a pattern of
//                                    fnmatch (a temporary's random name)
// Without KAVRIN_SECOND_WRITER_PATH every call goes straight through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static atomic_int acted;
static atomic_int passed;
static atomic_int armed;

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

// The absolute path of `path` as seen from `dirfd`, its folder resolved.
static int resolve(int dirfd, const char* path, char* out, size_t size) {
    char joined[PATH_MAX * 2];
    if (path[0] == '/') {
        snprintf(joined, sizeof joined, "%s", path);
    } else {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            if (!getcwd(base, sizeof base)) return 0;
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            const ssize_t n = readlink(link, base, sizeof base - 1);
            if (n < 0) return 0;
            base[n] = '\0';
        }
        snprintf(joined, sizeof joined, "%s/%s", base, path);
    }
    // The folder resolved, the last part kept as written.
    size_t length = strlen(joined);
    while (length > 1 && joined[length - 1] == '/') joined[--length] = '\0';
    char* slash = strrchr(joined, '/');
    if (!slash) return 0;
    *slash = '\0';
    char folder[PATH_MAX];
    if (!realpath(joined[0] ? joined : "/", folder)) return 0;
    snprintf(out, size, "%s/%s", strcmp(folder, "/") == 0 ? "" : folder, slash + 1);
    return 1;
}

// How long a held call waits for each end of its FIFOs: far beyond what the
// test's other process takes, reached only when something is wrong. Then the
// run ends with a line that says so, where it would wait for ever.
enum { kHoldLimitSeconds = 120 };

static void heldTooLong(const char* fifo) {
    char line[PATH_MAX + 128];
    const int n = snprintf(line, sizeof line, "second writer: nothing came through %s within %d s: the run ends\n",
                           fifo, (int)kHoldLimitSeconds);
    if (n > 0) {
        if (write(2, line, (size_t)n) < 0) errno = 0;
        if (write(1, line, (size_t)n) < 0) errno = 0;
    }
    _exit(125);
}

static double secondsNow(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// The FIFO `held` opened for writing once the test's process reads it.
static int openHeld(int (*realOpen)(const char*, int, ...), const char* held) {
    const double deadline = secondsNow() + kHoldLimitSeconds;
    for (;;) {
        const int fd = realOpen(held, O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO) return -1;
        if (secondsNow() >= deadline) heldTooLong(held);
        const struct timespec pause = {0, 5000000};
        nanosleep(&pause, NULL);
    }
}

// Waits until the test's process has opened the FIFO `release` and closed it.
static void waitForRelease(int fd, const char* release) {
    const double deadline = secondsNow() + kHoldLimitSeconds;
    for (;;) {
        const double left = deadline - secondsNow();
        if (left <= 0) heldTooLong(release);
        struct pollfd watch = {fd, POLLIN, 0};
        const int n = poll(&watch, 1, left > 1 ? 1000 : (int)(left * 1000) + 1);
        if (n < 0 && errno != EINTR) return;
        if (n <= 0) continue;
        if (watch.revents & POLLIN) {
            char buffer[64];
            if (read(fd, buffer, sizeof buffer) > 0) continue;
            return;  // written and closed
        }
        // Hung up: a writer came and went (before one comes, none is told).
        if (watch.revents & (POLLHUP | POLLERR)) return;
    }
}

static int listedIn(const char* variable, const char* call) {
    const char* calls = getenv(variable);
    if (!calls) return 0;
    const size_t length = strlen(call);
    for (const char* at = calls; (at = strstr(at, call)); at += length)
        if ((at == calls || at[-1] == ',') && (at[length] == ',' || at[length] == '\0')) return 1;
    return 0;
}

static int listed(const char* call) { return listedIn("KAVRIN_SECOND_WRITER_CALLS", call); }

// Whether the call that arms it went by before this one (or none is asked
// for); the arming call itself is not acted at.
static int armedBefore(const char* call, const char* resolved) {
    const char* by = getenv("KAVRIN_SECOND_WRITER_ARMED_BY");
    if (!by || !*by || atomic_load(&armed)) return 1;
    const int matches = strchr(by, '*') ? fnmatch(by, resolved, FNM_PATHNAME) == 0 : strcmp(resolved, by) == 0;
    if (listedIn("KAVRIN_SECOND_WRITER_ARMED_CALLS", call) && matches) atomic_store(&armed, 1);
    return 0;
}

static void copyBytes(const char* from, int out) {
    int (*realOpen)(const char*, int, ...) = next("open");
    const int in = realOpen(from, O_RDONLY);
    if (in < 0) return;
    char buffer[65536];
    for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;)
        if (write(out, buffer, (size_t)n) != n) break;
    close(in);
}

static void act(const char* call, int dirfd, const char* path) {
    const char* watched = getenv("KAVRIN_SECOND_WRITER_PATH");
    if (!watched || !*watched || !path || atomic_load(&acted)) return;
    const char* by = getenv("KAVRIN_SECOND_WRITER_ARMED_BY");
    if (!listed(call) && (!by || !*by || atomic_load(&armed))) return;
    char resolved[PATH_MAX * 2];
    if (!resolve(dirfd, path, resolved, sizeof resolved)) return;
    if (!armedBefore(call, resolved) || !listed(call)) return;
    if (strchr(watched, '*') ? fnmatch(watched, resolved, FNM_PATHNAME) != 0 : strcmp(resolved, watched) != 0) return;
    const char* skip = getenv("KAVRIN_SECOND_WRITER_SKIP");
    if (skip && atomic_fetch_add(&passed, 1) < atoi(skip)) return;
    if (atomic_exchange(&acted, 1)) return;
    const char* action = getenv("KAVRIN_SECOND_WRITER_ACTION");
    const char* from = getenv("KAVRIN_SECOND_WRITER_FROM");
    const char* keep = getenv("KAVRIN_SECOND_WRITER_KEEP");
    const char* target = getenv("KAVRIN_SECOND_WRITER_TARGET");
    if (!target || !*target) target = watched;
    const int savedErrno = errno;
    int (*realRename)(const char*, const char*) = next("rename");
    int (*realOpen)(const char*, int, ...) = next("open");
    if (action && from && strcmp(action, "replace") == 0) {
        if (keep) realRename(target, keep);
        if (realRename(from, target) != 0) {
            // Another file system: a new file of the same bytes.
            const int file = realOpen(target, O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (file >= 0) {
                copyBytes(from, file);
                fsync(file);
                close(file);
            }
        }
    } else if (action && from && (strcmp(action, "append") == 0 || strcmp(action, "create") == 0)) {
        const int flags = strcmp(action, "append") == 0 ? O_WRONLY | O_APPEND : O_WRONLY | O_CREAT | O_EXCL;
        const int file = realOpen(target, flags, 0644);
        if (file >= 0) {
            copyBytes(from, file);
            fsync(file);
            close(file);
        }
    } else if (action && strcmp(action, "hold") == 0) {
        const char* held = getenv("KAVRIN_SECOND_WRITER_HELD");
        const char* release = getenv("KAVRIN_SECOND_WRITER_RELEASE");
        const int tell = held ? openHeld(realOpen, held) : -1;
        if (tell >= 0) {
            if (write(tell, call, strlen(call)) < 0) errno = 0;
            close(tell);
        }
        const int wait = release ? realOpen(release, O_RDONLY | O_NONBLOCK) : -1;
        if (wait >= 0) {
            waitForRelease(wait, release);
            close(wait);
        }
    } else if (action && from && strcmp(action, "alike") == 0 && keep) {
        struct stat old;
        if (realRename(target, keep) == 0 && stat(keep, &old) == 0 && realRename(from, target) == 0) {
            const struct timespec times[2] = {old.st_atim, old.st_mtim};
            utimensat(AT_FDCWD, target, times, 0);
        }
    } else if (action && from && strcmp(action, "relocate") == 0) {
        char folder[PATH_MAX * 2], moved[PATH_MAX * 2 + 8];
        snprintf(folder, sizeof folder, "%s", target);
        char* slash = strrchr(folder, '/');
        if (slash && slash != folder) {
            *slash = '\0';
            snprintf(moved, sizeof moved, "%s.moved", folder);
            if (realRename(folder, moved) == 0 && mkdir(folder, 0755) == 0) realRename(from, target);
        }
    } else if (action && from && keep && strcmp(action, "hardlink") == 0) {
        int (*realLink)(const char*, const char*) = next("link");
        realLink(from, keep);
    } else if (action && keep && strcmp(action, "take") == 0) {
        realRename(target, keep);
    } else if (action && keep && strcmp(action, "swap") == 0) {
        if (realRename(target, keep) == 0 && symlink(keep, target) != 0) errno = 0;
    } else if (action && from && keep && strcmp(action, "redirect") == 0) {
        if (realRename(target, keep) == 0 && symlink(from, target) != 0) errno = 0;
    } else if (action && strcmp(action, "kill") == 0) {
        kill(getpid(), SIGKILL);
    } else if (action && strcmp(action, "stop") == 0) {
        // The call never comes: the stop ends the process meanwhile.
        kill(getpid(), SIGTERM);
        for (;;) pause();
    } else if (action && strcmp(action, "seal") == 0) {
        char folder[PATH_MAX * 2];
        snprintf(folder, sizeof folder, "%s", watched);
        char* slash = strrchr(folder, '/');
        struct stat info;
        if (slash && slash != folder) {
            *slash = '\0';
            if (stat(folder, &info) == 0) chmod(folder, info.st_mode & 07555);
        }
    } else if (action && strcmp(action, "truncate") == 0) {
        if (truncate(target, 0) != 0) errno = 0;
    } else if (action && strcmp(action, "unlink") == 0) {
        int (*realUnlink)(const char*) = next("unlink");
        realUnlink(target);
    } else if (action && strcmp(action, "touch") == 0) {
        utimensat(AT_FDCWD, target, NULL, 0);
    } else if (action && strcmp(action, "chmod") == 0) {
        struct stat info;
        if (stat(target, &info) == 0) chmod(target, info.st_mode & 07555);
    } else if (action && from && strcmp(action, "rewrite-alike") == 0) {
        struct stat old;
        const int file = stat(target, &old) == 0 ? realOpen(target, O_WRONLY | O_TRUNC) : -1;
        if (file >= 0) {
            copyBytes(from, file);
            fsync(file);
            const struct timespec times[2] = {old.st_atim, old.st_mtim};
            futimens(file, times);
            close(file);
        }
    } else if (action && from && strcmp(action, "rewrite") == 0) {
        const int file = realOpen(target, O_WRONLY | O_TRUNC);
        if (file >= 0) {
            copyBytes(from, file);
            fsync(file);
            close(file);
        }
    }
    const char* done = getenv("KAVRIN_SECOND_WRITER_DONE");
    const int out = done ? realOpen(done, O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    if (out >= 0) {
        if (write(out, call, strlen(call)) < 0) errno = 0;
        close(out);
    }
    errno = savedErrno;
}

int rename(const char* from, const char* to) {
    act("rename", AT_FDCWD, from);
    act("rename-to", AT_FDCWD, to);
    int (*real)(const char*, const char*) = next("rename");
    return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    act("renameat", fromDir, from);
    act("renameat-to", toDir, to);
    int (*real)(int, const char*, int, const char*) = next("renameat");
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    act("renameat2", fromDir, from);
    act("renameat2-to", toDir, to);
    if ((flags & RENAME_NOREPLACE) && getenv("KAVRIN_SECOND_WRITER_NO_NOREPLACE")) {
        errno = EINVAL;
        return -1;
    }
    int (*real)(int, const char*, int, const char*, unsigned int) = next("renameat2");
    return real(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to) {
    act("link", AT_FDCWD, from);
    int (*real)(const char*, const char*) = next("link");
    return real(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    act("linkat", fromDir, from);
    int (*real)(int, const char*, int, const char*, int) = next("linkat");
    return real(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) {
    act("unlink", AT_FDCWD, path);
    int (*real)(const char*) = next("unlink");
    return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
    act("unlinkat", dirfd, path);
    int (*real)(int, const char*, int) = next("unlinkat");
    return real(dirfd, path, flags);
}

int remove(const char* path) {
    act("remove", AT_FDCWD, path);
    int (*real)(const char*) = next("remove");
    return real(path);
}

// Both opens act, then open as openat does from `dirfd`.
static int openNamed(const char* call, int dirfd, const char* path, int flags, mode_t mode) {
    act(call, dirfd, path);
    int (*real)(int, const char*, int, ...) = next("openat");
    return real(dirfd, path, flags, mode);
}

// The mode of an open that may create a file: its last argument then.
#define CREATION_MODE(flags, mode)                    \
    mode_t mode = 0;                                  \
    if ((flags) & (O_CREAT | O_TMPFILE)) {            \
        va_list arguments;                            \
        va_start(arguments, flags);                   \
        mode = va_arg(arguments, mode_t);             \
        va_end(arguments);                            \
    }

// A look by name: the door's first look at a file, before it takes it
// aside. The writer's own looks (realpath) are no moment to act at.
static __thread int looking;

static int lookNamed(const char* symbol, int dirfd, const char* path, struct stat* info, int flags) {
    if (!looking) {
        looking = 1;
        act("fstatat", dirfd, path);
        looking = 0;
    }
    int (*real)(int, const char*, struct stat*, int) = next(symbol);
    return real(dirfd, path, info, flags);
}

int fstatat(int dirfd, const char* path, struct stat* info, int flags) {
    return lookNamed("fstatat", dirfd, path, info, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* info, int flags) {
    return lookNamed("fstatat64", dirfd, path, (struct stat*)info, flags);
}

// A look at a name itself, as a file just put in place is looked at.
static int lookLink(const char* symbol, const char* path, struct stat* info) {
    if (!looking) {
        looking = 1;
        act("lstat", AT_FDCWD, path);
        looking = 0;
    }
    int (*real)(const char*, struct stat*) = next(symbol);
    return real(path, info);
}

int lstat(const char* path, struct stat* info) { return lookLink("lstat", path, info); }

int lstat64(const char* path, struct stat64* info) { return lookLink("lstat64", path, (struct stat*)info); }

int open(const char* path, int flags, ...) {
    CREATION_MODE(flags, mode)
    return openNamed("open", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    CREATION_MODE(flags, mode)
    return openNamed("openat", dirfd, path, flags, mode);
}
