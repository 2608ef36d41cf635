#pragma once
// File streams handed to the 7-Zip library: the archive being read, the
// archive being written and the source files being added. Each owns its
// file descriptor.
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/sevenzip/com.h"

namespace kavrin::sevenzip {

class FileInStream final : public ComObject<IInStream> {
public:
    // Takes ownership of `fd`.
    explicit FileInStream(int fd) : fd_(fd) {}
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
