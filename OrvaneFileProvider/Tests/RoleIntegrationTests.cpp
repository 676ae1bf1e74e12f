// The extension's optional roles (custom actions, thumbnails) as the system
// drives them through the plug-in, against the emulator, and through
// fileproviderctl.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Common/Date.h"
#include "Common/OrvaneError.h"
#include "IntegrationSupport.h"
#include "OrvaneFileProvider/CustomActions.h"
#include "OrvaneFileProvider/Enumerator/PageToken.h"
#include "Platform/Desktop/Pasteboard.h"
#include "Platform/FileProvider/Framework/DomainStorage.h"
#include "Platform/FileProvider/System/ExtensionHost.h"
#include "Platform/Foundation/Progress.h"

namespace orvane {
namespace {

using fileprovider::ItemIdentifier;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as they are on disk, so the length of the result can be compared
// with a reported file size. A file that cannot be opened gives an empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Shared fixture for the action, thumbnail and search tests below. It gives a test its own plug-in
// host, and the helpers read the emulator's request log and fault list, so a test can check what
// was asked of the service as well as what came back.
class RoleIntegrationTest : public testing::EmulatorTest {
protected:
    void SetUp() override {
        // Comes first because the lines below already use environment_.
        EmulatorTest::SetUp();
        // Downloads and the recorders' journal in folders of this test, set
        // before the plug-in starts any thread.
        temporary_ = environment_->root() / "tmp";
        std::filesystem::create_directories(temporary_);
        ::setenv("TMPDIR", temporary_.c_str(), 1);
        // This only names the file; nothing is created here. A reader has to accept that it may
        // not exist yet.
        journal_ = environment_->root() / "desktop.jsonl";
        ::setenv(desktop::kRecordingFileVariable, journal_.c_str(), 1);
        // Signing in comes before the host is made, so the extension starts with the session
        // already there.
        signIn();
        host_ = std::make_unique<fileprovider::ExtensionHost>(domain(), EXTENSION_PLUGIN_PATH);
    }

    // The identifier is host(), the same value the tests pass to fileproviderctl as --domain, so
    // the in-process host and the command-line tool address one domain.
    fileprovider::Domain domain() const { return fileprovider::Domain(host(), "Orvane"); }

    // Requests for paths beginning with `prefix`, but those answered 401: a
    // request may be sent again after the start-up token refresh.
    int requestsFor(const std::string& prefix) const {
        const auto [status, body] = emulator_->admin("GET", "/requests");
        int count = 0;
        for (const auto& request : nlohmann::json::parse(body)) {
            // rfind with position 0 tests only the start of the path, so it works as a "starts
            // with" check. A logged request without a status reads as 0 and is counted.
            if (request.value("path", "").rfind(prefix, 0) == 0 && request.value("status", 0) != 401) ++count;
        }
        return count;
    }

    // ASSERT_EQ needs a function returning void, and on failure it leaves only this function: the
    // calling test goes on with the failure recorded.
    void arm(const nlohmann::json& fault) const {
        ASSERT_EQ(emulator_->admin("POST", "/faults", fault.dump()).first, 201);
    }
    // The count left of the first armed fault (a fault is used up when a
    // request arrives, before it is answered).
    int remainingFaultCount() const {
        const auto faults = nlohmann::json::parse(emulator_->admin("GET", "/faults").second);
        // An empty list and a fault without a count both read as 0. Only the first fault is looked
        // at, so a test that relies on the number should have its own fault at the head of the
        // list.
        return faults.empty() ? 0 : faults.at(0).value("count", 0);
    }

