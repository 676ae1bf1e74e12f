// The extension's optional roles (custom actions, thumbnails) as the system
// drives them through the plug-in, against the emulator, and through
// fileproviderctl.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Common/OrvaneError.h"
#include "IntegrationSupport.h"
#include "OrvaneFileProvider/CustomActions.h"
#include "Platform/Desktop/Pasteboard.h"
#include "Platform/FileProvider/Framework/DomainStorage.h"
#include "Platform/FileProvider/System/ExtensionHost.h"
#include "Platform/Foundation/Progress.h"

namespace orvane {
namespace {

using fileprovider::ItemIdentifier;
using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RoleIntegrationTest : public testing::EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        // Downloads and the recorders' journal in folders of this test, set
        // before the plug-in starts any thread.
        temporary_ = environment_->root() / "tmp";
        std::filesystem::create_directories(temporary_);
        ::setenv("TMPDIR", temporary_.c_str(), 1);
        journal_ = environment_->root() / "desktop.jsonl";
        ::setenv(desktop::kRecordingFileVariable, journal_.c_str(), 1);
        signIn();
        host_ = std::make_unique<fileprovider::ExtensionHost>(domain(), EXTENSION_PLUGIN_PATH);
    }

    fileprovider::Domain domain() const { return fileprovider::Domain(host(), "Orvane"); }

    std::string identifierOf(const std::string& name) const {
        const auto [status, body] = emulator_->admin("GET", "/items");
        for (const auto& item : nlohmann::json::parse(body)) {
            if (item.value("name", "") == name) return item.at("id").get<std::string>();
        }
        ADD_FAILURE() << "no seeded item " << name;
        return "";
    }

    int requestsFor(const std::string& prefix) const {
        const auto [status, body] = emulator_->admin("GET", "/requests");
        int count = 0;
        for (const auto& request : nlohmann::json::parse(body)) {
            if (request.value("path", "").rfind(prefix, 0) == 0) ++count;
        }
        return count;
    }

    void arm(const nlohmann::json& fault) const {
        ASSERT_EQ(emulator_->admin("POST", "/faults", fault.dump()).first, 201);
    }
    // The count left of the first armed fault (a fault is used up when a
    // request arrives, before it is answered).
    int remainingFaultCount() const {
        const auto faults = nlohmann::json::parse(emulator_->admin("GET", "/faults").second);
        return faults.empty() ? 0 : faults.at(0).value("count", 0);
    }

    std::filesystem::path temporary_;
    std::filesystem::path journal_;
    std::unique_ptr<fileprovider::ExtensionHost> host_;
};

// ---- custom actions ------------------------------------------------------

// What one action did: its completion's error and what reached the
// (recording) pasteboard and workspace.
struct ActionOutcome {
    int completions = 0;
    fileprovider::OptionalError error;
    std::vector<std::string> journal;  // "clear", "copy TEXT", "open URL"
};

class CustomActionTest : public RoleIntegrationTest {
protected:
    ActionOutcome perform(std::string_view action, const std::vector<std::string>& items) {
        std::filesystem::remove(journal_);
        std::vector<ItemIdentifier> identifiers;
        for (const auto& item : items) identifiers.emplace_back(item);
        ActionOutcome outcome;
        auto* actions = host_->extension().customActions();
        EXPECT_NE(actions, nullptr);
        if (!actions) return outcome;
        const auto progress = actions->performAction(std::string(action), identifiers,
                                                     [&](fileprovider::OptionalError error) {
                                                         ++outcome.completions;
                                                         outcome.error = std::move(error);
                                                     });
        // Answered before the progress comes back; cancelling changes nothing.
        EXPECT_EQ(outcome.completions, 1);
        progress->cancel();
        EXPECT_EQ(outcome.completions, 1);
        std::ifstream in(journal_);
        for (std::string line; std::getline(in, line);) {
            const auto record = nlohmann::json::parse(line);
            if (record.value("pasteboard", "") == "clearContents") outcome.journal.push_back("clear");
            if (record.value("pasteboard", "") == "setString") outcome.journal.push_back("copy " + record.value("string", ""));
            if (record.value("workspace", "") == "open") outcome.journal.push_back("open " + record.value("url", ""));
        }
        return outcome;
    }
};

