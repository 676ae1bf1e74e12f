/*
 * Runs the unarchiver service end to end: a test writes an archive into a temporary folder, sends
 * its path through a TestClient and checks the reply, the progress messages and what then lies on
 * disk. Most clients talk to a real service process; the throttling test hosts the service in its
 * own process to supply the clock. Where a request must be caught under way, a held archive blocks
 * the service's open until the test releases it. Later tests spawn the unarchivectl tool to check
 * refusal, output errors and a client that dies, and the last two check the path and URL helpers
 * without a service.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>

#include "OrvaneUnarchiver/ServiceTests/ServiceTestSupport.h"
#include "OrvaneUnarchiver/Sources/ArchivePaths.h"
#include "OrvaneUnarchiver/Sources/TarStatus.h"
#include "OrvaneUnarchiver/Tests/TarArchiveBuilder.h"

// POSIX has the program declare this itself; spawn() copies it into the child's environment.
extern char** environ;

namespace orvane::testing {
namespace {

// The tests count on a large file being reported in pieces of this size: a first file of exactly
// this length is expected at 512 + 4194304 = 4194816 bytes.
constexpr std::size_t kChunk = 4 * 1024 * 1024;

// The service extracts beside the archive, so both input and output of a test land in the
// fixture's folder and go away with it.
class UnarchiverServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TemporaryFolder leaves an empty path when mkdtemp() fails, and paths built on that would
        // be relative to the working directory. A fatal failure here keeps the test body from
        // running.
        ASSERT_FALSE(folder_.path().empty());
    }

    // Writes the builder's bytes as they stand, so the caller has to call end() first if the
    // archive is to be complete.
    fs::path archive(const std::string& name, const TarArchiveBuilder& builder) {
        const auto path = folder_.path() / name;
        writeFile(path, builder.bytes());
        return path;
    }

    // GoogleTest makes a new fixture object for each test, so tests may reuse archive names. The
    // folder outlives the locals of the test body: clients are closed and held archives released
    // before it is removed.
    TemporaryFolder folder_;
};

TEST_F(UnarchiverServiceTest, AnArchiveIsExtractedIntoTheFolderBesideIt) {
    // One byte over the chunk size, so the file cannot be written in a single chunk.
    const std::string big(kChunk + 1, 'b');
    // The name holds bytes above 0x7f, a space and a percent sign, which must come back escaped in
    // the URL and unescaped in the path.
    const auto path = archive("\xe5\x86\x99\xe7\x9c\x9f 100%.orvanezip", TarArchiveBuilder()
                                                      .folder("docs/", 1500000000)
                                                      .file("docs/a.txt", "hello\n", 1600000000)
                                                      .file("big.bin", big)
                                                      .end());
    auto client = TestClient::toService();
    const auto reply = client->unarchive(path);
    const auto destination = folder_.path() / "\xe5\x86\x99\xe7\x9c\x9f 100%";
    EXPECT_EQ(reply.status, 0);
    // Fatal, because the lines below dereference the URL.
    ASSERT_TRUE(reply.url);
    EXPECT_EQ(reply.url->absoluteString(), folderURL(destination.string()));
    EXPECT_EQ(reply.url->scheme(), "file");
    EXPECT_EQ(pathOfFileURL(reply.url->absoluteString()), destination.string());
    EXPECT_EQ(readFile(destination / "docs/a.txt"), "hello\n");
    EXPECT_EQ(readFile(destination / "big.bin"), big);
    struct stat info {};
    ASSERT_EQ(::stat((destination / "docs/a.txt").c_str(), &info), 0);
    // The modification time given to the archive entry must reach the file on disk.
    EXPECT_EQ(info.st_mtime, 1600000000);
    // The first chunk (a.txt's, after the folder's header) is always reported.
    const auto progress = client->progress();
    ASSERT_FALSE(progress.empty());
    // The folder's header, the header of a.txt and its six bytes padded to a full block: 1536
    // bytes.
    EXPECT_EQ(progress.front(), 512 + 512 + 512);
}

TEST_F(UnarchiverServiceTest, TheURLNamesTheFolderBehindALinkAndTwoDots) {
    // "link/.." is the link target's parent, not the folder holding the link.
    fs::create_directories(folder_.path() / "real" / "inner");
    // The link leads to real/inner, so the kernel resolves link/.. to real. Dropping "link/.." as
    // text would name the fixture's folder instead, where there is no such archive.
    fs::create_directory_symlink(folder_.path() / "real" / "inner", folder_.path() / "link");
    writeFile(folder_.path() / "real" / "a.orvanezip", TarArchiveBuilder().file("a.txt", "a").end().bytes());
    auto client = TestClient::toService();
    // operator/ does not normalise, so the two dots reach the service as written.
    const auto reply = client->unarchive(folder_.path() / "link" / ".." / "a.orvanezip");
    EXPECT_EQ(reply.status, 0);
    ASSERT_TRUE(reply.url);
    const auto folder = pathOfFileURL(reply.url->absoluteString());
    ASSERT_TRUE(folder);
    EXPECT_EQ(readFile(fs::path(*folder) / "a.txt"), "a");
    // Compares the folders themselves, not their spelling, so the reply may name the folder by
    // whatever path leads there.
    EXPECT_TRUE(fs::equivalent(*folder, folder_.path() / "real" / "a"));
}

TEST_F(UnarchiverServiceTest, AnArchiveMadeByGnuTarIsExtracted) {
    const auto source = folder_.path() / "source";
    fs::create_directories(source / "sub folder");
    writeFile(source / "sub folder" / "note.txt", "made by tar\n");
    writeFile(source / "empty", "");
    const auto path = folder_.path() / "gnu.orvanezip";
    // The shell needs the quotes for the space in the folder's name. The explicit format keeps the
    // test independent of the default of the installed tar.
    const std::string command = "tar --format=ustar -C '" + source.string() + "' -cf '" + path.string() +
                                "' 'sub folder' empty";
    // Zero only if the shell found tar and tar succeeded; otherwise there is no archive worth
    // sending.
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto client = TestClient::toService();
    EXPECT_EQ(client->unarchive(path).status, 0);
    EXPECT_EQ(readFile(folder_.path() / "gnu" / "sub folder" / "note.txt"), "made by tar\n");
    // An empty file is a header without data blocks and must still be created.
    EXPECT_TRUE(fs::is_regular_file(folder_.path() / "gnu" / "empty"));
}

// Each case prepares its files in a fresh folder, sends one request and compares the status and
// what is left at the destination. All of them share one connection, so a failed request must
// leave the service able to answer the next.
TEST_F(UnarchiverServiceTest, FailuresReplyTheirCodeWithoutAURL) {
    using namespace std::string_literals;
    const auto valid = TarArchiveBuilder().file("a.txt", "a").end();
    struct Case {
        const char* what;
        // Makes the files of the case below `root` and returns the path to request, which need not
        // exist.
        std::function<fs::path(const fs::path& root)> prepare;
        std::int32_t status;
        // What the destination holds afterwards; none: it does not exist.
        std::optional<std::vector<std::string>> destinationEntries;
    };
    const bool root = ::geteuid() == 0;
    std::vector<Case> cases = {
        {"the destination exists",
         [&](const fs::path& r) {
             // The file inside shows later that a refused request left the existing folder alone.
             fs::create_directory(r / "same");
             writeFile(r / "same" / "keep.txt", "mine");
             writeFile(r / "same.orvanezip", valid.bytes());
             return r / "same.orvanezip";
         },
         TarStatus::existsSameFolder, std::vector<std::string>{"keep.txt"}},
        {"no extension: the destination is the archive",
         [&](const fs::path& r) {
             // Without a dot in the name destinationFolder() returns the path unchanged, so the
             // destination exists already, as the archive itself.
             writeFile(r / "plain", valid.bytes());
             return r / "plain";
         },
         TarStatus::existsSameFolder, std::nullopt},
        {"the parent folder is missing",
         [&](const fs::path& r) { return r / "missing" / "a.orvanezip"; }, TarStatus::createFolderFailed,
         std::nullopt},
        {"the parent is a file",
         [&](const fs::path& r) {
             writeFile(r / "file", "");
             return r / "file" / "a.orvanezip";
         },
         TarStatus::createFolderFailed, std::nullopt},
        {"the archive is missing", [&](const fs::path& r) { return r / "gone.orvanezip"; },
         TarStatus::errorStartTarExtractionFailed, std::vector<std::string>{}},
        // Cut at the NUL, the destination would be "new" and the archive that folder.
        {"a NUL byte in the folder's name",
         [&](const fs::path& r) { return r / "new\0/a.orvanezip"s; },
         TarStatus::createFolderFailed, std::nullopt},
        // Cut at the NUL, the archive would be "a.orvane", which exists.
        {"a NUL byte in the archive's extension",
         [&](const fs::path& r) {
             // A valid archive at the shortened name: if the path were cut at the NUL, the request
             // would succeed and a.txt would appear in the destination.
             writeFile(r / "a.orvane", valid.bytes());
             return r / "a.orvane\0zip"s;
         },
         TarStatus::errorStartTarExtractionFailed, std::vector<std::string>{}},
        // Only a regular file is an archive; the answer comes at once, and
        // opening a FIFO does not wait for a writer.
        {"the archive is a FIFO",
         [&](const fs::path& r) {
             ::mkfifo((r / "fifo.orvanezip").c_str(), 0600);
             return r / "fifo.orvanezip";
         },
         TarStatus::errorStartTarExtractionFailed, std::vector<std::string>{}},
        {"the archive is a folder",
         [&](const fs::path& r) {
             fs::create_directory(r / "folder.orvanezip");
             return r / "folder.orvanezip";
         },
         TarStatus::errorStartTarExtractionFailed, std::vector<std::string>{}},
        {"the archive is a device",
         [&](const fs::path& r) {
             // Opening follows the link, so the check has to look at the target. Reading /dev/zero
             // would never reach an end.
             fs::create_symlink("/dev/zero", r / "zero.orvanezip");
             return r / "zero.orvanezip";
         },
         TarStatus::errorStartTarExtractionFailed, std::vector<std::string>{}},
        {"the third entry is damaged",
         [&](const fs::path& r) {
             TarArchiveBuilder damaged;
             damaged.file("one.txt", "1").file("two.txt", "22");
             // Type '2' is a symbolic link in the ustar format, which the engine is expected to
             // reject. The two files before it stay on disk and four.txt is not reached, as the
             // expected entries show.
             damaged.entry({"link", "", "", "00000000000", '2'}).file("four.txt", "4").end();
             writeFile(r / "damaged.orvanezip", damaged.bytes());
             return r / "damaged.orvanezip";
         },
         TarStatus::unknownHeaderType, std::vector<std::string>{"one.txt", "two.txt"}},
    };
    if (!root) {  // permissions do not bind the superuser
        cases.push_back({"the parent cannot be written into",
                         [&](const fs::path& r) {
                             fs::create_directory(r / "locked");
                             writeFile(r / "locked" / "a.orvanezip", valid.bytes());
                             // The folder can still be searched and the archive in it read; making
                             // the destination beside it is what fails.
                             fs::permissions(r / "locked", fs::perms::owner_read | fs::perms::owner_exec);
                             return r / "locked" / "a.orvanezip";
                         },
                         TarStatus::createFolderFailed, std::nullopt});
    }
    auto client = TestClient::toService();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder per case, so that neither names nor leftovers of one case affect another.
        TemporaryFolder place;
        const auto path = c.prepare(place.path());
        const auto reply = client->unarchive(path);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_FALSE(reply.url);
        const auto destination = fs::path(destinationFolder(path.string()));
        // An empty list and no list differ: the empty list wants a destination that exists with
        // nothing in it, no list wants none at all.
        if (c.destinationEntries) {
            std::vector<std::string> entries;
            for (const auto& entry : fs::directory_iterator(destination)) {
                entries.push_back(entry.path().filename().string());
            }
            // directory_iterator gives entries in no particular order.
            std::sort(entries.begin(), entries.end());
            EXPECT_EQ(entries, *c.destinationEntries);
        } else if (destination != path) {
            // Skipped where the destination is the archive itself, which of course exists.
            EXPECT_FALSE(fs::exists(destination));
        }
        if (c.destinationEntries && !c.destinationEntries->empty() && c.destinationEntries->front() == "keep.txt") {
            EXPECT_EQ(readFile(destination / "keep.txt"), "mine");
        }
    }
    // close() waits for the connection's last handler, so an error that arrives late is in the
    // list before it is compared.
    client->close();
    EXPECT_EQ(client->errors(), std::vector<std::int64_t>{});
}

// Unlike a damaged archive, whose finished files stay, a cancelled one must leave no destination
// behind.
TEST_F(UnarchiverServiceTest, ACancelDuringALargeFileRemovesTheDestination) {
    const auto path = folder_.path() / "huge.orvanezip";
    // A file of 8 GiB (the most eleven octal digits hold) whose data never
    // ends before the cancel; sparse, so it takes no room.
    const std::uint64_t size = (std::uint64_t{1} << 33) - 1;
    // 2^33 - 1 = 8589934591, which is 77777777777 in octal. Only the header is really written.
    writeFile(path, TarArchiveBuilder::headerBlock({"huge.bin", "", "", "", '0'}, size));
    // The header, the data and one byte of padding, since 2^33 is a multiple of 512. The added
    // part is a hole that reads as zeros.
    fs::resize_file(path, 512 + size + 1);
    auto client = TestClient::toService();
    // Must be set before the request is sent. Any count of zero or more triggers it, while the
    // initial -1 means no cancel.
    client->cancelAt(0);  // on the first progress message
    const auto reply = client->unarchive(path);
    EXPECT_EQ(reply.status, TarStatus::cancelled);
    EXPECT_FALSE(reply.url);
    EXPECT_FALSE(fs::exists(folder_.path() / "huge"));
    // The cancel is sent from unarchiveProgress(), so at least one message must have come in.
    EXPECT_FALSE(client->progress().empty());
}

// Covers cancellation where the progress callback cannot notice it: if only that callback looked
// for a cancel, this archive would be extracted to its end.
TEST_F(UnarchiverServiceTest, ACancelIsHonouredBetweenEntries) {
    // Empty files only: no data chunk, so no progress call, ever.
    TarArchiveBuilder empties;
    for (int i = 0; i < 20000; ++i) empties.file("e" + std::to_string(i));
    HeldArchive held(folder_.path() / "empties.orvanezip", empties.end().bytes());
    // Fails where the file system grants no write lease; the steps below would then prove nothing.
    ASSERT_TRUE(held.held());
    auto client = TestClient::toService();
    // Not unarchive(), which would wait for a reply that cannot come while the archive is held.
    client->start(held.path());
    ASSERT_TRUE(held.waitForOpener());  // the request is under way
    // Sent while the service is still blocked in open(). Releasing first could let the extraction
    // finish before the cancel arrives.
    client->cancel();
    held.release();
    const auto replies = client->waitForReplies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, TarStatus::cancelled);
    EXPECT_FALSE(replies[0].url);
    EXPECT_FALSE(fs::exists(folder_.path() / "empties"));
    EXPECT_TRUE(client->progress().empty());
}

// bytesConsumed after the k-th of a run of one-byte files: header and one
// data block each.
constexpr std::int64_t afterFile(std::int64_t k) { return k * 1024; }

// The service runs in this process and reads a clock that moves by a fixed step, so the reports do
// not depend on the machine's speed. With a step of 0.03 the fourth reading is 0.09 after the
// first and is held back, while the fifth is 0.12 after it and is sent, as 5 * 1024 = 5120 bytes.
TEST_F(UnarchiverServiceTest, ProgressIsThrottledPerRequest) {
    TarArchiveBuilder small;
    TarArchiveBuilder empties;
    for (int i = 0; i < 12; ++i) {
        small.file("f" + std::to_string(i), "x");
        empties.file("e" + std::to_string(i));
    }
    // Written once and shared by several cases, which is why the loop removes the destination
    // after each run.
    const auto smallPath = archive("small.orvanezip", small.end());
    const auto emptyPath = archive("empties.orvanezip", empties.end());

    struct Case {
        const char* what;
        double step;  // the clock advances this much at each reading
        fs::path archive;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        // Readings at 0.03, 0.06, ...: sent at the 1st, 5th and 9th chunk.
        {"chunks faster than the interval", 0.03, smallPath, {afterFile(1), afterFile(5), afterFile(9)}},
        // A clock that stands still: only the first chunk is reported,
        // even though it reads 0.
        {"all within one interval", 0.0, smallPath, {afterFile(1)}},
        {"slow chunks are all reported", 0.25, smallPath,
         {afterFile(1), afterFile(2), afterFile(3), afterFile(4), afterFile(5), afterFile(6), afterFile(7),
          afterFile(8), afterFile(9), afterFile(10), afterFile(11), afterFile(12)}},
        {"empty files report nothing", 0.03, emptyPath, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Shared and atomic because the service calls the clock from code that may run on another
        // thread and keeps its own copy of the closure.
        auto readings = std::make_shared<std::atomic<int>>(0);
        // The step is captured by value, and the counter is raised before it is used, so the first
        // reading is one step and not zero.
        auto client = TestClient::inProcess([readings, step = c.step] { return step * ++*readings; });
        const auto reply = client->unarchive(c.archive);
        EXPECT_EQ(reply.status, 0);
        EXPECT_EQ(client->progress(), c.expected);
        // A destination left from this run would make the next case with the same archive fail
        // with existsSameFolder.
        fs::remove_all(destinationFolder(c.archive.string()));
    }
}

// Two archives, each held from the service until complete(): a small first
// file (reported as `afterFile(1)`) or a first chunk of 4 MiB (reported as
// 512 + 4 MiB), so the test can tell them apart, and hold both before
// either has started to extract.
struct StreamedArchive {
    // Members are initialised in the order of their declaration, so `held` has to stay declared
    // before `path`, which is read from it.
    StreamedArchive(const fs::path& folder, const std::string& name, bool smallFirst)
        : held(folder / (name + ".orvanezip"), contents(smallFirst)),
          path(held.path()),
          firstReport(smallFirst ? afterFile(1) : 512 + static_cast<std::int64_t>(kChunk)) {
        // EXPECT, since the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(held.held());
    }
    // Static because it runs while the first member is being initialised. The file last.txt shows
    // that extraction went on past the first report.
    static std::string contents(bool smallFirst) {
        TarArchiveBuilder archive;
        if (smallFirst) {
            archive.file("first.txt", "x");
        } else {
            archive.file("first.bin", std::string(kChunk, 'f'));
        }
        return archive.file("last.txt", "end").end().bytes();
    }
    // The service has started the request and waits for the archive.
    bool underWay() const { return held.waitForOpener(); }
    // Safe to leave out when a test stops early: the destructor of `held` releases the archive
    // too.
    void complete() { held.release(); }
    HeldArchive held;
    fs::path path;
    std::int64_t firstReport = 0;
};

TEST_F(UnarchiverServiceTest, TwoConnectionsExtractAtOnce) {
    StreamedArchive a(folder_.path(), "a", true);
    StreamedArchive b(folder_.path(), "b", false);
    auto clientA = TestClient::toService();
    auto clientB = TestClient::toService();
    // Each connection is expected to get a service process of its own.
    EXPECT_NE(clientA->servicePID(), clientB->servicePID());
    clientA->start(a.path);
    clientB->start(b.path);
    // Both are under way before either may end.
    EXPECT_TRUE(a.underWay());
    // The first archive is still held here. If the second request had to wait for the first, its
    // archive would not be opened and this would time out.
    EXPECT_TRUE(b.underWay());
    a.complete();
    b.complete();
    // at() throws when the wait ended without a reply, so the test fails instead of reading past
    // the end.
    EXPECT_EQ(clientA->waitForReplies(1).at(0).status, 0);
    EXPECT_EQ(clientB->waitForReplies(1).at(0).status, 0);
    EXPECT_EQ(clientA->progress().front(), a.firstReport);
    EXPECT_EQ(clientB->progress().front(), b.firstReport);
    EXPECT_EQ(readFile(folder_.path() / "a" / "last.txt"), "end");
    EXPECT_EQ(readFile(folder_.path() / "b" / "last.txt"), "end");
}

// Here a single service connection carries both requests. Were they handled in turn, the second
// archive would not be opened while the first is held.
TEST_F(UnarchiverServiceTest, TwoRequestsOnOneConnectionRunSideBySide) {
    StreamedArchive a(folder_.path(), "a", true);
    StreamedArchive b(folder_.path(), "b", false);
    auto client = TestClient::toService();
    client->start(a.path);
    client->start(b.path);
    // Both are under way at once.
    EXPECT_TRUE(a.underWay());
    EXPECT_TRUE(b.underWay());
    a.complete();
    b.complete();
    const auto replies = client->waitForReplies(2);
    // Each request's first chunk is reported: their throttles are their own.
    EXPECT_TRUE(client->waitForProgress([&](auto n) { return n == a.firstReport; }));
    // Looks through all messages received so far and waits for more, so it does not matter how
    // those of the two requests are mixed.
    EXPECT_TRUE(client->waitForProgress([&](auto n) { return n == b.firstReport; }));
    // The wait also ends on an error or a timeout, with fewer replies. Replies come in the order
    // the requests finish, so they are not matched to archives here.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, 0);
    EXPECT_EQ(replies[1].status, 0);
    EXPECT_EQ(readFile(folder_.path() / "a" / "first.txt"), "x");
    EXPECT_EQ(readFile(folder_.path() / "b" / "last.txt"), "end");
}

// Runs a program with extra environment entries; its stdout is a pipe,
// unless another descriptor is given, and its stderr goes to a file when one
// is named.
struct Child {
    // The caller closes `out` and reaps `pid` with waitFor().
    pid_t pid = 0;
    FILE* out = nullptr;
};

// Does not search PATH: argv[0] must be the path of the program. The call returns at once, with
// the child running.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
            int standardOutput = -1, const fs::path& standardError = {}) {
    int pipeFds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copy that dup2 makes as
    // descriptor 1 does not carry the flag and stays open.
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With a descriptor given, nobody holds the pipe's write end once the parent closes its own,
    // so reading `out` gives end of file at once.
    posix_spawn_file_actions_adddup2(&actions, standardOutput >= 0 ? standardOutput : pipeFds[1], 1);
    if (!standardError.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // The extra entries go first, because a lookup from the front, such as glibc's getenv(), then
    // finds them before inherited ones of the same name.
    std::vector<std::string> environment(extraEnvironment);
    for (char** e = environ; *e; ++e) {
        environment.emplace_back(*e);
    }
    std::vector<char*> envp;
    // Pointers are taken only once the vector is complete; growing it could move the strings and
    // leave them dangling.
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args(argv);
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    Child child;
    EXPECT_EQ(::posix_spawn(&child.pid, argp[0], &actions, nullptr, argp.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The stream takes over the descriptor, so fclose() closes the read end.
    child.out = ::fdopen(pipeFds[0], "r");
    return child;
}

// Returns the line without its newline. End of file gives an empty string too, so a caller cannot
// tell it from an empty line.
std::string readLine(FILE* in) {
    std::string line;
    // An int, so that a byte of 0xff is not taken for EOF.
    for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) {
        line.push_back(static_cast<char>(c));
    }
    return line;
}

// Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS, and tries again when a
// signal interrupts the wait.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

fs::path besideTests(const char* program) {
    return fs::path(foundation::XPCServiceDirectory::ownInstallationFolder()) / program;
}

TEST_F(UnarchiverServiceTest, APeerOfAnotherInstallationIsRefused) {
    const auto path = archive("a.orvanezip", TarArchiveBuilder().file("a.txt", "a").end());
    // The same tool, copied elsewhere: it finds the service, which refuses it.
    const auto foreign = folder_.path() / "elsewhere" / "unarchivectl";
    fs::create_directories(foreign.parent_path());
    fs::copy_file(besideTests("unarchivectl"), foreign);
    // The variable points the copy at the real service. Without it the tool could fail just for
    // not finding one, which is another test's case.
    auto child = spawn({foreign.string(), path.string()},
                       {"ORVANE_INSTALLATION_DIR=" + foundation::XPCServiceDirectory::ownInstallationFolder()});
    EXPECT_EQ(readLine(child.out), "");  // no progress, no result
    std::fclose(child.out);
    const int status = waitFor(child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // The refusal must come before any extraction, so not even an empty destination may exist.
    EXPECT_FALSE(fs::exists(folder_.path() / "a"));

    // The tool in its own installation is served.
    child = spawn({besideTests("unarchivectl").string(), path.string()}, {});
    // One header and one data block. The same archive is used as above, so the refusal was due to
    // where the tool lies and not to the request.
    EXPECT_EQ(readLine(child.out), "progress 1024");
    EXPECT_EQ(readLine(child.out), "result 0 " + (folder_.path() / "a").string());
    std::fclose(child.out);
    // A raw status of zero means a normal exit with code 0.
    EXPECT_EQ(waitFor(child.pid), 0);
}

TEST_F(UnarchiverServiceTest, UnarchivectlFailsWithTheReasonWhenTheServiceIsMissingOrItsOutputCannotBeWritten) {
    const auto path = archive("a.orvanezip", TarArchiveBuilder().file("a.txt", "a").end());
    const auto empty = folder_.path() / "no-service";
    fs::create_directory(empty);
    // With its read end closed, a write into this pipe raises SIGPIPE or fails with EPIPE. The
    // tool is expected to survive that and exit with 1.
    int closedPipe[2];
    ASSERT_EQ(::pipe2(closedPipe, O_CLOEXEC), 0);
    ::close(closedPipe[0]);
    // Every write to this device fails as if the disk were full.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    struct Case {
        const char* what;
        std::vector<std::string> environment;
        int standardOutput;
        std::string message;
    };
    const Case cases[] = {
        {"no service in the installation", {"ORVANE_INSTALLATION_DIR=" + empty.string()}, -1,
         "unarchivectl: orvane-unarchiver not found in " + empty.string() + "\n"},
        {"a closed standard output", {}, closedPipe[1], "unarchivectl: cannot write to standard output: Broken pipe\n"},
        {"a full standard output", {}, full, "unarchivectl: cannot write to standard output: No space left on device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.standardOutput == full && full < 0) continue;  // no /dev/full here
        // spawn() opens the file with O_TRUNC, so each case reads only its own messages.
        const auto errors = folder_.path() / "errors.txt";
        auto child = spawn({besideTests("unarchivectl").string(), path.string()}, c.environment, c.standardOutput, errors);
        EXPECT_EQ(readLine(child.out), "");
        std::fclose(child.out);
        const int status = waitFor(child.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(readFile(errors), c.message);
        // The extraction may have got under way before the output failed, and a folder left here
        // would block the next case.
        fs::remove_all(folder_.path() / "a");
    }
    ::close(closedPipe[1]);
    if (full >= 0) ::close(full);
}

TEST_F(UnarchiverServiceTest, TheServiceFinishesWhenItsClientDies) {
    // The service outlives its client; as subreaper this test becomes its
    // parent and sees how it ends.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Held so that the client can be killed at a known point: after the service has begun the
    // request and before it can extract anything.
    StreamedArchive streamed(folder_.path(), "orphan", false);
    auto child = spawn({besideTests("unarchivectl").string(), streamed.path.string()}, {});
    EXPECT_TRUE(streamed.underWay());
    ::kill(child.pid, SIGKILL);
    // Reaps the client here, so that the waitpid(-1) below cannot return it in place of the
    // service.
    waitFor(child.pid);
    std::fclose(child.out);
    // Only now can extraction start, so all of it, and the reply, happens with the client gone.
    streamed.complete();

    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    int status = 0;
    pid_t service = 0;
    while (service <= 0 && std::chrono::steady_clock::now() < deadline) {
        // Any child, as the test does not know the service's process ID. Both 0 (still running)
        // and -1 lead to another try until the deadline.
        service = ::waitpid(-1, &status, WNOHANG);
        if (service <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_GT(service, 0) << "the service did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The whole archive must be extracted although nobody waits for the reply.
    EXPECT_EQ(readFile(folder_.path() / "orphan" / "first.bin"), std::string(kChunk, 'f'));
    EXPECT_EQ(readFile(folder_.path() / "orphan" / "last.txt"), "end");
}

// Only a dot in the last component counts, and not as its first character. Where there is none the
// path comes back unchanged, so the request then meets a destination that is the archive itself. A
// dot at the very end counts as an empty extension and is dropped.
TEST(ArchivePaths, TheDestinationDropsTheLastExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b.orvanezip", "/a/b"},
        {"/a/b.tar.orvanezip", "/a/b.tar"},
        {"/a/b.", "/a/b"},
        {"/a/.orvanezip", "/a/.orvanezip"},
        {"/a.d/b", "/a.d/b"},
        {"/a/b/", "/a/b/"},
        {"b.orvanezip", "b"},
        {".hidden", ".hidden"},
        {"", ""},
    };
    for (const auto& [archive, destination] : cases) {
        EXPECT_EQ(destinationFolder(archive), destination) << archive;
    }
}

// A folder's URL ends in a slash, which the way back drops again except for the root, where the
// slash is the path.
TEST(ArchivePaths, FolderURLsRoundTrip) {
    const std::pair<const char*, const char*> cases[] = {
        {"/tmp/photos", "file:///tmp/photos/"},
        {"/tmp/a b/100%", "file:///tmp/a%20b/100%25/"},
        {"/tmp/\xe5\x86\x99\xe7\x9c\x9f#?", "file:///tmp/%E5%86%99%E7%9C%9F%23%3F/"},
        {"/", "file:///"},
    };
    for (const auto& [path, url] : cases) {
        EXPECT_EQ(folderURL(path), url);
        EXPECT_TRUE(foundation::URL::parse(url)) << url;
        EXPECT_EQ(pathOfFileURL(url), path);
    }
    // The host "localhost" means the same as no host in a file URL.
    EXPECT_EQ(pathOfFileURL("file://localhost/tmp/x/"), "/tmp/x");
    // In order: another scheme, a foreign host, an escape cut short, an escape that is not
    // hexadecimal, a query, and a plain path without a scheme.
    for (const char* bad : {"http://host/x", "file://host/x", "file:///x%2", "file:///x%zz", "file:///x?q", "/tmp/x"}) {
        EXPECT_FALSE(pathOfFileURL(bad)) << bad;
    }
}

}  // namespace
}  // namespace orvane::testing
