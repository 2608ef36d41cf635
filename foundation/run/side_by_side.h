#pragma once
// Independent pieces of one step run at once, each on a thread of its own.
#include <exception>
#include <functional>
#include <future>
#include <system_error>
#include <vector>

namespace kavrin {

// Runs every piece, the first on the calling thread, and returns once all
// have ended; the first exception (in the order of the pieces) is raised
// then. A piece whose thread can't be started runs on the calling thread.
inline void runSideBySide(const std::vector<std::function<void()>>& pieces) {
    std::vector<std::future<void>> others;
    others.reserve(pieces.size());
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        try {
            others.push_back(std::async(std::launch::async, pieces[i]));
        } catch (const std::system_error&) {
            others.push_back(std::async(std::launch::deferred, pieces[i]));
        }
    }
    std::exception_ptr failure;
    try {
        if (!pieces.empty()) pieces.front()();
    } catch (...) {
        failure = std::current_exception();
    }
    for (auto& other : others) {
        try {
            other.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kavrin
