/*
 * Runs CRC32, SHA-1 and MD5 side by side over the same bytes and gives each result as lower-case
 * hex. createHashes picks the calculators, and initHashes must run before the first update, since
 * SHA-1 and MD5 have no engine until then. updateHashes passes each piece to every calculator, and
 * finalizeHashes closes them and files the results by kind. The SHA-1 and MD5 engines each own an
 * OpenSSL context, while the CRC is one running number kept by libdeflate.
 */
#include "foundation/common/hash.h"

#include <openssl/evp.h>
#include <libdeflate.h>

#include <stdexcept>

namespace kavrin {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

EVP_MD_CTX* newDigest(const EVP_MD* md) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        // Freeing a null context does nothing, so one branch serves a failed allocation and a
        // failed start.
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error("can't initialise digest");
    }
    return ctx;
}

}  // namespace

std::string bytesToHex(const unsigned char* data, std::size_t length) {
    std::string out(length * 2, '0');
    for (std::size_t i = 0; i < length; ++i) {
        // The high half comes first: byte 0x3A becomes "3", then "a".
        out[2 * i] = kHexDigits[data[i] >> 4];
        out[2 * i + 1] = kHexDigits[data[i] & 0xF];
    }
    return out;
}

std::string digestToHex(const unsigned char* digest) { return bytesToHex(digest, 20); }

std::string crcToHex(std::uint32_t crc) {
    // Shifts put the top byte first on any machine, and leading zeros stay: 0x1A2B gives
    // "00001a2b".
    unsigned char b[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                          static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
    return bytesToHex(b, 4);
}

// ---- CSHA1 ----

struct CSHA1::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

CSHA1::CSHA1() : impl_(new Impl) { impl_->ctx = newDigest(EVP_sha1()); }

CSHA1::~CSHA1() {
    EVP_MD_CTX_free(impl_->ctx);
    delete impl_;
}

void CSHA1::reset() {
    // Starting the same context again drops what was fed so far and allows another digest after
    // finalize.
    EVP_DigestInit_ex(impl_->ctx, EVP_sha1(), nullptr);
    digest_.fill(0);
}

void CSHA1::update(const unsigned char* data, std::uint32_t length) {
    if (length) EVP_DigestUpdate(impl_->ctx, data, length);
}

void CSHA1::finalize() {
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, digest_.data(), &len);
}

void warmDigests() {
    // Construction alone starts both digests, so no data has to be fed.
    CSHA1 sha1;
    MD5 md5;
}

// ---- MD5 ----

struct MD5::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

MD5::MD5() : impl_(new Impl) { impl_->ctx = newDigest(EVP_md5()); }

MD5::~MD5() {
    EVP_MD_CTX_free(impl_->ctx);
    delete impl_;
}

void MD5::update(const unsigned char* data, std::uint32_t length) {
    if (length && !finalized_) EVP_DigestUpdate(impl_->ctx, data, length);
}

void MD5::finalize() {
    // The context is spent after the first call, so a repeat keeps the digest already stored.
    if (finalized_) return;
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, digest_.data(), &len);
    finalized_ = true;
}

std::uint32_t crc32Update(std::uint32_t crc, const void* data, std::size_t length) {
    return libdeflate_crc32(crc, data, length);
}

// ---- calculators ----

void HashCRC32::update(const unsigned char* data, std::uint32_t length) {
    crc_ = crc32Update(crc_, data, length);
}

HashValue HashCRC32::getResult() const { return {crcToHex(crc_), crc_}; }

void HashSHA1::init() { engine_ = std::make_unique<CSHA1>(); }
void HashSHA1::update(const unsigned char* data, std::uint32_t length) { engine_->update(data, length); }
void HashSHA1::finalize() { engine_->finalize(); }
HashValue HashSHA1::getResult() const {
    if (!engine_) return {std::string(40, '0'), 0};
    return {digestToHex(engine_->digest().data()), 0};
}

void HashMD5::init() { engine_ = std::make_unique<MD5>(); }
void HashMD5::update(const unsigned char* data, std::uint32_t length) { engine_->update(data, length); }
void HashMD5::finalize() { engine_->finalize(); }
HashValue HashMD5::getResult() const {
    // Until finalize the text is empty, so an unfinished MD5 can't pass for a digest.
    if (!engine_ || !engine_->finalized()) return {std::string(), 0};
    return {bytesToHex(engine_->digest().data(), 16), 0};
}

std::vector<std::unique_ptr<Hash>> createHashes(HashTypeSet wanted, HashValueMap known) {
    std::vector<std::unique_ptr<Hash>> out;
    for (int type : wanted) {
        // With CRC32 known and all three wanted, only SHA-1 and MD5 are made, in that order.
        if (known.count(type)) continue;
        switch (type) {
            case HashType::Crc32: out.push_back(std::make_unique<HashCRC32>()); break;
            case HashType::Sha1: out.push_back(std::make_unique<HashSHA1>()); break;
            case HashType::Md5: out.push_back(std::make_unique<HashMD5>()); break;
            default: break;
        }
    }
    return out;
}

void initHashes(std::vector<std::unique_ptr<Hash>>& hashes) {
    for (auto& h : hashes) h->init();
}

void updateHashes(std::vector<std::unique_ptr<Hash>>& hashes, const unsigned char* data, std::size_t length) {
    // Update lengths are 32-bit; feed larger runs in pieces.
    constexpr std::size_t kMax = 0x40000000;
    while (length > 0) {
        // The cap of 1 GiB keeps the cast below lossless: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
        std::size_t n = length < kMax ? length : kMax;
        for (auto& h : hashes) h->update(data, static_cast<std::uint32_t>(n));
        data += n;
        length -= n;
    }
}

void finalizeHashes(std::vector<std::unique_ptr<Hash>>& hashes, HashValueMap& into) {
    for (auto& h : hashes) {
        // Must come before getResult, which reads the digest that this step stores.
        h->finalize();
        into.emplace(h->getType(), h->getResult());
    }
}

}  // namespace kavrin