TEST_F(CustomActionTest, CopyAndCopyAndOpenUseTheFirstItemsWebLink) {
    const std::string base = "https://" + host() + "/f/";
    struct Case {
        std::string_view action;
        std::vector<std::string> items;
        std::vector<std::string> journal;
    };
    const std::vector<Case> cases = {
        {kCopyURLActionIdentifier, {"abc"}, {"clear", "copy " + base + "abc"}},
        // The user's own folder is "0" in the web interface.
        {kCopyURLActionIdentifier, {"01"}, {"clear", "copy " + base + "0"}},
        {kCopyURLActionIdentifier, {"first", "second", "third"}, {"clear", "copy " + base + "first"}},
        {kCopyAndOpenURLActionIdentifier, {"abc"}, {"clear", "copy " + base + "abc", "open " + base + "abc"}},
        {kCopyAndOpenURLActionIdentifier, {"01", "abc", "def"}, {"clear", "copy " + base + "0", "open " + base + "0"}},
        // An identifier is one path segment of the link, whatever it holds.
        {kCopyAndOpenURLActionIdentifier,
         {"a/b c?d#e%f"},
         {"clear", "copy " + base + "a%2Fb%20c%3Fd%23e%25f", "open " + base + "a%2Fb%20c%3Fd%23e%25f"}},
        {kCopyURLActionIdentifier, {".."}, {"clear", "copy " + base + "%2E%2E"}},
    };
    for (const auto& c : cases) {
        const auto outcome = perform(c.action, c.items);
        EXPECT_EQ(outcome.error, std::nullopt) << c.items.front();
        EXPECT_EQ(outcome.journal, c.journal) << c.items.front();
    }
}

TEST_F(CustomActionTest, NoItemOrAnUnknownActionIsUnsupportedAndTouchesNothing) {
    const foundation::Error unsupported(foundation::NSCocoaErrorDomain, foundation::NSFeatureUnsupportedError);
    for (const auto& [action, items] : std::vector<std::pair<std::string_view, std::vector<std::string>>>{
             {kCopyURLActionIdentifier, {}},
             {kCopyAndOpenURLActionIdentifier, {}},
             {"com.halvendor.orvane.macos.fileprovider.action.delete", {"abc"}},
             {"", {"abc"}}}) {
        const auto outcome = perform(action, items);
        EXPECT_EQ(outcome.error, unsupported) << action;
        EXPECT_TRUE(outcome.journal.empty()) << action;
    }
}

TEST(WebLink, TheDomainIdentifierMustBeTheWholeAuthority) {
    const ItemIdentifier item("abc");
    for (const std::string domain : {"example.com", "127.0.0.1:8080", "[::1]:8080", "files.example.com:443"}) {
        const auto link = webLink(item, domain);
        ASSERT_TRUE(link) << domain;
        EXPECT_EQ(link->absoluteString(), "https://" + domain + "/f/abc");
    }
    for (const std::string domain : {"", "user@example.com", "example.com/path", "example.com?x=1", "example.com#x",
                                     "example.com:99999", "exa mple.com"}) {
        EXPECT_EQ(webLink(item, domain), std::nullopt) << domain;
    }
}

TEST_F(RoleIntegrationTest, FileproviderctlActionDryRunAndItsErrors) {
    const auto done = ctl({"--domain", host(), "action", std::string(kCopyAndOpenURLActionIdentifier), "01", "x y",
                           "--dry-run"});
    ASSERT_EQ(done.status, 0) << done.err;
    const auto line = nlohmann::json::parse(done.out);
    EXPECT_EQ(line["outcome"], "done");
    EXPECT_EQ(line["items"], (nlohmann::json{"01", "x y"}));
    EXPECT_EQ(line["copied"], (nlohmann::json{"https://" + host() + "/f/0"}));
    EXPECT_EQ(line["opened"], (nlohmann::json{"https://" + host() + "/f/0"}));

    const auto unknown = ctl({"--domain", host(), "action", "nothing", "01", "--dry-run"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err.rfind("error: NSCocoaErrorDomain 3328: ", 0), 0u) << unknown.err;

    // Without the dry run, and with no display, the clipboard says so.
    ::unsetenv(desktop::kRecordingFileVariable);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const auto noClipboard = ctl({"--domain", host(), "action", std::string(kCopyURLActionIdentifier), "abc"});
    EXPECT_EQ(noClipboard.status, 1);
    EXPECT_NE(noClipboard.err.find("error: desktop.DesktopError 1: There is no clipboard"), std::string::npos)
        << noClipboard.err;

    const auto usage = ctl({"--domain", host(), "action"});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err.rfind("error: NSPOSIXErrorDomain 22: ", 0), 0u) << usage.err;
}

// ---- thumbnails ----------------------------------------------------------

