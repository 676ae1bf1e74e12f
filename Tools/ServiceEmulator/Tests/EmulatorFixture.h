/*
 * Runs a ServiceEmulator inside the test process and reaches it through a real HTTP client.
 * Starting parses a seed, starts the server on port 0 and points the client at the port the server
 * then reports; a test can start again with another seed or state directory. The free helpers
 * prepare digests and request paths and read JSON replies, with JSON null standing for a request
 * that got no response.
 */
#pragma once
// Shared pieces of the emulator's tests: a temporary directory per test, a
// small seed, and an emulator served in the test process.

#include "Tools/ServiceEmulator/Sources/Digest.h"
#include "Tools/ServiceEmulator/Sources/Seed.h"
#include "Tools/ServiceEmulator/Sources/ServiceEmulator.h"

#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/Digest.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace orvane::emulator::testing {

// mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
// and afterwards the string holds the real name. Throws if the directory cannot be made.
inline std::filesystem::path makeTempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "emulator-test.XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

struct TempDirectory {
    std::filesystem::path path = makeTempDirectory();
    ~TempDirectory() {
        std::error_code ec;
        // The error_code form reports failure without throwing, which matters in a destructor.
        std::filesystem::remove_all(path, ec);
    }
};

// Tests rely on these identifiers, names and sizes. Item 120 gives a size but no content, while
// old.txt and mine.txt have no identifier of their own.
inline const char* smallSeedText() {
    return R"({
      "client": {"id": "test-client", "secret": "test-secret"},
      "enterprise": {"name": "Example Team", "storageType": "OBJECT STORAGE"},
      "users": [{"login": "alice", "password": "wonderland", "email": "alice@example.com"},
                {"login": "guest", "password": "visit", "email": "guest@example.com", "visitor": true}],
      "volumes": [
        {"id": "100", "name": "Sales", "role": "editor", "items": [
          {"id": "110", "name": "Docs", "items": [{"id": "111", "name": "plan.txt", "content": "the plan"}]},
          {"id": "120", "name": "photo.png", "size": 2000},
          {"id": "130", "name": "notes.txt", "content": "notes", "mtime": "2024-05-01T12:00:00Z"}]},
        {"id": "200", "name": "Archive", "role": "viewer", "items": [{"name": "old.txt", "content": "old"}]}
      ],
      "myFolder": {"items": [{"name": "mine.txt", "content": "mine"}]}
    })";
}

inline nlohmann::json parse(const httplib::Result& result) {
    if (!result) return nullptr;
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing.
    return nlohmann::json::parse(result->body, nullptr, false);
}

inline std::string md5Base64(const std::string& bytes) {
    return foundation::base64EncodedString(foundation::MD5::hash(bytes));
}
inline std::string md5Hex(const std::string& bytes) { return toHex(foundation::MD5::hash(bytes)); }

// The path and query of an absolute address on the emulator.
inline std::string pathAndQuery(const std::string& address) {
    auto start = address.find('/', address.find("//") + 2);
    return address.substr(start);
}

class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override { startEmulator(); }

    // Also serves as a restart: the old client and emulator go first, so two emulators never share
    // a state directory. The port is read only after start, which is when port 0 has become a real
    // one.
    void startEmulator(std::optional<std::filesystem::path> stateDirectory = std::nullopt,
                       const std::string& seedText = smallSeedText()) {
        client_.reset();
        emulator_.reset();
        emulator_ = std::make_unique<ServiceEmulator>(parseSeed(seedText), stateDirectory);
        emulator_->start(0);
        client_ = std::make_unique<httplib::Client>("127.0.0.1", emulator_->port());
        client_->set_read_timeout(60, 0);
        client_->set_write_timeout(60, 0);
    }

    // After this, emulator() and client() must not be used until startEmulator has run again,
    // since both dereference pointers that are now null.
    void stopEmulator() {
        client_.reset();
        emulator_.reset();
    }

    ServiceEmulator& emulator() { return *emulator_; }
    httplib::Client& client() { return *client_; }

    // The digest is sent exactly as given, so a test can pass a wrong one, or none to leave the
    // header out.
    httplib::Result putPart(const std::string& key, std::uint64_t number, const std::string& body,
                            std::optional<std::string> contentMD5) {
        httplib::Headers headers;
        if (contentMD5) headers.emplace("Content-MD5", *contentMD5);
        return client().Put(pathAndQuery(emulator().partAddress(key, number)).c_str(), headers, body,
                            "application/octet-stream");
    }

    // Fetches the list anew on each call and returns a copy of the matching item, or JSON null if
    // no path matches or no response came.
    nlohmann::json adminItemAt(const std::string& path) {
        for (const auto& item : parse(client().Get("/_emulator/items")))
            if (item["path"] == path) return item;
        return nullptr;
    }

    // Declared before the client so that it is destroyed after it, the same order stopEmulator
    // uses.
    std::unique_ptr<ServiceEmulator> emulator_;
    std::unique_ptr<httplib::Client> client_;
};

} // namespace orvane::emulator::testing
