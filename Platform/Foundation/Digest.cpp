/*
 * Computes SHA-256 or MD5 digests through OpenSSL's EVP interface. Construction allocates a
 * context and initialises it, updates feed bytes into it, and finalising writes the digest and
 * initialises the context again for the next message. The context has one owner: a move leaves
 * null behind, which updating and finalising reject with std::logic_error.
 */
#include "Platform/Foundation/Digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

namespace foundation::detail {

namespace {

// The header holds the context as void*, so its users need no OpenSSL headers.
EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

EvpDigest::EvpDigest(Algorithm algorithm) : algorithm_(algorithm), context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr) {
        throw std::bad_alloc();
    }
    reset();
}

EvpDigest::EvpDigest(EvpDigest&& other) noexcept
    : algorithm_(other.algorithm_), context_(std::exchange(other.context_, nullptr)) {}

EvpDigest& EvpDigest::operator=(EvpDigest&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(ctx(context_));
        algorithm_ = other.algorithm_;
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

EvpDigest::~EvpDigest() { EVP_MD_CTX_free(ctx(context_)); }

void EvpDigest::reset() {
    const EVP_MD* md = algorithm_ == Algorithm::sha256 ? EVP_sha256() : EVP_md5();
    if (md == nullptr || EVP_DigestInit_ex(ctx(context_), md, nullptr) != 1) {
        throw std::runtime_error("digest algorithm unavailable");
    }
}

void EvpDigest::updateBytes(const void* bytes, std::size_t count) {
    if (context_ == nullptr) {
        throw std::logic_error("digest used after move");
    }
    // An empty span or view may carry a null pointer, so zero bytes never reach OpenSSL.
    if (count != 0 && EVP_DigestUpdate(ctx(context_), bytes, count) != 1) {
        throw std::runtime_error("digest update failed");
    }
}

void EvpDigest::finalizeInto(std::span<std::uint8_t> out) {
    if (context_ == nullptr) {
        throw std::logic_error("digest used after move");
    }
    unsigned char buffer[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The length is compared before the copy, which would not itself notice an `out` that is too
    // short.
    if (EVP_DigestFinal_ex(ctx(context_), buffer, &length) != 1 || length != out.size()) {
        throw std::runtime_error("digest finalisation failed");
    }
    std::copy(buffer, buffer + length, out.begin());
    reset();
}

}  // namespace foundation::detail
