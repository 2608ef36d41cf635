#pragma once
// A file's change time comes from the kernel's coarse clock: a write in the
// same tick as the file's last change may leave it as it was. Waiting until
// the clock has passed the file's change time makes the next write show.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

namespace kavrin::test {

inline void passChangeTimeOf(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                         (now.tv_sec < st.st_ctim.tv_sec ||
                          (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));)
        ::usleep(1000);
}

}  // namespace kavrin::test
