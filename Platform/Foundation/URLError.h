// The NSURLErrorDomain codes that URL session tasks fail with, beyond the
// ones every module shares (unknown, cancelled, bad URL, timed out: see
// Error.h), and the one way such an error is made.
//
// Every task failure is a `foundation::Error` in NSURLErrorDomain whose user
// info holds only a localized description: a sentence naming what failed
// (for a transport failure, libcurl's message, which names at most the host).
// No error carries a request's query, header fields or body.
//
// NOTE: codes are append-only; they are the values callers compare against.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Foundation/Error.h"

namespace foundation {

inline constexpr std::int64_t NSURLErrorUnsupportedURL = -1002;
inline constexpr std::int64_t NSURLErrorCannotFindHost = -1003;
inline constexpr std::int64_t NSURLErrorCannotConnectToHost = -1004;
inline constexpr std::int64_t NSURLErrorNetworkConnectionLost = -1005;
inline constexpr std::int64_t NSURLErrorHTTPTooManyRedirects = -1007;
inline constexpr std::int64_t NSURLErrorNotConnectedToInternet = -1009;
inline constexpr std::int64_t NSURLErrorBadServerResponse = -1011;
inline constexpr std::int64_t NSURLErrorCannotDecodeContentData = -1016;
inline constexpr std::int64_t NSURLErrorRequestBodyStreamExhausted = -1021;
inline constexpr std::int64_t NSURLErrorFileDoesNotExist = -1100;
inline constexpr std::int64_t NSURLErrorNoPermissionsToReadFile = -1102;
inline constexpr std::int64_t NSURLErrorSecureConnectionFailed = -1200;
inline constexpr std::int64_t NSURLErrorServerCertificateUntrusted = -1202;
inline constexpr std::int64_t NSURLErrorCannotCreateFile = -3000;
inline constexpr std::int64_t NSURLErrorCannotWriteToFile = -3003;

// An NSURLErrorDomain error with `code` and `description` as its localized
// description.
Error makeURLError(std::int64_t code, std::string description);

}  // namespace foundation
