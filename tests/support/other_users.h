#pragma once
// Other local users for tests that need a second or third account: spare
// user ids that no account uses, taken on by setpriv, so that nothing is
// left on the machine. Only root can switch users; tests skip otherwise.
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace kavrin::test {

// Why a test of other users can't run here, or empty when it can.
inline std::string otherUsersUnavailable() {
    if (::geteuid() != 0) return "only root can act as other users (setpriv)";
    if (run("setpriv --version > /dev/null 2>&1") != 0) return "setpriv is not installed";
    return {};
}

// The k-th spare user id of this process (k < 8): no account's, and apart
// from those of other test processes running at the same time.
inline uid_t spareUid(int k) {
    for (uid_t base = 61000 + static_cast<uid_t>(::getpid() % 3000) * 8;; base += 8 * 3000) {
        bool free = true;
        for (int i = 0; i < 8 && free; ++i) free = ::getpwuid(base + i) == nullptr;
        if (free) return base + static_cast<uid_t>(k);
    }
}

// The shell words that run a command as `uid` with the same group id and,
// optionally, one supplementary group.
inline std::string asUser(uid_t uid, const std::string& command, long extraGroup = -1) {
    std::string groups = extraGroup >= 0 ? " --groups=" + std::to_string(extraGroup) : " --clear-groups";
    return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) + groups + " sh -c '" +
           command + "'";
}

}  // namespace kavrin::test