    std::filesystem::path temporary_;
    std::filesystem::path journal_;
    // Declared last, so it is destroyed before the two paths above and before the members of the
    // base class.
    std::unique_ptr<fileprovider::ExtensionHost> host_;
};

// ---- custom actions ------------------------------------------------------

// What one action did: its completion's error and what reached the
// (recording) pasteboard and workspace.
struct ActionOutcome {
    int completions = 0;
    fileprovider::OptionalError error;
    // Entries stand in the order they were recorded, so comparing the whole vector also checks
    // that clearing comes before copying and copying before opening.
    std::vector<std::string> journal;  // "clear", "copy TEXT", "open URL"
};

class CustomActionTest : public RoleIntegrationTest {
protected:
    // Runs one action in the loaded extension and turns the recorded journal into short strings.
    // The journal is deleted first, so the outcome holds only what this action did; removing a
    // file that does not exist is no error.
    ActionOutcome perform(std::string_view action, const std::vector<std::string>& items) {
        std::filesystem::remove(journal_);
        std::vector<ItemIdentifier> identifiers;
        for (const auto& item : items) identifiers.emplace_back(item);
        ActionOutcome outcome;
        auto* actions = host_->extension().customActions();
        EXPECT_NE(actions, nullptr);
        // EXPECT_NE records a failure but does not stop, so this return is what prevents the call
        // through a null pointer. The outcome then has 0 completions and an empty journal.
        if (!actions) return outcome;
        const auto progress = actions->performAction(std::string(action), identifiers,
                                                     [&](fileprovider::OptionalError error) {
                                                         // The callback writes to a local of perform through
                                                         // a reference, which relies on the completion
                                                         // running before perform returns. The count, rather
                                                         // than a flag, would show a second call.
                                                         ++outcome.completions;
                                                         outcome.error = std::move(error);
                                                     });
        // Answered before the progress comes back; cancelling changes nothing.
        EXPECT_EQ(outcome.completions, 1);
        // Cancelling a finished action must not call the completion again, so the count is checked
        // once more afterwards.
        progress->cancel();
        EXPECT_EQ(outcome.completions, 1);
        std::ifstream in(journal_);
        // The journal has one JSON object per line. A key that is absent reads as an empty string
        // and matches none of the three tests, and if no journal was written the loop does not
        // run, which leaves the outcome's journal empty.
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
    // The cases cover the first item winning over later ones, "01" becoming "0", and escaping. In
    // "a/b c?d#e%f" the slash, space, question mark, hash and percent sign become %2F, %20, %3F,
    // %23 and %25; left alone, they would split the path or start a query or fragment. ".." is
    // written %2E%2E so that the link does not contain a plain parent-folder segment.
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
        // front() needs a non-empty list, which holds because all the cases above name at least
        // one item.
        EXPECT_EQ(outcome.error, std::nullopt) << c.items.front();
        EXPECT_EQ(outcome.journal, c.journal) << c.items.front();
    }
}

// The first two cases pair a known action with no items, the last two an unknown or empty action
// with a valid-looking item, so either reason alone has to be enough for the refusal.
TEST_F(CustomActionTest, NoItemOrAnUnknownActionIsUnsupportedAndTouchesNothing) {
    const foundation::Error unsupported(foundation::NSCocoaErrorDomain, foundation::NSFeatureUnsupportedError);
    for (const auto& [action, items] : std::vector<std::pair<std::string_view, std::vector<std::string>>>{
             {kCopyURLActionIdentifier, {}},
             {kCopyAndOpenURLActionIdentifier, {}},
             {"com.halvendor.orvane.macos.fileprovider.action.delete", {"abc"}},
             {"", {"abc"}}}) {
        // perform also checks that a refused action still completes exactly once.
        const auto outcome = perform(action, items);
        EXPECT_EQ(outcome.error, unsupported) << action;
        EXPECT_TRUE(outcome.journal.empty()) << action;
    }
}

TEST(WebLink, TheDomainIdentifierMustBeTheWholeAuthority) {
    const ItemIdentifier item("abc");
    // webLink is called directly here, so a plain TEST is enough and no emulator is started. A
    // port and a bracketed IPv6 address are accepted parts of an authority.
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
    const std::string readme = identifierOf("README.txt");
    // Two items are passed to show that the output lists both as the action's items while the
    // copied and opened links come from the first alone.
    const auto done = ctl({"--domain", host(), "action", std::string(kCopyAndOpenURLActionIdentifier), "01", readme,
                           "--dry-run"});
    ASSERT_EQ(done.status, 0) << done.err;
    const auto line = nlohmann::json::parse(done.out);
    EXPECT_EQ(line["outcome"], "done");
    EXPECT_EQ(line["items"], (nlohmann::json{"01", readme}));
    EXPECT_EQ(line["copied"], (nlohmann::json{"https://" + host() + "/f/0"}));
    EXPECT_EQ(line["opened"], (nlohmann::json{"https://" + host() + "/f/0"}));

    // An item that does not exist fails the action, whichever place it has.
    for (const std::vector<std::string>& items : {std::vector<std::string>{"x y"}, {"01", "x y"}}) {
        std::vector<std::string> arguments{"--domain", host(), "action", std::string(kCopyAndOpenURLActionIdentifier)};
        arguments.insert(arguments.end(), items.begin(), items.end());
        arguments.push_back("--dry-run");
        const auto missing = ctl(arguments);
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.out, "");
        // Only the start of the message is fixed, domain and code; the text after it is free to
        // change. Empty standard output shows that no partial result was printed before the error.
        EXPECT_EQ(missing.err.rfind("error: NSFileProviderErrorDomain -1005: ", 0), 0u) << missing.err;
    }

