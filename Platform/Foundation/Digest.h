// SHA-256 and MD5 digests, one-shot and incremental.
//
//   auto d = foundation::SHA256::hash("abc");            // 32 bytes
//   foundation::MD5 md5;
//   md5.update(chunk1); md5.update(chunk2);
//   foundation::MD5::Digest d2 = md5.finalize();        // 16 bytes
//
// `finalize()` returns the digest of everything fed since construction (or the
// previous `finalize()`) and leaves the object ready for a new message.
// Objects are movable, not copyable; one object is used by one thread at a
// time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace foundation {

namespace detail {

// An incremental digest over one OpenSSL message-digest algorithm.
class EvpDigest {
public:
    EvpDigest(EvpDigest&& other) noexcept;
    EvpDigest& operator=(EvpDigest&& other) noexcept;
    EvpDigest(const EvpDigest&) = delete;
    EvpDigest& operator=(const EvpDigest&) = delete;
    ~EvpDigest();

protected:
    enum class Algorithm { sha256, md5 };
    explicit EvpDigest(Algorithm algorithm);
    void updateBytes(const void* bytes, std::size_t count);
    // Writes the digest to `out` (exactly the algorithm's length) and starts over.
    void finalizeInto(std::span<std::uint8_t> out);

private:
    void reset();
    Algorithm algorithm_;
    void* context_;  // EVP_MD_CTX*
};

// The public face of one algorithm: `Self` is the algorithm's class.
template <typename Self, std::size_t Length>
class DigestOf : public EvpDigest {
public:
    static constexpr std::size_t digestLength = Length;
    using Digest = std::array<std::uint8_t, digestLength>;

    void update(std::span<const std::uint8_t> bytes) { updateBytes(bytes.data(), bytes.size()); }
    void update(std::string_view bytes) { updateBytes(bytes.data(), bytes.size()); }
    Digest finalize() {
        Digest d{};
        finalizeInto(d);
        return d;
    }

    static Digest hash(std::span<const std::uint8_t> bytes) {
        Self h;
        h.update(bytes);
        return h.finalize();
    }
    static Digest hash(std::string_view bytes) {
        Self h;
        h.update(bytes);
        return h.finalize();
    }

protected:
    using EvpDigest::EvpDigest;
};

}  // namespace detail

class SHA256 : public detail::DigestOf<SHA256, 32> {
public:
    SHA256() : DigestOf(Algorithm::sha256) {}
};

class MD5 : public detail::DigestOf<MD5, 16> {
public:
    MD5() : DigestOf(Algorithm::md5) {}
};

}  // namespace foundation
