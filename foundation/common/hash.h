#pragma once
// Incremental CRC32, SHA-1 and MD5 calculators behind one interface, and the
// factory that makes only the calculators still missing from a cache.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavrin {

// The CRC-32 of zip and of the datfiles, `crc` being that of the bytes
// before (0 at the start).
std::uint32_t crc32Update(std::uint32_t crc, const void* data, std::size_t length);

namespace HashType {
constexpr int Crc32 = 0;
constexpr int Sha1 = 1;
constexpr int Md5 = 2;
}  // namespace HashType

// Wanted hash kinds, always walked in ascending order.
using HashTypeSet = std::set<int>;

struct HashValue {
    std::string text;         // lower-case hex
    std::uint32_t value = 0;  // the CRC for CRC32, 0 otherwise
    bool operator==(const HashValue&) const = default;
};

using HashValueMap = std::unordered_map<int, HashValue>;

class Hash {
public:
    virtual ~Hash() = default;
    virtual void init() = 0;
    virtual void update(const unsigned char* data, std::uint32_t length) = 0;
    virtual void finalize() = 0;
    virtual int getType() const = 0;
    virtual HashValue getResult() const = 0;
};

// OpenSSL sets itself up on the first digest made in the process, a few
// milliseconds; a run calls this on a thread of its own before it hashes.
void warmDigests();

// SHA-1 engine (FIPS 180-1) over OpenSSL's digest.
class CSHA1 {
public:
    CSHA1();
    ~CSHA1();
    CSHA1(const CSHA1&) = delete;
    CSHA1& operator=(const CSHA1&) = delete;

    void reset();
    void update(const unsigned char* data, std::uint32_t length);
    void finalize();
    // Zero until finalize.
    const std::array<unsigned char, 20>& digest() const { return digest_; }

private:
    struct Impl;
    Impl* impl_;
    std::array<unsigned char, 20> digest_{};
};

// MD5 engine (RFC 1321) over OpenSSL's digest. finalize is idempotent.
class MD5 {
public:
    MD5();
    ~MD5();
    MD5(const MD5&) = delete;
    MD5& operator=(const MD5&) = delete;

    void update(const unsigned char* data, std::uint32_t length);
    void finalize();
    bool finalized() const { return finalized_; }
    const std::array<unsigned char, 16>& digest() const { return digest_; }

private:
    struct Impl;
    Impl* impl_;
    bool finalized_ = false;
    std::array<unsigned char, 16> digest_{};
};

class HashCRC32 final : public Hash {
public:
    void init() override { crc_ = 0; }
    void update(const unsigned char* data, std::uint32_t length) override;
    void finalize() override {}
    int getType() const override { return HashType::Crc32; }
    HashValue getResult() const override;

private:
    std::uint32_t crc_ = 0;
};

class HashSHA1 final : public Hash {
public:
    void init() override;
    void update(const unsigned char* data, std::uint32_t length) override;
    void finalize() override;
    int getType() const override { return HashType::Sha1; }
    HashValue getResult() const override;

private:
    std::unique_ptr<CSHA1> engine_;
};

class HashMD5 final : public Hash {
public:
    void init() override;
    void update(const unsigned char* data, std::uint32_t length) override;
    void finalize() override;
    int getType() const override { return HashType::Md5; }
    HashValue getResult() const override;

private:
    std::unique_ptr<MD5> engine_;
};

// The text of one hash kind over bytes held in memory.
template <typename HashKind>
std::string hashTextOfBytes(std::string_view bytes) {
    HashKind hash;
    hash.init();
    hash.update(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
    hash.finalize();
    return hash.getResult().text;
}

// One uninitialised calculator per wanted kind that `known` lacks.
std::vector<std::unique_ptr<Hash>> createHashes(HashTypeSet wanted, HashValueMap known);

// Lower-case hex of a 20-byte SHA-1 digest.
std::string digestToHex(const unsigned char* digest);

// Lower-case hex of any byte run.
std::string bytesToHex(const unsigned char* data, std::size_t length);

// CRC32 as 8 lower-case hex digits.
std::string crcToHex(std::uint32_t crc);

// Convenience for callers that hash a buffer in pieces with the protocol:
// init all, update all, finalize all, insert results (existing keys kept).
void initHashes(std::vector<std::unique_ptr<Hash>>& hashes);
void updateHashes(std::vector<std::unique_ptr<Hash>>& hashes, const unsigned char* data, std::size_t length);
void finalizeHashes(std::vector<std::unique_ptr<Hash>>& hashes, HashValueMap& into);

}  // namespace kavrin
