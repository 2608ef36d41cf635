#pragma once
// What a machine can compress: zlib's level-9 raw deflate of data already in
// memory, on a thread per core. Benchmarks of zip writes measure themselves
// against it.
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// Deflates `data` with the stream `z` (set up for raw level-9 deflate) into
// `out`; the compressed size.
inline std::size_t deflateSize(z_stream& z, const std::string& data, std::vector<unsigned char>& out) {
    deflateReset(&z);
    out.resize(deflateBound(&z, data.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    return out.size() - z.avail_out;
}

// Deflates every piece of `data`, each of `threads` threads taking the next
// piece; MB/s of `bytes`, the input's size.
inline double deflateAll(const std::vector<std::string>& data, unsigned threads, std::uint64_t bytes) {
    std::atomic<std::size_t> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            z_stream z{};
            deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            std::vector<unsigned char> out;
            for (std::size_t i; (i = next++) < data.size();) deflateSize(z, data[i], out);
            deflateEnd(&z);
        });
    for (auto& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(bytes) / 1e6 / seconds;
}