    const auto unknown = ctl({"--domain", host(), "action", "nothing", "01", "--dry-run"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err.rfind("error: NSCocoaErrorDomain 3328: ", 0), 0u) << unknown.err;

    // Without the dry run, and with no display, the clipboard says so.
    ::unsetenv(desktop::kRecordingFileVariable);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // This has to come after the dry-run calls, since the recording variable is gone from here on.
    // SetUp sets that variable again for the next test of this fixture.
    const auto noClipboard = ctl({"--domain", host(), "action", std::string(kCopyURLActionIdentifier), "01"});
    EXPECT_EQ(noClipboard.status, 1);
    EXPECT_NE(noClipboard.err.find("error: desktop.DesktopError 1: There is no clipboard"), std::string::npos)
        << noClipboard.err;

    // The action name itself is left out, which is a usage error and is reported with the POSIX
    // domain rather than the Cocoa one used for an unknown action.
    const auto usage = ctl({"--domain", host(), "action"});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err.rfind("error: NSPOSIXErrorDomain 22: ", 0), 0u) << usage.err;
}

// ---- thumbnails ----------------------------------------------------------

// Every per-thumbnail answer of one call, and its final answer.
struct ThumbnailAnswers {
    // Guards the fields that the callbacks change. The callbacks hold a pointer to this object, so
    // it must outlive the call; the tests ensure that by waiting for the completion before they
    // leave.
    std::mutex mutex;
    std::condition_variable changed;
    // A multimap because one call may ask for the same identifier more than once, and each answer
    // has to be kept. The pair holds the image bytes and the item's error.
    std::multimap<std::string, std::pair<std::optional<fileprovider::Bytes>, fileprovider::OptionalError>> items;
    int completions = 0;
    fileprovider::OptionalError error;
    // Where the downloads go: an image's file is still there while it is
    // handed over.
    std::filesystem::path downloads;
    // Without this flag, an empty folder at the end could simply mean that nothing had ever been
    // written there.
    bool sawDownloadedFile = false;