// Every per-thumbnail answer of one call, and its final answer.
struct ThumbnailAnswers {
    std::mutex mutex;
    std::condition_variable changed;
    std::multimap<std::string, std::pair<std::optional<fileprovider::Bytes>, fileprovider::OptionalError>> items;
    int completions = 0;
    fileprovider::OptionalError error;
    // Where the downloads go: an image's file is still there while it is
    // handed over.
    std::filesystem::path downloads;
    bool sawDownloadedFile = false;

    auto perThumbnail() {
        return [this](const ItemIdentifier& identifier, std::optional<fileprovider::Bytes> bytes,
                      fileprovider::OptionalError itemError) {
            std::lock_guard lock(mutex);
            if (bytes && !downloads.empty() && !std::filesystem::is_empty(downloads)) sawDownloadedFile = true;
            items.emplace(identifier.rawValue(), std::pair(std::move(bytes), std::move(itemError)));
            changed.notify_all();
        };
    }
    auto completion() {
        return [this](fileprovider::OptionalError callError) {
            std::lock_guard lock(mutex);
            ++completions;
            error = std::move(callError);
            changed.notify_all();
        };
    }
    bool waitForCompletion() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 120s, [&] { return completions > 0; });
    }
};

// The width and height a PNG's header gives.
std::pair<std::uint32_t, std::uint32_t> pngSize(const fileprovider::Bytes& png) {
    const auto word = [&](std::size_t at) {
        return std::uint32_t(png.at(at)) << 24 | std::uint32_t(png.at(at + 1)) << 16 |
               std::uint32_t(png.at(at + 2)) << 8 | std::uint32_t(png.at(at + 3));
    };
    return {word(16), word(20)};
}

class ThumbnailTest : public RoleIntegrationTest {
protected:
    std::shared_ptr<foundation::Progress> fetch(ThumbnailAnswers& answers, const std::vector<std::string>& items,
                                                fileprovider::ThumbnailingExtension::Size size = {64, 64}) {
        std::vector<ItemIdentifier> identifiers;
        for (const auto& item : items) identifiers.emplace_back(item);
        auto* thumbnailing = host_->extension().thumbnailing();
        EXPECT_NE(thumbnailing, nullptr);
        return thumbnailing->fetchThumbnails(identifiers, size, answers.perThumbnail(), answers.completion());
    }
    // The extension's temporary directory, where its URL session downloads.
    std::filesystem::path downloads() const { return fileprovider::DomainStorage(domain()).temporaryDirectory(); }
    bool temporaryFolderIsEmpty() const { return std::filesystem::is_empty(downloads()); }
};

TEST_F(ThumbnailTest, ImagesNonImagesAndMissingItemsInOneCall) {
    const std::string image = identifierOf("storefront.png");
    const std::string text = identifierOf("README.txt");
    ThumbnailAnswers answers;
    answers.downloads = downloads();
    // The size is sent truncated, with a pixel ratio of 2.
    fetch(answers, {image, text, "no-such-item", image}, {63.9, 64.0});
    ASSERT_TRUE(answers.waitForCompletion());
    EXPECT_EQ(answers.error, std::nullopt);
    ASSERT_EQ(answers.items.size(), 4u);
    for (auto [it, end] = answers.items.equal_range(image); it != end; ++it) {
        ASSERT_TRUE(it->second.first);
        EXPECT_FALSE(it->second.second);
        EXPECT_EQ(pngSize(*it->second.first), std::pair(126u, 128u));
    }
    EXPECT_EQ(answers.items.count(image), 2u);
    // A service refusal is the item's error, never its image.
    for (const auto& id : {text, std::string("no-such-item")}) {
        const auto& [bytes, error] = answers.items.find(id)->second;
        EXPECT_FALSE(bytes) << id;
        ASSERT_TRUE(error) << id;
        EXPECT_EQ(error->domain(), OrvaneError::errorDomain);
        EXPECT_EQ(error->code(), static_cast<std::int64_t>(OrvaneError::Case::httpStatus));
        EXPECT_EQ(error->userInfo().at(std::string(httpStatusCodeKey)), foundation::UserInfoValue(std::int64_t(404)));
    }
    EXPECT_EQ(answers.completions, 1);
    EXPECT_TRUE(answers.sawDownloadedFile);
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(ThumbnailTest, AFailingAnswerIsTheItemsErrorAndAnEmptyCallAsksNothing) {
    const std::string image = identifierOf("storefront.png");
    arm({{"method", "GET"}, {"pathPrefix", "/api/v1/items/" + image + "/thumbnail"}, {"action", "status"},
         {"status", 500}, {"body", {{"code", "render_failed"}, {"message", "no renderer"}}}});
    ThumbnailAnswers failing;
    fetch(failing, {image});
    ASSERT_TRUE(failing.waitForCompletion());
    EXPECT_EQ(failing.error, std::nullopt);
    ASSERT_EQ(failing.items.size(), 1u);
    const auto& [bytes, error] = failing.items.begin()->second;
    EXPECT_FALSE(bytes);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->userInfo().at(std::string(httpStatusCodeKey)), foundation::UserInfoValue(std::int64_t(500)));
    EXPECT_TRUE(temporaryFolderIsEmpty());

    // An expired credential is refreshed once and the thumbnail asked for
    // again.
    arm({{"method", "GET"}, {"pathPrefix", "/api/v1/items/" + image + "/thumbnail"}, {"action", "status"},
         {"status", 401}, {"body", {{"code", "tokenExpired"}}}});
    ThumbnailAnswers again;
    fetch(again, {image});
    ASSERT_TRUE(again.waitForCompletion());
    ASSERT_TRUE(again.items.begin()->second.first);
    EXPECT_EQ(remainingFaultCount(), 0);

    emulator_->admin("DELETE", "/requests");
    ThumbnailAnswers empty;
    fetch(empty, {});
    ASSERT_TRUE(empty.waitForCompletion());
    EXPECT_EQ(empty.error, std::nullopt);
    EXPECT_TRUE(empty.items.empty());
    EXPECT_EQ(requestsFor("/api/v1/items/"), 0);
}

