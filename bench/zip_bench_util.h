#pragma once
// Helpers shared by the zip benchmarks: scratch folders and sample data.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

namespace kavrin::bench {

// A scratch folder below the system's temporary folder, removed at exit.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag) {
        path_ = std::filesystem::temp_directory_path() / ("kavrin-bench-" + tag + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Bytes that compress about as well as ROM images do (roughly 2:1 with deflate).
inline std::string romLikeData(std::size_t length, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(length, '\0');
    std::size_t i = 0;
    while (i < length) {
        const std::size_t run = 1 + gen() % 48;
        if (gen() % 3 == 0 && i >= 256) {
            const std::size_t from = i - 1 - gen() % 255;  // repeat earlier bytes
            for (std::size_t k = 0; k < run && i < length; ++k) s[i++] = s[from + k];
        } else {
            for (std::size_t k = 0; k < run && i < length; ++k) s[i++] = static_cast<char>(gen() % 64);
        }
    }
    return s;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kavrin::bench
