#pragma once
// Whether anything wrote to a file, or changed its status, since a moment:
// told by the kernel (inotify), which reports every write, cut or change of
// times, mode or links to the file as it happens, through any name or
// descriptor. Its state alone can't tell that across a rename: a write
// whose times are put back leaves only its change time moved, and the
// rename stamps a new change time over it.
//
// A backup that copies a file in the kernel watches the file from before
// the copy and the copy from right after it was written: while neither
// was touched, the copy holds the bytes the file holds, and the file's
// removal needs no read of its bytes to know it (user_files.h). Where
// the kernel can't tell (no inotify, no /proc, a file system that another
// machine or a lower layer may write, a watch lost or the event queue
// overrun), there is no watch, or it answers touched: the bytes decide.
#include <sys/types.h>

#include <memory>
#include <optional>

#include "foundation/common/source_state.h"

namespace kavrin {

class ChangeNotifier;

class ChangeWatch {
public:
    // Watches the file `fd` is open on from now on: for writes, cuts and
    // status changes, and with `closes` for the close of a descriptor that
    // was open for writing too (what a writer through a mapping ends with).
    // Null where the kernel can't tell. `device`, the file's st_dev where
    // the caller has it, lets the kind of its file system be known once for
    // all the files of that device watched at once.
    static std::shared_ptr<ChangeWatch> start(int fd, bool closes, std::optional<dev_t> device = std::nullopt);
    // True while nothing touched the file since the watch began.
    bool untouched() const;
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;
    ChangeWatch(std::shared_ptr<ChangeNotifier> notifier, int wd) : notifier_(std::move(notifier)), wd_(wd) {}

private:
    std::shared_ptr<ChangeNotifier> notifier_;
    int wd_;
};

// True when a watch can be had on what `fd` is open on: a local file
// system whose every write passes through this kernel.
bool watchableFileSystem(int fd);

// A copy made in the kernel, watched: the source's state as its bytes were
// copied, and the watches of the source (from before the copy) and of the
// copy (from once it was written and synced).
struct CopyWatches {
    SourceState source;
    std::shared_ptr<ChangeWatch> sourceWatch, copyWatch;
    // Both watched, neither touched.
    bool untouched() const {
        return sourceWatch && copyWatch && sourceWatch->untouched() && copyWatch->untouched();
    }
};

}  // namespace kavrin