TEST_F(ThumbnailTest, CancellingStopsTheDownloadsAndStartsNoFurtherItem) {
    const std::string image = identifierOf("storefront.png");
    // Every thumbnail request is held long enough for the call to be
    // cancelled while the downloads are in flight.
    arm({{"method", "GET"}, {"pathPrefix", "/api/v1/items/" + image + "/thumbnail"}, {"count", 100},
         {"action", "delay"}, {"delayMs", 20000}});
    ThumbnailAnswers answers;
    const auto progress = fetch(answers, std::vector<std::string>(9, image));
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (remainingFaultCount() > 96 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // Four downloads at once, no more.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(remainingFaultCount(), 96);
    progress->cancel();
    ASSERT_TRUE(answers.waitForCompletion());
    EXPECT_EQ(answers.error, foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSUserCancelledError));
    // The four in flight end with the cancellation; the other five never
    // start.
    EXPECT_EQ(answers.items.size(), 4u);
    for (const auto& [id, answer] : answers.items) {
        EXPECT_FALSE(answer.first);
        ASSERT_TRUE(answer.second);
        EXPECT_TRUE(answer.second->is(foundation::NSURLErrorDomain, foundation::NSURLErrorCancelled)) << answer.second->code();
    }
    EXPECT_EQ(remainingFaultCount(), 96);
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(ThumbnailTest, FileproviderctlWritesEachImageAndReportsEachItem) {
    const std::string image = identifierOf("storefront.png");
    const std::string text = identifierOf("README.txt");
    const auto out = environment_->root() / "thumbs";
    const auto result = ctl({"--domain", host(), "thumbnail", image, text, "--size", "32", "--out", out.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("error: orvane.OrvaneError 1: 1 of 2 thumbnails failed", 0), 0u) << result.err;
    std::istringstream lines(result.out);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    const auto written = nlohmann::json::parse(first);
    EXPECT_EQ(written["identifier"], image);
    EXPECT_EQ(written["outcome"], "written");
    const std::filesystem::path file = written["file"].get<std::string>();
    EXPECT_EQ(file, out / (image + ".png"));
    const std::string png = readFile(file);
    EXPECT_EQ(written["size"], png.size());
    EXPECT_EQ(pngSize(fileprovider::Bytes(png.begin(), png.end())), std::pair(64u, 64u));
    const auto failed = nlohmann::json::parse(second);
    EXPECT_EQ(failed["identifier"], text);
    EXPECT_EQ(failed["outcome"], "failed");
    EXPECT_EQ(failed["error"]["domain"], "orvane.OrvaneError");
    // Only the image was written, and nothing half-written beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), std::filesystem::directory_iterator()), 1);

    const auto usage = ctl({"--domain", host(), "thumbnail", image, "--size", "big", "--out", out.string()});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err.rfind("error: NSPOSIXErrorDomain 22: --size takes a number", 0), 0u) << usage.err;
}

}  // namespace
}  // namespace orvane
