// What the browsing and download tests share: a seed with large folders, an
// enumeration observer that records what it was told, and the extension
// made in the test process over a system of its own.
#pragma once

#include <condition_variable>
#include <fstream>
#include <iomanip>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "IntegrationSupport.h"
#include "OrvaneFileProvider/Extension.h"
#include "Platform/FileProvider/Framework/EnumerationObserver.h"
#include "Platform/FileProvider/System/LocalSystem.h"

namespace orvane::testing {

using namespace std::chrono_literals;

// "<prefix>00000", "<prefix>00001", ...: names in the service's (byte) order.
inline std::string numberedName(const std::string& prefix, int index) {
    std::ostringstream name;
    name << prefix << std::setw(5) << std::setfill('0') << index;
    return name.str();
}

inline nlohmann::json numberedFiles(const std::string& prefix, int count) {
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < count; ++i) files.push_back({{"name", numberedName(prefix, i)}, {"content", "x"}});
    return files;
}

// The demonstration seed with a further volume "Big" (viewer) holding the
// folders "Empty", "Exactly200" (200 files) and "Many450" (450 files), and,
// when `hugeCount` is positive, "Huge" with that many files.
inline std::filesystem::path writeBrowsingSeed(const std::filesystem::path& folder, int hugeCount = 0) {
    std::ifstream in(DEMO_SEED_PATH);
    auto seed = nlohmann::json::parse(in);
    nlohmann::json folders = {{{"name", "Empty"}, {"items", nlohmann::json::array()}},
                              {{"name", "Exactly200"}, {"items", numberedFiles("e", 200)}},
                              {{"name", "Many450"}, {"items", numberedFiles("m", 450)}}};
    if (hugeCount > 0) folders.push_back({{"name", "Huge"}, {"items", numberedFiles("h", hugeCount)}});
    seed["volumes"].push_back({{"name", "Big"}, {"role", "viewer"}, {"items", folders}});
    const auto path = folder / "browsing-seed.json";
    std::ofstream(path) << seed.dump();
    return path;
}

// Waits until `condition` holds, for at most a minute; its last value.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Records one enumerateItems answer.
class RecordingObserver final : public fileprovider::EnumerationObserver {
public:
    explicit RecordingObserver(std::optional<std::int64_t> pageSize = std::nullopt) : pageSize_(pageSize) {}

    void didEnumerateItems(std::vector<std::shared_ptr<const fileprovider::Item>> batch) override {
        std::lock_guard lock(mutex_);
        ++batches;
        for (auto& item : batch) items.push_back(std::move(item));
    }
    void finishEnumeratingUpToPage(std::optional<fileprovider::Page> page) override {
        std::lock_guard lock(mutex_);
        ++finishes;
        nextPage = std::move(page);
        changed_.notify_all();
    }
    void finishEnumeratingWithError(foundation::Error answered) override {
        std::lock_guard lock(mutex_);
        ++finishes;
        error = std::move(answered);
        changed_.notify_all();
    }
    std::optional<std::int64_t> suggestedPageSize() const override { return pageSize_; }

    // True once a finishing call came; the fields are then stable.
    bool wait(std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return finishes > 0; });
    }

    int batches = 0;
    int finishes = 0;
    std::vector<std::shared_ptr<const fileprovider::Item>> items;
    std::optional<fileprovider::Page> nextPage;
    std::optional<foundation::Error> error;

private:
    const std::optional<std::int64_t> pageSize_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// The extension in this process, with the seed above.
class BrowsingTest : public EmulatorTest {
protected:
    std::filesystem::path seed() override { return writeBrowsingSeed(environment_->root()); }
    void TearDown() override { fileprovider::Manager::installSystemConnection(nullptr); }

    fileprovider::Domain domain() const { return fileprovider::Domain(host(), "Orvane"); }

    // A new extension over a new system (which knows only the root).
    std::shared_ptr<Extension> make() {
        system_ = std::make_shared<fileprovider::LocalSystem>(domain());
        fileprovider::Manager::installSystemConnection(system_);
        return std::make_shared<Extension>(domain());
    }

    // One page of `container`, answered; the items are recorded in the
    // system, as the system does.
    std::shared_ptr<RecordingObserver> listPage(Extension& extension, const fileprovider::ItemIdentifier& container,
                                                fileprovider::Page page = fileprovider::Page::initialPageSortedByName(),
                                                std::optional<std::int64_t> pageSize = std::nullopt) {
        auto observer = std::make_shared<RecordingObserver>(pageSize);
        extension.enumerator(container, fileprovider::Request())->enumerateItems(observer, std::move(page));
        EXPECT_TRUE(observer->wait()) << "no answer for " << container;
        for (const auto& item : observer->items) system_->record(*item);
        return observer;
    }

    // Requests the emulator received for exactly this path, or for paths
    // beginning with it when `prefix`.  A request refused for its token
    // does not count: the extension's start-up token refresh may replace
    // the token at any time, and the connection then sends the call again.
    int requestsFor(const std::string& path, bool prefix = false) const {
        const auto [status, body] = emulator_->admin("GET", "/requests");
        int count = 0;
        for (const auto& request : nlohmann::json::parse(body)) {
            const std::string seen = request.value("path", "");
            if (request.value("status", 0) == 401) continue;
            if (prefix ? seen.rfind(path, 0) == 0 : seen == path) ++count;
        }
        return count;
    }
    void clearRequests() const { emulator_->admin("DELETE", "/requests"); }

    void armFault(const nlohmann::json& fault) const {
        const auto [status, body] = emulator_->admin("POST", "/faults", fault.dump());
        ASSERT_EQ(status, 201) << body;
    }

    std::shared_ptr<fileprovider::LocalSystem> system_;
};

}  // namespace orvane::testing
