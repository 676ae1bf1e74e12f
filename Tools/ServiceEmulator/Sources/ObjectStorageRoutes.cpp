// The object storage: PUT of upload parts to presigned addresses, and GET of
// file contents from download addresses. Both check the address's signature
// and expiry; a part's Content-MD5 header is checked against its body.

#include "Tools/ServiceEmulator/Sources/Digest.h"
#include "Tools/ServiceEmulator/Sources/HttpSupport.h"
#include "Tools/ServiceEmulator/Sources/IsoDate.h"
#include "Tools/ServiceEmulator/Sources/ServiceEmulator.h"

#include "Platform/Foundation/Base64.h"

#include <httplib.h>

#include <charconv>
#include <fstream>

namespace orvane::emulator {

namespace fs = std::filesystem;

namespace {

// 1 MiB: the most one answer holds of its file in memory, whatever the file's size.
constexpr std::size_t downloadChunk = 1 << 20;

// Returns only when the verdict is valid. The time is passed in whole seconds, the unit in which
// partAddress and downloadAddress set the expiry.
void checkAddress(const AddressSigner& signer, const httplib::Request& req) {
    switch (signer.check(req.method, req.path, req.get_param_value("expires"), req.get_param_value("signature"),
                         nowMilliseconds() / 1000)) {
    case AddressSigner::Verdict::valid: return;
    case AddressSigner::Verdict::expired:
        throw ServiceError(403, "address_expired", "the address has expired");
    case AddressSigner::Verdict::badSignature:
        throw ServiceError(403, "signature_mismatch", "the signature of the address does not match");
    }
}

} // namespace

// The file is opened and measured before the response is touched, so a failure can still become a
// 500 answer.
void sendFile(httplib::Response& res, const fs::path& path) {
    struct Source {
        std::ifstream file;
        std::vector<char> buffer = std::vector<char>(downloadChunk);
    };
    // The server calls the provider after this function has returned, so the lambda shares
    // ownership of the stream and buffer. A std::function must be copyable, which a captured
    // ifstream would not be.
    auto source = std::make_shared<Source>();
    source->file.open(path, std::ios::binary);
    std::error_code ec;
    auto size = static_cast<std::size_t>(fs::file_size(path, ec));
    if (!source->file || ec) throw ServiceError(500, "storage_error", "the contents cannot be read");
    res.status = 200;
    res.set_content_provider(size, "application/octet-stream",
                             [source](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // A call may ask for all that is left, and is served at most one buffer: a file of 2.5 MiB
        // goes out as 1 MiB, 1 MiB and 0.5 MiB.
        source->file.seekg(static_cast<std::streamoff>(offset));
        source->file.read(source->buffer.data(),
                          static_cast<std::streamsize>(std::min(length, source->buffer.size())));
        auto n = static_cast<std::size_t>(source->file.gcount());
        // Reading nothing where bytes were promised ends the answer; returning true without
        // writing would have the server ask for the same offset again.
        return n > 0 && sink.write(source->buffer.data(), n);
    });
}

ReceivedBody receiveBody(const httplib::ContentReader& reader, const fs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    foundation::MD5 digest;
    ReceivedBody body;
    bool ok = static_cast<bool>(out);
    reader([&](const char* data, std::size_t length) {
        // After a failed write the rest of the body is still read but no longer stored, so the
        // error can be answered once the client has finished sending.
        if (ok) {
            out.write(data, static_cast<std::streamsize>(length));
            ok = static_cast<bool>(out);
        }
        digest.update(std::string_view(data, length));
        body.size += length;
        return true;
    });
    // Closing flushes the last buffered bytes, so a full disk may show up only here; the stream is
    // therefore tested again afterwards.
    out.close();
    if (!ok || !out) {
        std::error_code ec;
        fs::remove(path, ec);
        throw ServiceError(500, "storage_error", "the body cannot be stored");
    }
    body.md5 = digest.finalize();
    return body;
}

void ServiceEmulator::addObjectStorageRoutes() {
    streamingRoute("PUT", R"(/storage/uploads/([0-9a-f]+)/([0-9]+))",
                   [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::uint64_t number = 0;
        // The reference keeps the temporary string alive for the pointers from_chars works with.
        const std::string& text = req.matches[2].str();
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        // The body has not been read yet, so a refusal drains it first. The address is judged
        // before the part number: a bad signature answers 403 even if the number is bad too.
        try {
            checkAddress(signer_, req);
            if (ec != std::errc() || end != text.data() + text.size() || number < 1 ||
                number > ServiceState::maxPartNumber)
                throw ServiceError(400, "invalid_part_number", "part numbers run from 1 to 10000");
            // The result is not used; the call is here so that a ServiceError from it refuses the
            // part before its body is received.
            state_->upload(req.matches[1].str());
        } catch (const ServiceError&) {
            drainBody(reader);
            throw;
        }
        std::optional<std::vector<std::uint8_t>> expected;
        if (req.has_header("Content-MD5")) {
            expected = foundation::base64Decoded(req.get_header_value("Content-MD5"));
            // The length check also keeps the later std::equal within the 16 bytes of body.md5.
            if (!expected || expected->size() != foundation::MD5::digestLength) {
                drainBody(reader);
                throw ServiceError(400, "invalid_digest", "the Content-MD5 header is not a Base64 MD5 digest");
            }
        }
        // The body goes to a file of its own and reaches storePart only once its digest has
        // passed. receiveBody removes the file when it fails itself; from its return on, this
        // handler has to.
        fs::path incoming = state_->incomingPath();
        ReceivedBody body = receiveBody(reader, incoming);
        if (expected && !std::equal(expected->begin(), expected->end(), body.md5.begin())) {
            std::error_code removeError;
            fs::remove(incoming, removeError);
            throw ServiceError(400, "bad_digest", "the Content-MD5 header does not match the body received");
        }
        try {
            StoredPart part = state_->storePart(req.matches[1].str(), number, incoming, body.size, toHex(body.md5));
            res.status = 200;
            res.set_header("ETag", "\"" + part.etag + "\"");
        } catch (...) {
            // The error_code form does not throw, so the exception being handled is the one that
            // reaches the client.
            std::error_code removeError;
            fs::remove(incoming, removeError);
            throw;
        }
    });

    // The pattern lets an identifier contain slashes. The address is checked before the identifier
    // is looked up, so an unsigned request learns nothing about which files exist.
    route("GET", R"(/storage/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        checkAddress(signer_, req);
        sendFile(res, state_->contentPath(req.matches[1].str()));
    });
}

} // namespace orvane::emulator
