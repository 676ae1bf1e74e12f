/*
 * Makes and checks expiring queries for one method and path. query() and check() share
 * signature(), which signs the expiry as text.
 */
#include "Tools/ServiceEmulator/Sources/AddressSigner.h"

#include "Tools/ServiceEmulator/Sources/Digest.h"

#include <charconv>

namespace orvane::emulator {

AddressSigner::AddressSigner() : secret_(randomHex(32)) {}

AddressSigner::AddressSigner(std::string secret) : secret_(std::move(secret)) {}

std::string AddressSigner::signature(const std::string& method, const std::string& path,
                                     const std::string& expires) const {
    // The line breaks keep neighbouring fields from running together into the same signed text.
    return toHex(hmacSha256(secret_, method + "\n" + path + "\n" + expires));
}

std::string AddressSigner::query(const std::string& method, const std::string& path, std::int64_t expiresAt) const {
    std::string expires = std::to_string(expiresAt);
    return "expires=" + expires + "&signature=" + signature(method, path, expires);
}

AddressSigner::Verdict AddressSigner::check(const std::string& method, const std::string& path,
                                            const std::string& expires, const std::string& signatureText,
                                            std::int64_t nowSeconds) const {
    std::int64_t expiresAt = 0;
    auto [end, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), expiresAt);
    // from_chars stops at the first character it cannot use, so the end test refuses "12x".
    if (expires.empty() || ec != std::errc() || end != expires.data() + expires.size()) return Verdict::badSignature;
    if (!constantTimeEqual(signature(method, path, expires), signatureText)) return Verdict::badSignature;
    // The expiry second itself still counts: with expiresAt 100, a request at 100 is valid and one
    // at 101 is expired.
    return nowSeconds > expiresAt ? Verdict::expired : Verdict::valid;
}

} // namespace orvane::emulator
