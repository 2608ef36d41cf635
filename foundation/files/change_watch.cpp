#include "foundation/files/change_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace kavrin {

// One inotify instance for the watches alive at once; it goes with the last
// of them. Events are read as a watch is asked about, and each marks its
// watch touched for good.
class ChangeNotifier {
public:
    ChangeNotifier() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), most_(mostWatches()) {}
    ~ChangeNotifier() {
        if (fd_ >= 0) ::close(fd_);
        for (const auto& [device, kind] : kinds_) ::close(kind.pin);
    }
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;

    bool usable() {
        std::lock_guard lock(mutex_);
        return fd_ >= 0 && !overrun_;
    }

    // The watch descriptor of `fd`'s file, or -1. A file watched already
    // shares its watch, and what touched it before counts for the new one.
    int add(int fd, bool closes) {
        std::lock_guard lock(mutex_);
        if (fd_ < 0 || overrun_ || watched_.size() >= most_) return -1;
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const std::uint32_t mask = IN_MODIFY | IN_ATTRIB | (closes ? IN_CLOSE_WRITE : 0u) | IN_MASK_ADD;
        const int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
        if (wd < 0) return -1;
        ++watched_[wd].holders;
        return wd;
    }

    // Whether the file system of `fd`, a file of `device`, can be watched:
    // looked up once a device while this instance lives. The file system
    // is held (a descriptor of the file's, no read or write) while its
    // answer is kept: it can't be unmounted, nor its device number go to
    // another one mounted meanwhile.
    bool watchable(int fd, dev_t device) {
        {
            std::lock_guard lock(mutex_);
            if (const auto known = kinds_.find(device); known != kinds_.end()) return known->second.watchable;
        }
        const bool watchable = watchableFileSystem(fd);
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const int pin = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        struct stat held {};
        if (pin < 0) return watchable;
        if (::fstat(pin, &held) != 0 || held.st_dev != device) {
            ::close(pin);
            return watchable;
        }
        std::lock_guard lock(mutex_);
        if (!kinds_.emplace(device, Kind{watchable, pin}).second) ::close(pin);
        return watchable;
    }

    void remove(int wd) {
        std::lock_guard lock(mutex_);
        const auto found = watched_.find(wd);
        if (found == watched_.end() || --found->second.holders > 0) return;
        watched_.erase(found);
        if (fd_ >= 0) ::inotify_rm_watch(fd_, wd);
    }

    bool untouched(int wd) {
        std::lock_guard lock(mutex_);
        readEvents();
        const auto found = watched_.find(wd);
        return !overrun_ && found != watched_.end() && !found->second.touched;
    }

private:
    struct Watched {
        int holders = 0;
        bool touched = false;
    };

    // The watches a user may have are shared by all their programs: a
    // quarter of them at most is taken at once, and past that the bytes
    // decide.
    static std::size_t mostWatches() {
        std::size_t limit = 8192;
        if (FILE* file = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
            unsigned long value = 0;
            if (std::fscanf(file, "%lu", &value) == 1) limit = value;
            std::fclose(file);
        }
        return std::min<std::size_t>(limit / 4, 65536);
    }

    // Whatever the queue holds now. A watch the kernel dropped (its file
    // gone for good, its file system unmounted) is touched; events of a
    // watch removed already are passed over; a queue overrun loses events,
    // so every watch of this instance counts as touched from then on.
    void readEvents() {
        alignas(struct inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
                struct inotify_event event {};
                std::memcpy(&event, buffer + at, sizeof event);
                at += static_cast<ssize_t>(sizeof event + event.len);
                if (event.mask & IN_Q_OVERFLOW) overrun_ = true;
                if (const auto found = watched_.find(event.wd); found != watched_.end()) found->second.touched = true;
            }
        }
    }

    std::mutex mutex_;
    int fd_;
    std::size_t most_;
    bool overrun_ = false;
    std::map<int, Watched> watched_;
    struct Kind {
        bool watchable;
        int pin;
    };
    std::map<dev_t, Kind> kinds_;
};

namespace {

std::mutex notifierMutex;
std::weak_ptr<ChangeNotifier> currentNotifier;

// The instance the watches alive share; a new one where none is, or where
// that one lost events.
std::shared_ptr<ChangeNotifier> notifier() {
    std::lock_guard lock(notifierMutex);
    auto shared = currentNotifier.lock();
    if (!shared || !shared->usable()) {
        shared = std::make_shared<ChangeNotifier>();
        currentNotifier = shared;
    }
    return shared;
}

}  // namespace

bool watchableFileSystem(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
        return true;
    default:
        // A network file system, FUSE, an overlay: a write may reach the
        // file without passing this kernel's notice.
        return false;
    }
}

std::shared_ptr<ChangeWatch> ChangeWatch::start(int fd, bool closes, std::optional<dev_t> device) {
    if (!device && !watchableFileSystem(fd)) return nullptr;
    auto shared = notifier();
    if (device && !shared->watchable(fd, *device)) return nullptr;
    const int wd = shared->add(fd, closes);
    if (wd < 0) return nullptr;
    return std::make_shared<ChangeWatch>(std::move(shared), wd);
}

bool ChangeWatch::untouched() const { return notifier_->untouched(wd_); }

ChangeWatch::~ChangeWatch() { notifier_->remove(wd_); }

}  // namespace kavrin
