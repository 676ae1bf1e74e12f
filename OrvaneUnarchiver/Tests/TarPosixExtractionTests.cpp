/*
 * Exercises the tar engine against a real file system, with posixOperationSet supplying the file
 * operations. The tests follow three routes: small archives built in memory by TarArchiveBuilder,
 * direct calls on the operation set, and archives written by outside tools that run as child
 * processes. The extracting tests go through extract, which drives one context from start to end
 * and hands back the status that stopped it. Results are then read back from disk with lstat and
 * plain streams, or compared as a snapshot with what GNU tar unpacks from the same archive.
 * Scratch files live in a folder of the test's own that disappears when its scope ends.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "OrvaneUnarchiver/Sources/PosixOperationSet.h"
#include "OrvaneUnarchiver/Sources/TarExtraction.h"
#include "OrvaneUnarchiver/Tests/TarArchiveBuilder.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::TarArchiveBuilder;

// Owns a new, uniquely named folder for the lifetime of the object. Declare it before anything
// that uses paths below it, because the destructor removes the whole tree.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "orvane-tar-XXXXXX").string();
        // mkdtemp replaces the X characters inside pattern and returns a pointer into that same
        // buffer, so the name has to be copied into path_ before pattern goes out of scope.
        const char* made = ::mkdtemp(pattern.data());
        if (!made) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = made;
    }
    ~TempFolder() {
        std::error_code ignored;
        // The overload taking an error_code keeps a failed removal from throwing out of a
        // destructor, which would end the process.
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Uses lstat rather than stat, so a symbolic link reports its own type and times instead of its
// target's. A failed call is recorded as a test failure, and the caller then gets the zeroed
// struct.
struct stat lstatOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

int noProgress(TarContext*, void*) { return 0; }

// Extracts `archive` into the existing folder `dest`; the last status.
std::int32_t extract(const fs::path& archive, const fs::path& dest) {
    // Held in a named string so that the pointer given to tarStartExtraction stays valid until
    // tarEndExtraction has returned.
    const std::string destPath = dest.string();
    TarContext* ctx = tarStartExtraction(archive.c_str(), destPath.c_str(), &posixOperationSet());
    if (!ctx) {
        return TarStatus::errorStartTarExtractionFailed;
    }
    std::int32_t status;
    // Anything but success ends the loop. A complete run therefore yields endOfArchive, not
    // success, and a refused entry yields its own error with the entries after it left unread.
    while ((status = tarExtractItem2(ctx, noProgress, nullptr)) == TarStatus::success) {
    }
    tarEndExtraction(ctx);
    return status;
}

// Runs a program found through PATH and waits for it. Returns its exit code, 127 if it could not
// be started, or -1 if a signal ended it.
int runCommand(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        // execvp finds the end of the argument list by this null. It returns only on failure, and
        // _exit then leaves the child without running the exit handlers or flushing the stream
        // buffers it shares in copy with the test process.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sets the umask and puts the old one back at scope end. The mask belongs to the whole process, so
// without the restore it would carry over into later tests.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(TarPosixOperationSet, ExtractsFilesWithTheirTimesAndDefaultModes) {
    // Fixes the modes checked at the end whatever the caller's umask is: 0666 without 022 gives
    // 0644 for files, and 0777 without 022 gives 0755 for folders.
    UmaskScope umask(022);
    TempFolder tmp;
    // 3145735 bytes, which is 7 more than a multiple of the 512-byte tar block, so the last block
    // is mostly padding that must not reach the output.
    const std::string big(3 * 1024 * 1024 + 7, 'B');
    writeAll(tmp.path() / "a.tar", TarArchiveBuilder()
                                       .folder("docs", 1100000000)
                                       .file("docs/small", "tiny", 1600000000)
                                       .file("docs/big", big, 3000000000u)
                                       .file("empty", "", 1500000000)
                                       .end()
                                       .bytes());
    fs::create_directory(tmp.path() / "out");
    EXPECT_EQ(extract(tmp.path() / "a.tar", tmp.path() / "out"), TarStatus::endOfArchive);
    EXPECT_EQ(lstatOf(tmp.path() / "out/docs/small").st_mtim.tv_sec, 1600000000);
    // 3000000000 is above 2147483647, so a time squeezed into a signed 32-bit integer would come
    // out wrong here.
    EXPECT_EQ(lstatOf(tmp.path() / "out/docs/big").st_mtim.tv_sec, 3000000000);
    // The access time has to be checked before readAll opens the file below, since reading may
    // update it.
    EXPECT_EQ(lstatOf(tmp.path() / "out/docs/big").st_atim.tv_sec, 3000000000);
    EXPECT_EQ(readAll(tmp.path() / "out/docs/small"), "tiny");
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(readAll(tmp.path() / "out/docs/big") == big);
    EXPECT_EQ(fs::file_size(tmp.path() / "out/empty"), 0u);
    EXPECT_EQ(lstatOf(tmp.path() / "out/empty").st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(lstatOf(tmp.path() / "out/docs/small").st_mode & 07777, 0644u);
    EXPECT_EQ(lstatOf(tmp.path() / "out/docs").st_mode & 07777, 0755u);
}

TEST(TarPosixOperationSet, DoesNotWriteThroughASymbolicLink) {
    TempFolder tmp;
    fs::create_directory(tmp.path() / "out");
    writeAll(tmp.path() / "target", "keep me");
    // The link sits where the archive's entry will land and points to a file outside the
    // destination folder.
    fs::create_symlink(tmp.path() / "target", tmp.path() / "out/link");
    writeAll(tmp.path() / "a.tar", TarArchiveBuilder().file("link", "overwritten", 5).end().bytes());
    EXPECT_EQ(extract(tmp.path() / "a.tar", tmp.path() / "out"), TarStatus::outputFileOpenFailed);
    EXPECT_EQ(readAll(tmp.path() / "target"), "keep me");

    // Times are set on a link itself, never on what it points to.
    const auto before = lstatOf(tmp.path() / "target").st_mtim.tv_sec;
    EXPECT_EQ(posixOperationSet().setTimestamp((tmp.path() / "out/link").c_str(), 12345), 0);
    EXPECT_EQ(lstatOf(tmp.path() / "out/link").st_mtim.tv_sec, 12345);
    EXPECT_EQ(lstatOf(tmp.path() / "target").st_mtim.tv_sec, before);
}

TEST(TarPosixOperationSet, AFullDiskIsAShortWrite) {
    if (::access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    const OperationSet& ops = posixOperationSet();
    void* full = ops.openWritableFile("/dev/full");
    ASSERT_NE(full, nullptr);
    // The device opens normally but fails writes with "no space left", so the operation must
    // report 0 bytes written rather than 10 or a negative number.
    EXPECT_EQ(ops.writeFileData(full, 10, "0123456789"), 0);
    ops.closeFile(full);

    TempFolder tmp;
    writeAll(tmp.path() / "a.tar", TarArchiveBuilder().file("full", "data").end().bytes());
    EXPECT_EQ(extract(tmp.path() / "a.tar", "/dev"), TarStatus::outputFileOpenFailed);
}

TEST(TarPosixOperationSet, FoldersAndFiles) {
    TempFolder tmp;
    const OperationSet& ops = posixOperationSet();
    const std::string folder = (tmp.path() / "f").string();
    EXPECT_EQ(ops.createFolder(folder.c_str()), 0);
    EXPECT_NE(ops.createFolder(folder.c_str()), 0) << "already exists";
    // The parent does not exist either: createFolder makes one level and does not fill in missing
    // parents.
    EXPECT_NE(ops.createFolder((tmp.path() / "no/parent").c_str()), 0);
    EXPECT_EQ(ops.openWritableFile((tmp.path() / "no/parent").c_str()), nullptr);
    EXPECT_EQ(ops.openWritableFile(folder.c_str()), nullptr);
    EXPECT_EQ(ops.openReadableFile((tmp.path() / "missing").c_str()), nullptr);
    // Null handles are accepted: reads and writes report 0 bytes, and closing does nothing.
    EXPECT_EQ(ops.readFileData(nullptr, 10, nullptr), 0);
    EXPECT_EQ(ops.writeFileData(nullptr, 10, "x"), 0);
    ops.closeFile(nullptr);

    // An existing file is truncated.
    writeAll(tmp.path() / "old", "longer old contents");
    void* out = ops.openWritableFile((tmp.path() / "old").c_str());
    ASSERT_NE(out, nullptr);
    // Without truncation the file would read "newger old contents" after these three bytes.
    EXPECT_EQ(ops.writeFileData(out, 3, "new"), 3);
    ops.closeFile(out);
    EXPECT_EQ(readAll(tmp.path() / "old"), "new");
}

TEST(TarPosixOperationSet, ReadsOfMixedSizesReturnTheFileInOrder) {
    TempFolder tmp;
    std::string data(600000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The pattern repeats after 251 bytes, a prime, so data shifted or repeated by a
        // power-of-two block does not match.
        data[i] = static_cast<char>(i * 7919 % 251);
    }
    writeAll(tmp.path() / "data", data);
    const OperationSet& ops = posixOperationSet();
    void* in = ops.openReadableFile((tmp.path() / "data").c_str());
    ASSERT_NE(in, nullptr);
    std::string got;
    std::vector<char> buffer(300000);
    // The sizes mix tiny reads with ones larger than 64 KiB to vary the offset at which each read
    // begins. All but the last add up to 337563, so the final request for 300000 gets the
    // remaining 262437 and takes the short branch.
    for (std::int64_t size : {1, 511, 512, 70000, 3, 65536, 200000, 1000, 300000}) {
        const std::int64_t n = ops.readFileData(in, size, buffer.data());
        got.append(buffer.data(), static_cast<std::size_t>(n));
        if (n < size) {
            EXPECT_EQ(got.size(), data.size()) << "short only at the end";
            break;
        }
    }
    EXPECT_EQ(ops.readFileData(in, 10, buffer.data()), 0);
    ops.closeFile(in);
    EXPECT_TRUE(got == data);
}

// What a tree holds: for each path below the root, its kind and, for regular
// files, contents and modification time.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keys are relative to the root, which lets trees unpacked in different folders be compared
    // directly. Modes and folder times are left out, so differences there go unnoticed.
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        const struct stat st = lstatOf(entry.path());
        if (S_ISDIR(st.st_mode)) {
            entries[rel] = "folder";
        } else if (S_ISREG(st.st_mode)) {
            entries[rel] = "file mtime " + std::to_string(st.st_mtim.tv_sec) + " size " +
                           std::to_string(st.st_size) + " " + readAll(entry.path());
        } else {
            entries[rel] = "other";
        }
    }
    return entries;
}

class TarOutsideToolArchives : public ::testing::TestWithParam<const char*> {};

TEST_P(TarOutsideToolArchives, ExtractLikeGnuTar) {
    TempFolder tmp;
    const fs::path script = TAR_FIXTURES_SCRIPT;
    // The generator is run directly with the output folder as its argument, so it must be
    // executable and must write an archive under the parameter's name. It runs again for each
    // parameter, into a fresh folder.
    ASSERT_EQ(runCommand({script.string(), tmp.path().string()}), 0) << "fixture generator failed";
    const fs::path archive = tmp.path() / GetParam();
    ASSERT_TRUE(fs::exists(archive));

    fs::create_directory(tmp.path() / "engine");
    EXPECT_EQ(extract(archive, tmp.path() / "engine"), TarStatus::endOfArchive);
    fs::create_directory(tmp.path() / "gnu");
    // The two --no-same options make tar use the current user and umask even when the tests run as
    // root, where it would otherwise restore the recorded owners and modes.
    ASSERT_EQ(runCommand({"tar", "-xf", archive.string(), "-C", (tmp.path() / "gnu").string(), "--no-same-owner",
                          "--no-same-permissions", "--warning=no-timestamp"}),
              0);

    const auto engine = snapshot(tmp.path() / "engine");
    const auto gnu = snapshot(tmp.path() / "gnu");
    // Guards against a hollow pass: two empty trees would also compare equal.
    EXPECT_TRUE(gnu.count("big.bin") && gnu.count("docs/sizes/size-513") && gnu.count("empty-folder"));
    // The loop below walks GNU tar's paths, so an extra path made by the engine shows up only in
    // this count.
    EXPECT_EQ(engine.size(), gnu.size());
    for (const auto& [path, what] : gnu) {
        auto it = engine.find(path);
        if (it == engine.end()) {
            ADD_FAILURE() << "missing: " << path;
        } else if (it->second != what) {
            ADD_FAILURE() << "differs: " << path << "\n  engine: " << it->second.substr(0, 60)
                          << "\n  GNU tar: " << what.substr(0, 60);
        }
    }
}

// Archives of outside tools that the engine refuses as it always did: a
// "./" entry names the folder that exists, a file before its folder has no
// folder to go into, and a pax record other than "path" and "size".
TEST(TarOutsideToolRefusals, KeepTheirStatus) {
    TempFolder tmp;
    fs::create_directories(tmp.path() / "src" / "sub");
    writeAll(tmp.path() / "src" / "sub" / "f.txt", "x");
    struct Case {
        const char* what;
        std::vector<std::string> command;
        std::int32_t status;
    };
    const std::string src = (tmp.path() / "src").string();
    const std::string archive = (tmp.path() / "a.tar").string();
    const Case cases[] = {
        {"GNU tar of \".\"", {"tar", "-C", src, "-cf", archive, "."}, TarStatus::createFolderFailed},
        {"bsdtar of \".\"", {"bsdtar", "-C", src, "-cf", archive, "."}, TarStatus::createFolderFailed},
        {"GNU tar without folder entries", {"tar", "-C", src, "--no-recursion", "-cf", archive, "sub/f.txt"},
         TarStatus::outputFileOpenFailed},
        {"Python's tarfile with a modification time record",
         {"python3", "-c",
          "import tarfile,sys; t=tarfile.open(sys.argv[1],'w',format=tarfile.PAX_FORMAT); "
          "i=tarfile.TarInfo('t'); i.pax_headers={'mtime':'1.5'}; t.addfile(i); t.close()",
          archive},
         TarStatus::paxHeaderMalformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous case's archive, so a command that exits with 0 but writes nothing
        // cannot be judged on old data.
        fs::remove(archive);
        ASSERT_EQ(runCommand(c.command), 0);
        const fs::path out = tmp.path() / "out";
        // Each case needs an existing but empty destination, because leftovers from an earlier
        // case could change the status.
        fs::remove_all(out);
        fs::create_directory(out);
        EXPECT_EQ(extract(archive, out), c.status);
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, TarOutsideToolArchives,
                         ::testing::Values("gnu-ustar.tar", "bsdtar-ustar.tar", "python-ustar.tar",
                                           "python-pax.tar"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "gnu-ustar.tar" is cut at the dot and becomes "gnu_ustar". Names
                             // must stay distinct after this, so two archives that differ only in
                             // extension would clash.
                             std::string name = info.param;
                             name = name.substr(0, name.find('.'));
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace orvane
