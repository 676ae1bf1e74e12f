#pragma once
// Small helpers the route files share.

#include "Platform/Foundation/Digest.h"

#include <nlohmann/json.hpp>

#include <string>

namespace httplib {
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

namespace orvane::emulator {

void sendError(httplib::Response& res, int status, const std::string& code, const std::string& message);
void sendJson(httplib::Response& res, const nlohmann::json& body, int status = 200);
// The request's JSON body ({} when empty); throws a 400 ServiceError.
nlohmann::json parseJsonBody(const httplib::Request& req);
// Reads and discards a streamed body, so the connection stays usable.
void drainBody(const httplib::ContentReader& reader);

} // namespace orvane::emulator

#include <cstdint>
#include <filesystem>

namespace orvane::emulator {

struct ReceivedBody {
    std::uint64_t size = 0;
    foundation::MD5::Digest md5{};
};

// Streams the body into `path` chunk by chunk, computing its MD5 on the way;
// throws a 500 ServiceError when the file cannot be written.
ReceivedBody receiveBody(const httplib::ContentReader& reader, const std::filesystem::path& path);

// Answers with the bytes of the file at `path`, read in chunks as the
// connection takes them (one buffer per answer); throws a 500 ServiceError
// when it cannot be opened.
void sendFile(httplib::Response& res, const std::filesystem::path& path);

} // namespace orvane::emulator
