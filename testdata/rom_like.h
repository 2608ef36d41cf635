#pragma once
// Rom-like bytes for generated collections: random stretches, runs of one
// byte and repeats of earlier bytes, in a share that varies from call to
// call, so that members differ in how well they compress. Header-only: the
// benchmarks make the same kind of data.
#include <algorithm>
#include <cstddef>
#include <string>

namespace kavrin::test {

template <class Random>
std::string romLikeBytes(Random& random, std::size_t size) {
    std::string data;
    data.reserve(size);
    const auto randomShare = static_cast<unsigned>(random() % 60);
    while (data.size() < size) {
        const std::size_t run = 1 + random() % 200;
        const auto kind = static_cast<unsigned>(random() % 100);
        if (kind < randomShare) {
            for (std::size_t i = 0; i < run; ++i) data += static_cast<char>(random());
        } else if (kind < randomShare + (100 - randomShare) / 2 || data.size() < 64) {
            data.append(run, static_cast<char>(random()));
        } else {
            const std::size_t from = data.size() - 1 - random() % std::min<std::size_t>(data.size() - 1, 200000);
            for (std::size_t i = 0; i < run; ++i) data += data[from + i % (data.size() - from)];
        }
    }
    data.resize(size);
    return data;
}

}  // namespace kavrin::test
