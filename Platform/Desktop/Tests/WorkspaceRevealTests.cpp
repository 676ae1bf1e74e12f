// Opening folders and revealing files: file URLs, the recording back end,
// and the session's file manager over D-Bus with xdg-open as the fallback.
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "Platform/Desktop/Workspace.h"
#include "TestSupport.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// A file manager on the session bus that keeps what ShowItems was given.
class FakeFileManager {
public:
    // The object is added before the name is requested, so a caller that finds the name also finds
    // the method. The thread starts last because an sd-bus connection must not be used from two
    // threads at once; from then on only the thread processes it.
    FakeFileManager() {
        EXPECT_GE(sd_bus_open_user(&bus_), 0);
        EXPECT_GE(sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1", vtable, this),
                  0);
        EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0), 0);
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                // A positive result means something was handled and more may be queued, so it
                // tries again without waiting. Otherwise it waits at most 50 ms, which bounds how
                // long a stop request goes unnoticed.
                if (sd_bus_process(bus_, nullptr) > 0) continue;
                sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakeFileManager() {
        thread_.request_stop();
        // The thread uses the connection, so it must end before the slot and the bus are released.
        thread_.join();
        sd_bus_slot_unref(slot_);
        sd_bus_flush_close_unref(bus_);
    }
    // Returns a copy under the lock, since the bus thread may be adding entries.
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    // Runs on the bus thread; `self` is the pointer given when the table was added. The URIs are
    // stored before the reply goes out, so a caller that has its reply can rely on `shown` being
    // complete.
    static int showItems(sd_bus_message* message, void* self, sd_bus_error*) {
        auto& manager = *static_cast<FakeFileManager*>(self);
        sd_bus_message_enter_container(message, 'a', "s");
        const char* uri = nullptr;
        while (sd_bus_message_read_basic(message, 's', &uri) > 0) {
            std::lock_guard lock(manager.mutex_);
            // The text belongs to the message, so it is copied into the vector.
            manager.shown_.emplace_back(uri);
        }
        sd_bus_message_exit_container(message);
        return sd_bus_reply_method_return(message, "");
    }
    // sd-bus keeps using this table after registration, so it has static storage.
    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("ShowItems", "ass", "", showItems, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> shown_;
    std::jthread thread_;
};

TEST(WorkspaceRevealTests, FileURLsEncodeEverythingButTheUnreserved) {
    // Escaping works on UTF-8 bytes, so "ü" becomes the two escapes %C3%BC. A bare "#" or "?"
    // would start a fragment or a query and cut the path short.
    EXPECT_EQ(fileURL("/tmp/a b/ü,#?.orvanezip").absoluteString(), "file:///tmp/a%20b/%C3%BC%2C%23%3F.orvanezip");
    EXPECT_THROW(fileURL("relative/file"), std::invalid_argument);
    Workspace workspace(std::make_shared<RecordingWorkspaceBackend>());
    EXPECT_THROW(workspace.revealFiles({"relative"}), std::invalid_argument);
    EXPECT_THROW(workspace.openFolder("relative"), std::invalid_argument);
}

TEST(WorkspaceRevealTests, TheRecordingBackEndKeepsFoldersAndReveals) {
    testing::TemporaryDirectory folder;
    auto recording = std::make_shared<RecordingWorkspaceBackend>(folder.path() / "journal");
    Workspace workspace(recording);
    workspace.openFolder("/home/a/Orvane");
    workspace.revealFiles({"/home/a/Orvane/x.txt", "/home/a/Orvane/y z.txt"});
    // `Workspace` drops an empty list before the back end sees it, so neither the memory nor the
    // journal gains an entry.
    workspace.revealFiles({});
    EXPECT_EQ(recording->openedURLs(), std::vector<std::string>{"file:///home/a/Orvane"});
    EXPECT_EQ(recording->revealedFiles(), (std::vector<std::vector<std::filesystem::path>>{
                                              {"/home/a/Orvane/x.txt", "/home/a/Orvane/y z.txt"}}));
    std::ifstream in(folder.path() / "journal");
    std::string journal(std::istreambuf_iterator<char>(in), {});
    // One JSON object per line in the order of the requests; folders are kept as URLs, revealed
    // files as plain paths.
    EXPECT_EQ(journal,
              "{\"workspace\":\"open\",\"url\":\"file:///home/a/Orvane\"}\n"
              "{\"workspace\":\"reveal\",\"paths\":[\"/home/a/Orvane/x.txt\",\"/home/a/Orvane/y z.txt\"]}\n");
}

TEST(WorkspaceRevealTests, RevealingAsksTheFileManagerAndElseOpensTheFolder) {
    testing::TemporaryDirectory programs;
    const auto args = programs.path() / "xdg-open.args";
    const auto script = programs.path() / "xdg-open";
    // Stands in for xdg-open and writes down its arguments. It writes to a temporary name and then
    // renames, so once the file exists its content is complete.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args.string() << ".tmp'\nmv '" << args.string()
                          << ".tmp' '" << args.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    XdgOpenWorkspaceBackend backend(programs.path().string());

    // No file manager on the bus: the folder of the first file opens.
    backend.revealFiles({"/srv/team/a b.txt", "/srv/other/c.txt"});
    ASSERT_TRUE(testing::runUntil([&] { return std::filesystem::exists(args); }, 60s));
    std::ifstream in(args);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "file:///srv/team\n");
    // Removed so that the file would appear again only if xdg-open were started a second time.
    std::filesystem::remove(args);

    FakeFileManager manager;
    backend.revealFiles({"/srv/team/a b.txt", "/srv/team/c,d.txt"});
    // No waiting is needed: `revealFiles` returns after the file manager's reply, which is sent
    // after the URIs are stored.
    EXPECT_EQ(manager.shown(), (std::vector<std::string>{"file:///srv/team/a%20b.txt", "file:///srv/team/c%2Cd.txt"}));
    // A program started by mistake would run detached, so it gets some time to leave its mark
    // before the check that it did not.
    testing::spin(200ms);
    EXPECT_FALSE(std::filesystem::exists(args));
}

}  // namespace
}  // namespace desktop
