#pragma once
// Signed addresses of the object storage (upload parts, downloads): the
// query "expires=<seconds since 1970>&signature=<hex HMAC-SHA256>" over the
// method, the path and the expiry, keyed with a secret made at each start,
// so an address handed out by an earlier run is refused.
// THREAD-SAFETY: const after construction; use from any thread.

#include <cstdint>
#include <string>

namespace orvane::emulator {

class AddressSigner {
public:
    AddressSigner();                              // a new random secret
    explicit AddressSigner(std::string secret);

    enum class Verdict { valid, badSignature, expired };

    // The query part (without "?") that makes `path` usable with `method`
    // until `expiresAt` (seconds since 1970).
    std::string query(const std::string& method, const std::string& path, std::int64_t expiresAt) const;
    // Checks the "expires" and "signature" values of a request's query.
    // A signature that does not match wins over an expired date.
    Verdict check(const std::string& method, const std::string& path, const std::string& expires,
                  const std::string& signature, std::int64_t nowSeconds) const;

private:
    std::string signature(const std::string& method, const std::string& path, const std::string& expires) const;
    std::string secret_;
};

} // namespace orvane::emulator