    auto perThumbnail() {
        return [this](const ItemIdentifier& identifier, std::optional<fileprovider::Bytes> bytes,
                      fileprovider::OptionalError itemError) {
            std::lock_guard lock(mutex);
            // The folder is looked at inside the callback, while the image is being handed over.
            // With no downloads path set the check is skipped, as in the tests that do not need
            // it.
            if (bytes && !downloads.empty() && !std::filesystem::is_empty(downloads)) sawDownloadedFile = true;
            items.emplace(identifier.rawValue(), std::pair(std::move(bytes), std::move(itemError)));
            changed.notify_all();
        };
    }
    auto completion() {
        return [this](fileprovider::OptionalError callError) {
            std::lock_guard lock(mutex);
            // Counted so that a test can tell one final answer from several.
            ++completions;
            error = std::move(callError);
            changed.notify_all();
        };
    }
    bool waitForCompletion() {
        std::unique_lock lock(mutex);
        // The condition is checked under the lock before waiting, so a completion that came
        // earlier is not missed. The result is false if 120 seconds pass without one.
        return changed.wait_for(lock, 120s, [&] { return completions > 0; });
    }
};

// The width and height a PNG's header gives.
std::pair<std::uint32_t, std::uint32_t> pngSize(const fileprovider::Bytes& png) {
    // Reads four bytes, most significant first, as PNG stores its numbers: 00 00 00 80 gives 128.
    // at() throws if the data is too short, so a truncated image fails the test instead of being
    // read past its end.
    const auto word = [&](std::size_t at) {
        return std::uint32_t(png.at(at)) << 24 | std::uint32_t(png.at(at + 1)) << 16 |
               std::uint32_t(png.at(at + 2)) << 8 | std::uint32_t(png.at(at + 3));
    };
    // A PNG starts with an 8-byte signature, then the header chunk's 4-byte length and 4-byte
    // type. The width therefore begins at byte 16 and the height at byte 20.
    return {word(16), word(20)};
}

class ThumbnailTest : public RoleIntegrationTest {
protected:
    // Only starts the call; the answers arrive through the two callbacks, which keep a pointer to
    // the given answers object. The returned progress is needed only by a test that cancels.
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
    // is_empty throws if the folder does not exist, so this also depends on the folder itself
    // staying in place after the downloads are removed.
    bool temporaryFolderIsEmpty() const { return std::filesystem::is_empty(downloads()); }
};

TEST_F(ThumbnailTest, ImagesNonImagesAndMissingItemsInOneCall) {
    const std::string image = identifierOf("storefront.png");
    const std::string text = identifierOf("README.txt");
    ThumbnailAnswers answers;
    // Set before the fetch because the callbacks read it, possibly as soon as the call starts.
    answers.downloads = downloads();
    // The size is sent truncated, with a pixel ratio of 2.
    fetch(answers, {image, text, "no-such-item", image}, {63.9, 64.0});
    ASSERT_TRUE(answers.waitForCompletion());
    EXPECT_EQ(answers.error, std::nullopt);
    // One answer per requested place, so the image asked for twice is answered twice.
    ASSERT_EQ(answers.items.size(), 4u);
    for (auto [it, end] = answers.items.equal_range(image); it != end; ++it) {
        ASSERT_TRUE(it->second.first);
        EXPECT_FALSE(it->second.second);
        // 63.9 is cut to 63 and doubled to 126; 64.0 gives 128. Rounding instead of cutting would
        // give 128 for both.
        EXPECT_EQ(pngSize(*it->second.first), std::pair(126u, 128u));
    }
    // Needed besides the loop above, which would pass without checking anything if the image had
    // no answer.
    EXPECT_EQ(answers.items.count(image), 2u);
    // A service refusal is the item's error, never its image.
    for (const auto& id : {text, std::string("no-such-item")}) {
        const auto& [bytes, error] = answers.items.find(id)->second;
        EXPECT_FALSE(bytes) << id;
        ASSERT_TRUE(error) << id;
        EXPECT_EQ(error->domain(), OrvaneError::errorDomain);
        EXPECT_EQ(error->code(), static_cast<std::int64_t>(OrvaneError::Case::httpStatus));
        // A file that has no thumbnail and an item that does not exist get the same 404, carried
        // in the error's userInfo while the code only says that it was an HTTP status.
        EXPECT_EQ(error->userInfo().at(std::string(httpStatusCodeKey)), foundation::UserInfoValue(std::int64_t(404)));
    }
    EXPECT_EQ(answers.completions, 1);
    EXPECT_TRUE(answers.sawDownloadedFile);
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

// The order matters: the first fault is used up by the first fetch, so the second one meets only
// the fault armed for it.
TEST_F(ThumbnailTest, AFailingAnswerIsTheItemsErrorAndAnEmptyCallAsksNothing) {
    const std::string image = identifierOf("storefront.png");
    arm({{"method", "GET"}, {"pathPrefix", "/api/v1/items/" + image + "/thumbnail"}, {"action", "status"},
         {"status", 500}, {"body", {{"code", "render_failed"}, {"message", "no renderer"}}}});
    ThumbnailAnswers failing;
    fetch(failing, {image});
    ASSERT_TRUE(failing.waitForCompletion());
    // The item's failure stays with the item; the call as a whole still succeeds.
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
    // A new object rather than the first one again, whose completion count is already 1 and would
    // make the wait return at once.
    ThumbnailAnswers again;
    fetch(again, {image});
    ASSERT_TRUE(again.waitForCompletion());
    ASSERT_TRUE(again.items.begin()->second.first);
    // The fault was consumed, so the first request really was answered 401 and the image came from
    // a repeated one.
    EXPECT_EQ(remainingFaultCount(), 0);

    // Clears the log so that the count below covers only the empty call.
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
    // Nine items are more than the four allowed at once, so five are still waiting when the call
    // is cancelled. The same image is used throughout so that one fault covers every request.
    const auto progress = fetch(answers, std::vector<std::string>(9, image));
    // The 15-second limit, even with the short sleep after it, is below the 20 seconds each answer
    // is held, so the downloads are still open when the cancellation comes.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (remainingFaultCount() > 96 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // Four downloads at once, no more.
    std::this_thread::sleep_for(200ms);
    // 100 faults less four requests leaves 96. The pause before this gives a fifth request time to
    // arrive and show up as 95.
    EXPECT_EQ(remainingFaultCount(), 96);
    progress->cancel();
    ASSERT_TRUE(answers.waitForCompletion());
    // The call ends with Cocoa's user-cancelled error, whereas the items below carry the URL
    // loading system's own cancellation error.
    EXPECT_EQ(answers.error, foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSUserCancelledError));
    // The four in flight end with the cancellation; the other five never
    // start.
    EXPECT_EQ(answers.items.size(), 4u);
    for (const auto& [id, answer] : answers.items) {
        EXPECT_FALSE(answer.first);
        ASSERT_TRUE(answer.second);
        EXPECT_TRUE(answer.second->is(foundation::NSURLErrorDomain, foundation::NSURLErrorCancelled)) << answer.second->code();
    }
    // Still 96 after the final answer, so cancelling did not free a place for a waiting item.
    EXPECT_EQ(remainingFaultCount(), 96);
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(ThumbnailTest, FileproviderctlWritesEachImageAndReportsEachItem) {
    const std::string image = identifierOf("storefront.png");
    const std::string text = identifierOf("README.txt");
    const auto out = environment_->root() / "thumbs";
    const auto result = ctl({"--domain", host(), "thumbnail", image, text, "--size", "32", "--out", out.string()});
    // One failed item is enough for a non-zero status, although the other image is written and
    // reported.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("error: orvane.OrvaneError 1: 1 of 2 thumbnails failed", 0), 0u) << result.err;
    // Standard output has one JSON line per item, in the order of the arguments: the image first,
    // then the text file.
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
    // A size of 32 is requested with a pixel ratio of 2, so the image is 64 pixels on each side.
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

    // A call that writes no image leaves no folder it would have made.
    const auto none = environment_->root() / "new" / "thumbs";
    for (const std::vector<std::string>& items : {std::vector<std::string>{text}, {"no-such-item"}}) {
        std::vector<std::string> arguments{"--domain", host(), "thumbnail"};
        arguments.insert(arguments.end(), items.begin(), items.end());
        arguments.insert(arguments.end(), {"--size", "32", "--out", none.string()});
        const auto failedCall = ctl(arguments);
        EXPECT_EQ(failedCall.status, 1) << failedCall.out;
        // Looks for the parent "new" rather than "thumbs", since creating the output path would
        // have made both levels.
        EXPECT_FALSE(std::filesystem::exists(environment_->root() / "new"));
    }
    // An --out that is a file is refused before the extension is asked.
    const auto notFolder = ctl({"--domain", host(), "thumbnail", image, "--size", "32", "--out", file.string()});
    EXPECT_EQ(notFolder.status, 1);
    EXPECT_EQ(notFolder.err.rfind("error: NSPOSIXErrorDomain 20: ", 0), 0u) << notFolder.err;
}


// ---- search --------------------------------------------------------------

// One page of a search: what the enumerator reported before it finished.
struct SearchPageAnswer {
    std::vector<std::shared_ptr<const fileprovider::SearchResult>> results;
    int resultCalls = 0;
    // Two levels because there are three states: outer empty means not finished, outer set with an
    // empty inner value means finished with no next page, and both set gives the next page. The
    // tests therefore compare *finished, not finished, with nullopt.
    std::optional<std::optional<fileprovider::Page>> finished;  // the next page, once finished
    std::optional<foundation::Error> error;
};

// Collects the enumerator's calls under a lock, so they may come from another thread while the
// test waits.
class PageObserver final : public fileprovider::SearchEnumerationObserver {
public:
    void didEnumerateSearchResults(std::vector<std::shared_ptr<const fileprovider::SearchResult>> results) override {
        std::lock_guard lock(mutex_);
        // Does not wake the waiting test: results alone do not end a page, only a finish or an
        // error does.
        ++answer_.resultCalls;
        answer_.results.insert(answer_.results.end(), results.begin(), results.end());
    }
    void finishEnumeratingUpToPage(std::optional<fileprovider::Page> nextPage) override {
        std::lock_guard lock(mutex_);
        answer_.finished = std::move(nextPage);
        changed_.notify_all();
    }
    void finishEnumeratingWithError(foundation::Error error) override {
        std::lock_guard lock(mutex_);
        answer_.error = std::move(error);
        changed_.notify_all();
    }
    SearchPageAnswer wait() {
        std::unique_lock lock(mutex_);
        // A timeout is recorded as a failure but does not stop, so the caller still gets a copy of
        // whatever had arrived.
        EXPECT_TRUE(changed_.wait_for(lock, 120s, [&] { return answer_.finished || answer_.error; }));
        return answer_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    SearchPageAnswer answer_;
};

class SearchTest : public RoleIntegrationTest {
protected:
    std::shared_ptr<fileprovider::SearchEnumerator> enumerator(const std::string& query) {
        auto* searching = host_->extension().searching();
        EXPECT_NE(searching, nullptr);
        return searching->searchEnumerator(fileprovider::SearchRequest(query));
    }
    SearchPageAnswer page(fileprovider::SearchEnumerator& search, std::optional<fileprovider::Page> at) {
        // A new observer for each page keeps the results and call counts of different pages apart.
        auto observer = std::make_shared<PageObserver>();
        search.enumerateSearchResults(observer, std::move(at));
        return observer->wait();
    }
    // Files named "hit-NNN.txt" in the Sales volume.
    void addHits(int count) const {
        const std::string sales = identifierOf("Sales");
        for (int n = 0; n < count; ++n) {
            char name[32];
            // The three-digit number makes the names distinct and equally long: 7 gives
            // "hit-007.txt".
            std::snprintf(name, sizeof name, "hit-%03d.txt", n);
            ASSERT_EQ(emulator_->admin("POST", "/items/files",
                                       nlohmann::json{{"parentId", sales}, {"name", name}, {"content", "x"}}.dump())
                          .first,
                      200)
                << name;
        }
    }
};

TEST_F(SearchTest, PagesFollowTheServicesTotalToTheEnd) {
    addHits(120);
    // The query is in capitals while the files are named in lower case, so finding them shows that
    // case is ignored.
    const auto search = enumerator("HIT-");
    // An absent page and both initial pages search from the start.
    const auto first = page(*search, std::nullopt);
    for (const auto& initial : {fileprovider::Page::initialPageSortedByName(), fileprovider::Page::initialPageSortedByDate()}) {
        const auto again = page(*search, initial);
        ASSERT_EQ(again.results.size(), first.results.size());
        EXPECT_EQ(again.results.front()->filename(), first.results.front()->filename());
    }
    std::vector<std::int64_t> offsets;
    std::vector<std::size_t> sizes;
    std::set<std::string> names;
    std::optional<fileprovider::Page> at;
    // The bound of ten pages ends the test if the enumerator kept handing out a next page; the
    // expected run takes three.
    for (int pages = 0; pages < 10; ++pages) {
        offsets.push_back(at ? pageOffset(*at) : 0);
        const auto answer = page(*search, at);
        ASSERT_FALSE(answer.error) << answer.error->localizedDescription();
        EXPECT_EQ(answer.resultCalls, 1);
        sizes.push_back(answer.results.size());
        for (const auto& result : answer.results) names.insert(result->filename());
        // Unwraps only the outer level; what remains is the next page, or nothing at the end. The
        // check for an error above comes first because a failed page has no finished value to
        // unwrap.
        at = *answer.finished;
        if (!at) break;
        EXPECT_EQ(at->data().size(), 8u);
    }
    // With 120 hits and 50 to a page, offset 0 gives 50, offset 50 gives 50 and offset 100 gives
    // the last 20, after which there is no next page.
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 50, 100}));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
    // Names are gathered in a set, so 120 of them means that no hit was lost or repeated where one
    // page meets the next.
    EXPECT_EQ(names.size(), 120u);

