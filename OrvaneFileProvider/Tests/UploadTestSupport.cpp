/*
 * Gives the multipart upload tests their ground: a clock whose sleeps return at once, a fixture
 * that makes an extension against the emulator, and helpers that read the emulator's state through
 * its admin requests. Setup swaps things the whole process shares (the clock, the retry policy,
 * the system connection) and teardown swaps them again, so the two must stay paired. Setup empties
 * the emulator's request log last, so that sign-in and start-up do not count in a test's totals.
 */
#include "UploadTestSupport.h"

#include <fstream>
#include <thread>

#include "Common/WebConnection.h"
#include "Platform/FileProvider/Framework/Manager.h"
#include "Platform/FileProvider/System/LocalSystem.h"
#include "Platform/Foundation/Digest.h"

namespace orvane::testing {

using namespace std::chrono_literals;

foundation::Clock::TimePoint InstantClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

// A stop already requested returns false and records nothing. Otherwise the length is noted before
// time moves: at 0 ms, a deadline of 2 ms records 2 ms and sets the time to 2 ms. A deadline
// already past is recorded as a negative length and leaves the time as it is.
bool InstantClock::sleepUntil(TimePoint deadline, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mutex_);
    sleeps_.push_back(deadline - now_);
    if (deadline > now_) now_ = deadline;
    return true;
}

std::vector<foundation::Clock::Duration> InstantClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void InstantClock::clearSleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
}

void UploadTest::SetUp() {
    EmulatorTest::SetUp();
    signIn();
    fileprovider::Manager::installSystemConnection(std::make_shared<fileprovider::LocalSystem>(domain()));
    extension_ = std::make_shared<Extension>(domain());
    ASSERT_FALSE(extension_->refusal());
    previousClock_ = foundation::Clock::setShared(clock_);
    WebConnection::setRetryPolicy({4, 2ms, 2.0});
    emulator_->admin("DELETE", "/requests");
}

void UploadTest::TearDown() {
    // Let go first, while the test's clock and system connection are still installed.
    extension_.reset();
    foundation::Clock::setShared(previousClock_);
    WebConnection::setRetryPolicy({});
    fileprovider::Manager::installSystemConnection(nullptr);
}

std::filesystem::path UploadTest::makeFile(const std::string& name, std::int64_t size) const {
    const auto path = environment_->root() / "home" / name;
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    // The pattern follows the offset in the whole file, not in the block: byte 0 is 7, byte 1 is
    // 38, byte 9 is 286 mod 256 = 30. A size of 0 skips the loop and leaves an empty file.
    for (std::int64_t offset = 0; offset < size;) {
        const auto length = static_cast<std::size_t>(std::min<std::int64_t>(size - offset, block.size()));
        for (std::size_t i = 0; i < length; ++i) {
            block[i] = static_cast<char>(((offset + static_cast<std::int64_t>(i)) * 31 + 7) % 256);
        }
        out.write(block.data(), static_cast<std::streamsize>(length));
        offset += static_cast<std::int64_t>(length);
    }
    return path;
}

std::string UploadTest::md5Hex(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    foundation::MD5 digest;
    std::vector<char> block(1 << 20);
    // A short last block makes read fail but leaves its length in gcount; the second condition
    // keeps those bytes in the digest.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        digest.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    }
    std::string hex;
    for (const auto byte : digest.finalize()) {
        static const char* digits = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

int UploadTest::requests(const std::string& method, const std::string& pathPrefix) const {
    const auto [status, body] = emulator_->admin("GET", "/requests");
    int count = 0;
    for (const auto& request : nlohmann::json::parse(body)) {
        if (request.value("status", 0) == 401) continue;
        if (request.value("method", "") == method && request.value("path", "").rfind(pathPrefix, 0) == 0) ++count;
    }
    return count;
}

nlohmann::json UploadTest::storedItem(const std::string& identifier) const {
    const auto [status, body] = emulator_->admin("GET", "/items");
    for (const auto& item : nlohmann::json::parse(body)) {
        if (item.value("id", "") == identifier) return item;
    }
    return nullptr;
}

nlohmann::json UploadTest::openUploads() const { return nlohmann::json::parse(emulator_->admin("GET", "/uploads").second); }

void UploadTest::arm(const nlohmann::json& fault) const {
    // A failed assertion below ends this helper only, not the test that called it.
    const auto [status, body] = emulator_->admin("POST", "/faults", fault.dump());
    ASSERT_EQ(status, 201) << body;
}

int UploadTest::partFiles() const {
    int count = 0;
    std::error_code ec;
    // With the error code given, a directory that cannot be opened yields no entries and so a
    // count of 0.
    for (const auto& entry : std::filesystem::directory_iterator(extension_->tempDir(), ec)) {
        if (entry.path().extension() == ".part") ++count;
    }
    return count;
}

bool UploadTest::eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace orvane::testing
