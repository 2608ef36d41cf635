#pragma once
// File streams handed to the 7-Zip library: the archive being read, the
// archive being written and the source files being added. Each owns its
// file descriptor.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/archives/sevenzip/com.h"

namespace kavrin::sevenzip {

// The CRC and count of the bytes a stream handed out, while it was read from
// start to end in one pass.
struct ReadTally {
    std::uint32_t crc = 0;
    std::uint64_t bytes = 0;
    bool inOrder = true;  // false once a read did not continue the one before
};

class FileInStream final : public ComObject<IInStream> {
public:
    // Takes ownership of `fd`; with `tally`, counts what it hands out.
    explicit FileInStream(int fd, std::shared_ptr<ReadTally> tally = nullptr) : fd_(fd), tally_(std::move(tally)) {}
    HRESULT Read(void* data, std::uint32_t size, std::uint32_t* processed) override;
    HRESULT Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* newPosition) override;

protected:
    ~FileInStream() override;
    bool answers(const Guid& iid) const override {
        return iid == kIidUnknown || iid == ISequentialInStream::iid || iid == IInStream::iid;
    }

private:
    int fd_;
    std::uint64_t position_ = 0;
    std::shared_ptr<ReadTally> tally_;
};

class FileOutStream final : public ComObject<IOutStream> {
public:
    explicit FileOutStream(int fd) : fd_(fd) {}
    HRESULT Write(const void* data, std::uint32_t size, std::uint32_t* processed) override;
    HRESULT Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* newPosition) override;
    HRESULT SetSize(std::uint64_t newSize) override;
    // Closes the descriptor; false when a write or the close failed.
    bool close();

protected:
    ~FileOutStream() override;
    bool answers(const Guid& iid) const override {
        return iid == kIidUnknown || iid == ISequentialOutStream::iid || iid == IOutStream::iid;
    }

private:
    int fd_;
    std::uint64_t position_ = 0;
    bool failed_ = false;
};

// Opens a regular file for reading; -1 with the reason in `error` otherwise.
int openForReading(const std::filesystem::path& path, std::string& error);

}  // namespace kavrin::sevenzip