    // A page past the end: no hits although the total is larger, and no
    // next page.
    const auto beyond = page(*search, pageForOffset(500));
    EXPECT_FALSE(beyond.error);
    EXPECT_EQ(beyond.resultCalls, 1);
    EXPECT_TRUE(beyond.results.empty());
    EXPECT_EQ(*beyond.finished, std::nullopt);
    search->invalidate();

    // fileproviderctl follows the pages the same way.
    const auto listed = ctl({"--domain", host(), "search", "hit-"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The tool prints one line per hit, so counting line ends shows that it went past the first
    // page of 50.
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 120);
}

TEST_F(SearchTest, HitsAreDataWithTheRecordsNameDateAndSize) {
    // A folder, a file with a date of its own and an empty file.
    ASSERT_EQ(emulator_->admin("POST", "/items/files",
                               nlohmann::json{{"parentId", identifierOf("Sales")}, {"name", "empty-proposal.txt"},
                                              {"content", ""}}.dump())
                  .first,
              200);
    const auto answer = page(*enumerator("propos"), std::nullopt);
    ASSERT_FALSE(answer.error);
    EXPECT_EQ(*answer.finished, std::nullopt);
    // Looked up by name, so the test does not depend on the order of the hits.
    std::map<std::string, std::shared_ptr<const fileprovider::SearchResult>> byName;
    for (const auto& result : answer.results) byName[result->filename()] = result;
    ASSERT_EQ(byName.size(), 3u);
    const auto folder = byName.at("Proposals");
    EXPECT_EQ(folder->itemIdentifier(), ItemIdentifier(identifierOf("Proposals")));
    EXPECT_EQ(folder->contentType(), fileprovider::ContentType::data());
    // A folder has no size at all, which differs from the empty file below, whose size is present
    // and 0.
    EXPECT_EQ(folder->documentSize(), std::nullopt);
    const auto dated = byName.at("proposal-2024.txt");
    EXPECT_EQ(dated->contentType(), fileprovider::ContentType::data());
    ASSERT_TRUE(dated->contentModificationDate());
    EXPECT_EQ(ISO8601String(*dated->contentModificationDate()), "2024-03-01T09:30:00.000Z");
    // The one modification date of the record also serves as the creation and last-used date.
    EXPECT_EQ(dated->creationDate(), dated->contentModificationDate());
    EXPECT_EQ(dated->lastUsedDate(), dated->contentModificationDate());
    EXPECT_EQ(dated->documentSize(), 34);
    EXPECT_EQ(byName.at("empty-proposal.txt")->documentSize(), 0);

    // No hit at all: one empty page, nothing further.
    emulator_->admin("DELETE", "/requests");
    const auto none = page(*enumerator("no such words"), std::nullopt);
    EXPECT_FALSE(none.error);
    EXPECT_EQ(none.resultCalls, 1);
    EXPECT_TRUE(none.results.empty());
    EXPECT_EQ(*none.finished, std::nullopt);
    // Even with nothing found, the service is asked exactly once; the log was cleared above so
    // that the earlier search does not count.
    EXPECT_EQ(requestsFor("/api/v1/search"), 1);
}

TEST_F(SearchTest, AFailedRequestHandsOverTheServicesOwnError) {
    // The service refuses an empty query.
    const auto empty = page(*enumerator(""), std::nullopt);
    ASSERT_TRUE(empty.error);
    // On failure the observer gets the error alone, without an empty set of results before it.
    EXPECT_EQ(empty.resultCalls, 0);
    EXPECT_EQ(empty.error->domain(), OrvaneError::errorDomain);
    EXPECT_EQ(empty.error->userInfo().at(std::string(httpStatusCodeKey)), foundation::UserInfoValue(std::int64_t(400)));

    arm({{"method", "GET"}, {"pathPrefix", "/api/v1/search"}, {"action", "status"}, {"status", 403}});
    const auto refused = page(*enumerator("txt"), std::nullopt);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->domain(), OrvaneError::errorDomain);
    // The armed status arrives unchanged as 403, in the same userInfo entry as the service's own
    // 400 above.
    EXPECT_EQ(refused.error->userInfo().at(std::string(httpStatusCodeKey)), foundation::UserInfoValue(std::int64_t(403)));

    // The same empty query through the tool, which has to turn the enumerator's error into a
    // message and a failing status.
    const auto failed = ctl({"--domain", host(), "search", ""});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err.rfind("error: orvane.OrvaneError 1: ", 0), 0u) << failed.err;
}

}  // namespace
}  // namespace orvane
