/*
 * Runs the tar engine against an in-memory file system and checks its status codes, the files and
 * folders it leaves, and the order of the operations it calls. The `TarEngineStart` tests call
 * `tarStartExtraction` directly; the `TarEngine` tests craft an archive with `TarArchiveBuilder`
 * and pass it to `Extraction::run`, which loops over the entries and stores what happened. Faults,
 * extra folders and a cancel point go into the `Extraction` before `run`, since the whole
 * extraction happens inside that call. `run` also checks that memory and handles are given back,
 * so failing archives are covered for leaks too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "OrvaneUnarchiver/Sources/TarExtraction.h"
#include "OrvaneUnarchiver/Tests/MemoryOperationSet.h"
#include "OrvaneUnarchiver/Tests/TarArchiveBuilder.h"

namespace orvane {
namespace {

using testing::MemoryFileSystem;
using testing::TarArchiveBuilder;
using Header = TarArchiveBuilder::Header;

// The size the tests expect for the engine's buffer. It is therefore also the largest chunk of
// file data written between two progress calls, and the most pax data one header may carry.
constexpr std::size_t mib4 = 4 * 1024 * 1024;

// The `user` object behind `onProgress`: it is both the record of the calls and the switch for
// cancelling.
struct Progress {
    int calls = 0;
    int cancelAtCall = 0;  // 0: never
    // `bytesConsumed` as it stood at each callback, so a test can tell where the chunk borders
    // fell.
    std::vector<std::uint64_t> consumed;
};

// Counts first and compares afterwards, so the first call is number 1 and a `cancelAtCall` of 0
// can match no call.
int onProgress(TarContext* context, void* user) {
    auto* p = static_cast<Progress*>(user);
    ++p->calls;
    p->consumed.push_back(context->bytesConsumed);
    return p->calls == p->cancelAtCall ? 1 : 0;
}

// One extraction of `archive` into "dest" over the in-memory operations,
// driven the way the service drives it.
struct Extraction {
    // Set up by the test before `run`, which adds the destination and the archive to it without
    // resetting anything.
    MemoryFileSystem fs;
    Progress progress;
    // One status per `tarExtractItem2` call, the final one included: four extracted entries and a
    // proper end give five values.
    std::vector<std::int32_t> statuses;
    std::uint64_t bytesConsumed = 0;

    std::int32_t last() const { return statuses.empty() ? -1 : statuses.back(); }
    // Looks up the exact map key, so `path` must be in normalized form and include the
    // destination, as in "dest/f". Null means the file was not created; otherwise the pointer
    // leads into `fs.files` and lives no longer than this object.
    const MemoryFileSystem::File* file(const std::string& path) const {
        auto it = fs.files.find(path);
        return it == fs.files.end() ? nullptr : &it->second;
    }
    // `rfind` with position 0 can only match at the start of a logged call. An operation name
    // alone therefore asks about that operation on whatever path, while adding a path narrows it,
    // though "dest/f" would also match "dest/first".
    bool called(const std::string& prefix) const {
        return std::any_of(fs.calls.begin(), fs.calls.end(),
                           [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }

    // Returns the status that stopped the loop; `endOfArchive` is the good ending, because
    // `success` only means that another call is due. The destination is created here, but parent
    // folders inside it must come from the archive or from the test.
    std::int32_t run(const std::string& archive, const std::string& dest = "dest") {
        fs.addFolder(dest);
        fs.addArchive("a.tar", archive);
        // Must be in place before the engine starts and stay until `tarEndExtraction` has
        // returned, since the operations have no context argument and find `fs` through the
        // current scope.
        MemoryFileSystem::Scope scope(fs);
        TarContext* ctx = tarStartExtraction("a.tar", dest.c_str(), &MemoryFileSystem::operations());
        if (!ctx) {
            ADD_FAILURE() << "start failed";
            return -1;
        }
        std::int32_t status;
        do {
            status = tarExtractItem2(ctx, onProgress, &progress);
            statuses.push_back(status);
            // Copied after each call, because `tarEndExtraction` gives the context back and the
            // count could not be read from it later.
            bytesConsumed = ctx->bytesConsumed;
        } while (status == TarStatus::success);
        // Reached after failures and cancels as well, so the leak checks below hold for whatever
        // status ended the loop.
        EXPECT_EQ(tarEndExtraction(ctx), 0);
        EXPECT_EQ(fs.liveBlocks, 0) << "every block given back";
        EXPECT_EQ(fs.openHandles, 0) << "every handle closed";
        EXPECT_LE(fs.largestAllocation, static_cast<std::int64_t>(mib4));
        EXPECT_LE(fs.largestRead, static_cast<std::int64_t>(mib4));
        return status;
    }
};

// Fills a string with a 23-step cycle that shifts by one for each further 4096 bytes, so a block
// that is lost, repeated or swapped is likely to show up in a comparison. With the default seed,
// index 0 gives 'a' and index 4096 gives 'd': 4096 % 23 is 2, plus 1 for the second stretch. The
// largest sum is 'a' + 22 + 6 = 125, which still fits a signed char.
std::string pattern(std::size_t size, char seed = 'a') {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>(seed + static_cast<char>(i % 23) + static_cast<char>(i / 4096 % 7));
    }
    return s;
}

TEST(TarEngineStart, FailuresReturnNullAndLeaveNothingBehind) {
    struct Case {
        const char* what;
        const char* archive;
        const char* dest;
        // Left empty where the arguments alone cause the failure; calling an empty `std::function`
        // would throw, hence the test before the call.
        std::function<void(MemoryFileSystem&)> fault;
    };
    // The allocation numbers rely on the context being allocated first and the buffer second. In
    // the last case the context already exists when the failure strikes, so it has to be given
    // back before null is returned.
    const Case cases[] = {
        {"empty destination", "a.tar", "", {}},
        {"null destination", "a.tar", nullptr, {}},
        {"null archive path", nullptr, "dest", {}},
        {"missing archive", "missing.tar", "dest", {}},
        {"archive cannot be opened", "a.tar", "dest", [](MemoryFileSystem& fs) { fs.failOpenReadable = true; }},
        {"no memory for the context", "a.tar", "dest", [](MemoryFileSystem& fs) { fs.failAllocationNumber = 1; }},
        {"no memory for the buffer", "a.tar", "dest", [](MemoryFileSystem& fs) { fs.failAllocationNumber = 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new file system per case, so one fault or allocation count cannot carry over into the
        // next case.
        MemoryFileSystem fs;
        fs.addFolder("dest");
        fs.addArchive("a.tar", TarArchiveBuilder().end().bytes());
        if (c.fault) {
            c.fault(fs);
        }
        MemoryFileSystem::Scope scope(fs);
        EXPECT_EQ(tarStartExtraction(c.archive, c.dest, &MemoryFileSystem::operations()), nullptr);
        EXPECT_EQ(fs.liveBlocks, 0);
        EXPECT_EQ(fs.openHandles, 0);
    }
}

TEST(TarEngineStart, KeepsTheCallersPointersAndAllocatesTheBuffer) {
    MemoryFileSystem fs;
    fs.addFolder("dest");
    // An empty archive is enough: starting opens it but reads no header, so the missing data would
    // only be noticed by the first `tarExtractItem2`.
    fs.addArchive("a.tar", "");
    MemoryFileSystem::Scope scope(fs);
    // Held in a named string because the engine keeps the pointer itself; the characters must stay
    // put until `tarEndExtraction`.
    const std::string dest = "dest";
    TarContext* ctx = tarStartExtraction("a.tar", dest.c_str(), &MemoryFileSystem::operations());
    ASSERT_NE(ctx, nullptr);
    // Compares addresses, not text: a private copy of the destination would fail here.
    EXPECT_EQ(ctx->destFolder, dest.c_str());
    EXPECT_EQ(ctx->ops, &MemoryFileSystem::operations());
    EXPECT_EQ(ctx->bytesConsumed, 0u);
    EXPECT_EQ(fs.largestAllocation, static_cast<std::int64_t>(mib4));
    // The two blocks are the context and its buffer.
    EXPECT_EQ(fs.liveBlocks, 2);
    EXPECT_EQ(tarEndExtraction(ctx), 0);
    EXPECT_EQ(fs.liveBlocks, 0);
    EXPECT_EQ(fs.openHandles, 0);
}

TEST(TarEngine, TwoZeroBlocksEndTheArchive) {
    Extraction x;
    EXPECT_EQ(x.run(TarArchiveBuilder().end().bytes()), TarStatus::endOfArchive);
    EXPECT_EQ(x.statuses.size(), 1u);
    // Both end blocks are counted, 2 * 512 bytes, although a single call reports the end.
    EXPECT_EQ(x.bytesConsumed, 1024u);
}

TEST(TarEngine, ExtractsFilesAndFoldersWithTheirTimes) {
    Extraction x;
    // The folder comes first because the engine does not create missing parents for "docs/a.txt".
    // The time 4000000000 lies above 2147483647, so it would come out wrong if it passed through a
    // signed 32-bit value.
    const std::string archive = TarArchiveBuilder()
                                    .folder("docs/", 1700000000)
                                    .file("docs/a.txt", "hello", 1600000000)
                                    .file("docs/empty", "", 1500000000)
                                    .file("top.bin", pattern(1300), 4000000000u)
                                    .end()
                                    .bytes();
    EXPECT_EQ(x.run(archive), TarStatus::endOfArchive);
    EXPECT_EQ(x.statuses, (std::vector<std::int32_t>{0, 0, 0, 0, 32}));
    ASSERT_TRUE(x.fs.folders.count("dest/docs"));
    EXPECT_EQ(x.fs.folders.at("dest/docs").mtime, 1700000000u);
    ASSERT_NE(x.file("dest/docs/a.txt"), nullptr);
    EXPECT_EQ(x.file("dest/docs/a.txt")->data, "hello");
    EXPECT_EQ(x.file("dest/docs/a.txt")->mtime, 1600000000u);
    EXPECT_EQ(x.file("dest/docs/empty")->data, "");
    EXPECT_TRUE(x.file("dest/docs/empty")->timeSet);
    EXPECT_EQ(x.file("dest/top.bin")->data, pattern(1300));
    EXPECT_EQ(x.file("dest/top.bin")->mtime, 4000000000u);
    // The count covers headers, padding and end blocks: 512 for the folder, 1024 for "a.txt", 512
    // for the empty file, 2048 for "top.bin" and 1024 for the end make 5120.
    EXPECT_EQ(x.bytesConsumed, archive.size());
    // Only the non-empty files report progress, once per chunk.
    EXPECT_EQ(x.progress.calls, 2);
    // The empty file: opened, timed and closed, with no write.
    const std::vector<std::string> expected = {"openWritableFile dest/docs/empty",
                                               "setTimestamp dest/docs/empty",
                                               "closeFile dest/docs/empty"};
    // `std::search` needs the three calls side by side, so a write between opening and timing the
    // empty file would make it fail.
    auto at = std::search(x.fs.calls.begin(), x.fs.calls.end(), expected.begin(), expected.end());
    EXPECT_NE(at, x.fs.calls.end());
}

TEST(TarEngine, LargeFileMovesInChunksAndCountsItsPadding) {
    Extraction x;
    // One byte more than the buffer holds forces a second chunk whose data is a single byte and
    // whose padding is 511.
    const std::string data = pattern(mib4 + 1);
    EXPECT_EQ(x.run(TarArchiveBuilder().file("big", data, 42).end().bytes()), TarStatus::endOfArchive);
    // The entry must land below the destination and not at its bare name.
    EXPECT_EQ(x.file("big") , nullptr);
    ASSERT_NE(x.file("dest/big"), nullptr);
    // Compared inside `EXPECT_TRUE` so that a mismatch does not print two strings of over 4 MiB.
    EXPECT_TRUE(x.file("dest/big")->data == data);
    // The header's 512 bytes are already counted at the first callback. The second value grows by
    // 512 rather than 1, so the padding is read together with the last data byte, before the
    // callback runs.
    EXPECT_EQ(x.progress.consumed, (std::vector<std::uint64_t>{512 + mib4, 512 + mib4 + 512}));
    // The time is set before the file is closed.
    auto timed = std::find(x.fs.calls.begin(), x.fs.calls.end(), "setTimestamp dest/big");
    auto closed = std::find(x.fs.calls.begin(), x.fs.calls.end(), "closeFile dest/big");
    // A missing timestamp fails as well, since `timed` would then be the end iterator, which is
    // not before anything.
    EXPECT_LT(timed, closed);
    EXPECT_EQ(x.bytesConsumed, 512 + mib4 + 512 + 1024);
}

TEST(TarEngine, CancelAfterTheFirstChunkLeavesThePartlyWrittenFileClosed) {
    Extraction x;
    x.progress.cancelAtCall = 1;
    // Needs three chunks, so a cancel at the first one leaves most of the data unread.
    const std::string data = pattern(2 * mib4 + 10);
    EXPECT_EQ(x.run(TarArchiveBuilder().file("big", data).end().bytes()), TarStatus::cancelled);
    EXPECT_EQ(x.progress.calls, 1);
    ASSERT_NE(x.file("dest/big"), nullptr);
    // The chunk that was written before the callback stays on disk; cancelling closes the file but
    // does not shorten or remove it. The unset time is what tells it from a finished one.
    EXPECT_EQ(x.file("dest/big")->data.size(), mib4);
    EXPECT_FALSE(x.file("dest/big")->open);
    EXPECT_FALSE(x.file("dest/big")->timeSet);
}

// Cuts archives at chosen offsets. The time is set only once data and padding have both been read,
// so `timeSet` marks a file as complete.
TEST(TarEngine, ShortReadsEndWithUnexpectedEOF) {
    const std::string data = pattern(3000);
    const std::string plain = TarArchiveBuilder().file("f", data).end().bytes();
    const std::string records = TarArchiveBuilder::paxRecord("path", "long/name");
    const std::string withPax = TarArchiveBuilder().pax(records).file("f", data).end().bytes();
    struct Case {
        const char* what;
        std::string archive;
        // Whether the cut lies far enough in for the engine to have opened "f".
        bool outputOpened;
        bool fileComplete = false;
    };
    // "f" takes 512 bytes of header and 3000 of data padded to 3072. Cutting at 512 + 3000 + 10
    // leaves the file's data whole but its padding short, and that still counts as incomplete.
    // With no end blocks the file itself is finished, yet the next header read finds nothing and
    // the archive is not accepted as ended. In `withPax` the pax header and its padded data fill
    // the first 1024 bytes, so 1024 + 200 lies inside the header of "f".
    const Case cases[] = {
        {"empty archive", "", false},
        {"inside the first header", plain.substr(0, 100), false},
        {"inside file data", plain.substr(0, 512 + 1000), true},
        {"inside the padding of file data", plain.substr(0, 512 + 3000 + 10), true},
        {"inside a large file's data", TarArchiveBuilder().file("f", pattern(300000)).bytes().substr(0, 512 + 150000),
         true},
        {"no end blocks after an entry", plain.substr(0, 512 + 3072), true, true},
        {"inside pax data", withPax.substr(0, 512 + 10), false},
        {"inside the header after pax data", withPax.substr(0, 1024 + 200), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Extraction x;
        EXPECT_EQ(x.run(c.archive), TarStatus::tarUnexpectedEOF);
        EXPECT_EQ(x.called("openWritableFile"), c.outputOpened);
        if (c.outputOpened) {
            EXPECT_EQ(x.file("dest/f")->timeSet, c.fileComplete);
        }
    }
}

TEST(TarEngine, ReadErrorsEndWithUnexpectedEOF) {
    // A budget of 0 stops the read of the first header; 612 lets that header through and runs out
    // 100 bytes into the 700 bytes of data.
    for (int afterBytes : {0, 512 + 100}) {
        Extraction x;
        x.fs.readBudget = afterBytes;
        EXPECT_EQ(x.run(TarArchiveBuilder().file("f", pattern(700)).end().bytes()),
                  TarStatus::tarUnexpectedEOF);
    }
    Extraction x;
    // Here reads return -1 instead of too few bytes, and both must lead to the same status.
    x.fs.readError = true;
    EXPECT_EQ(x.run(TarArchiveBuilder().end().bytes()), TarStatus::tarUnexpectedEOF);
}

TEST(TarEngine, OutputFailures) {
    {
        SCOPED_TRACE("file cannot be opened");
        Extraction x;
        x.fs.failOpenWritable.insert("dest/f");
        EXPECT_EQ(x.run(TarArchiveBuilder().file("f", "abc").end().bytes()), TarStatus::outputFileOpenFailed);
        // Only the header was consumed: the output is opened before the data is read.
        EXPECT_EQ(x.bytesConsumed, 512u);
    }
    {
        SCOPED_TRACE("its folder was never created");
        Extraction x;
        // No folder entry precedes the file, so opening "dest/sub/f" fails; the engine reports
        // that and does not create "sub".
        EXPECT_EQ(x.run(TarArchiveBuilder().file("sub/f", "abc").end().bytes()),
                  TarStatus::outputFileOpenFailed);
    }
    {
        SCOPED_TRACE("short write");
        Extraction x;
        x.fs.writeBudget = 100;
        // The second file shows that a failed write ends the whole extraction, not just the entry.
        // With no progress call, the write result must be checked before the callback is made.
        EXPECT_EQ(x.run(TarArchiveBuilder().file("f", pattern(1000)).file("g", "x").end().bytes()),
                  TarStatus::outputFileOpenFailed);
        EXPECT_FALSE(x.file("dest/f")->open);
        EXPECT_FALSE(x.file("dest/f")->timeSet);
        EXPECT_EQ(x.file("dest/g"), nullptr);
        EXPECT_EQ(x.progress.calls, 0);
    }
}

// A NUL type flag has two meanings, told apart by the rest of the block: in a block of zeros it
// marks the end, in a block with other content it is an old-style regular file.
TEST(TarEngine, NulTypeFlagInAZeroBlockEndsButInAFilledBlockIsARegularFile) {
    Extraction ended;
    // One zero block is enough to end the archive; the block behind it is a valid header and must
    // still not be extracted.
    EXPECT_EQ(ended.run(TarArchiveBuilder().raw(std::string(512, '\0')).file("later", "x").end().bytes()),
              TarStatus::endOfArchive);
    EXPECT_EQ(ended.file("dest/later"), nullptr);

    Extraction x;
    const std::string archive = TarArchiveBuilder()
                                    .entry({"old-style", "", "", TarArchiveBuilder::octal(77), '\0'}, "data")
                                    .file("later", "x")
                                    .end()
                                    .bytes();
    EXPECT_EQ(x.run(archive), TarStatus::endOfArchive);
    ASSERT_NE(x.file("dest/old-style"), nullptr);
    EXPECT_EQ(x.file("dest/old-style")->data, "data");
    EXPECT_EQ(x.file("dest/old-style")->mtime, 77u);
    ASSERT_NE(x.file("dest/later"), nullptr);

    // After a pax header the same holds, and the pax path applies.
    Extraction afterPax;
    EXPECT_EQ(afterPax.run(TarArchiveBuilder()
                               .pax(TarArchiveBuilder::paxRecord("path", "by-pax"))
                               .entry({"old-style", "", "", "00000000001", '\0'}, "data")
                               .end()
                               .bytes()),
              TarStatus::endOfArchive);
    ASSERT_NE(afterPax.file("dest/by-pax"), nullptr);
    EXPECT_EQ(afterPax.file("dest/by-pax")->data, "data");
}

// Feeds raw size and time fields to the number parser. The good sizes come to 1000 to match the
// data: octal 1750 is 512 + 448 + 40. Octal 17 is 15.
TEST(TarEngine, NumericFields) {
    const std::string data = pattern(1000);
    struct Case {
        const char* what;
        std::string size;
        std::string mtime;
        std::int32_t status;
        std::uint64_t size_;
        std::uint32_t mtime_;
    };
    // The high bit of the first byte marks a binary, big-endian field instead of octal digits; the
    // value here is 0x03e8.
    std::string base256(12, '\0');
    base256[0] = static_cast<char>(0x80);
    base256[10] = 0x03;
    base256[11] = static_cast<char>(0xe8);  // 1000
    std::string tooLarge(12, '\0');
    tooLarge[0] = static_cast<char>(0x80);
    // Eight bytes follow this one, so the 1 stands just above what 64 bits can hold.
    tooLarge[3] = 0x01;  // 2^64
    std::string negative(12, static_cast<char>(0xff));
    // Size and time are judged differently. A size without a digit is refused, because the
    // position of the next header depends on it, while a time without one becomes 0. Octal
    // 40000000017 is 2^32 + 15, and keeping the low 32 bits leaves 15.
    const Case cases[] = {
        {"NUL-terminated octal", "00000001750", "00000000017", 0, 1000, 15},
        {"space-terminated octal", "0000001750 ", "0000000017 ", 0, 1000, 15},
        {"leading spaces", "       1750", "         17", 0, 1000, 15},
        {"twelve digits, no terminator", "000000001750", "000000000017", 0, 1000, 15},
        {"mtime above 32 bits keeps its low bits", "00000001750", "40000000017", 0, 1000, 15},
        {"base-256 size", base256, "00000000017", 0, 1000, 15},
        {"base-256 size beyond 64 bits", tooLarge, "00000000017", TarStatus::badTarStructure, 0, 0},
        {"negative base-256 size", negative, "00000000017", TarStatus::badTarStructure, 0, 0},
        {"size of spaces only", std::string(12, ' '), "00000000017", TarStatus::badTarStructure, 0, 0},
        {"size of NUL bytes only", std::string(12, '\0'), "00000000017", TarStatus::badTarStructure, 0, 0},
        {"size that starts with a letter", "x0000001750", "00000000017", TarStatus::badTarStructure, 0, 0},
        {"mtime without a digit is 0", "00000001750", std::string(12, ' '), 0, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Extraction x;
        const std::string archive =
            TarArchiveBuilder().entry({"f", "", c.size, c.mtime, '0'}, data).end().bytes();
        if (c.status != 0) {
            EXPECT_EQ(x.run(archive), c.status);
            // The fields are parsed before the output is opened, so a refused header creates no
            // file.
            EXPECT_FALSE(x.called("openWritableFile"));
            continue;
        }
        EXPECT_EQ(x.run(archive), TarStatus::endOfArchive);
        ASSERT_NE(x.file("dest/f"), nullptr);
        EXPECT_EQ(x.file("dest/f")->data.size(), c.size_);
        EXPECT_EQ(x.file("dest/f")->mtime, c.mtime_);
    }
}

TEST(TarEngine, ABlockIsAHeaderOnlyWhenItsChecksumMatches) {
    const Header plain{"f.txt", "", "", "00000000001", '0'};
    const std::string good = TarArchiveBuilder::headerBlock(plain, 4);
    unsigned sum = 0;
    // Repeats the checksum rule independently of the builder: the eight checksum bytes count as
    // spaces. For `plain` the sum is 2870, so `digits` is "005466".
    for (unsigned char c : good.substr(0, 148) + std::string(8, ' ') + good.substr(156)) sum += c;
    const std::string digits = TarArchiveBuilder::octal(sum, 6);
    // A name with bytes above 127, and the sum of its bytes taken as signed.
    Header high = plain;
    // Four bytes of this name are above 127. Each counts 256 less when taken as signed, so the two
    // sums differ by 1024: 3612 unsigned and 2588 signed. The engine must accept either.
    high.name = "\xc3\xa9t\xc3\xa9.txt";
    const std::string highBlock = TarArchiveBuilder::headerBlock(high, 4);
    int signedSum = 0;
    for (std::size_t i = 0; i < 512; ++i) signedSum += i >= 148 && i < 156 ? ' ' : static_cast<signed char>(highBlock[i]);
    struct Case {
        const char* what;
        Header header;
        std::int32_t status;
    };
    auto with = [](Header h, std::string checksum) {
        h.checksum = std::move(checksum);
        return h;
    };
    // The leading-spaces case may drop the first digit because it is a zero, and `put` cuts the
    // nine bytes to the field's eight. The sum plus one is refused, so accepting both the signed
    // and the unsigned sum does not loosen the comparison.
    const Case cases[] = {
        {"six digits, NUL and space", plain, TarStatus::endOfArchive},
        {"seven digits and NUL", with(plain, "0" + digits + std::string(1, '\0')), TarStatus::endOfArchive},
        {"leading spaces", with(plain, "  " + digits.substr(1) + std::string("\0 ", 2)), TarStatus::endOfArchive},
        {"eight digits, no terminator", with(plain, "00" + digits), TarStatus::endOfArchive},
        {"unsigned sum of high bytes", high, TarStatus::endOfArchive},
        {"signed sum of high bytes", with(high, TarArchiveBuilder::octal(static_cast<unsigned>(signedSum), 6) + " "),
         TarStatus::endOfArchive},
        {"one more than the sum", with(plain, TarArchiveBuilder::octal(sum + 1, 6) + " "), TarStatus::badTarStructure},
        {"no digit", with(plain, std::string(8, ' ')), TarStatus::badTarStructure},
        {"NUL bytes", with(plain, std::string(8, '\0')), TarStatus::badTarStructure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Extraction x;
        EXPECT_EQ(x.run(TarArchiveBuilder().entry(c.header, "data").end().bytes()), c.status);
        EXPECT_EQ(x.called("openWritableFile"), c.status == TarStatus::endOfArchive);
    }

    // Damage after the sum was written, anywhere in the block.
    for (std::size_t at : {std::size_t{0}, std::size_t{124}, std::size_t{156}, std::size_t{300}, std::size_t{511}}) {
        SCOPED_TRACE(at);
        std::string damaged = TarArchiveBuilder::headerBlock(plain, 4);
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        Extraction x;
        EXPECT_EQ(x.run(TarArchiveBuilder().file("first", "1").raw(damaged).raw(TarArchiveBuilder::padded("data")).end().bytes()),
                  TarStatus::badTarStructure);
        // The entry before the damage has been extracted and stays; the failure belongs to the
        // second call.
        EXPECT_EQ(x.statuses, (std::vector<std::int32_t>{0, TarStatus::badTarStructure}));
        EXPECT_NE(x.file("dest/first"), nullptr);
        // The path is spelled out because "first" was opened rightly and would match the bare
        // operation name.
        EXPECT_FALSE(x.called("openWritableFile dest/f.txt"));
    }
    {
        SCOPED_TRACE("random bytes");
        std::string noise(4096, '\0');
        // A fixed start value makes the bytes the same on each run; the unsigned multiplication
        // wraps without undefined behaviour.
        std::uint32_t state = 12345;
        for (char& c : noise) {
            state = state * 1103515245 + 12345;
            c = static_cast<char>(state >> 24);
        }
        Extraction x;
        EXPECT_EQ(x.run(noise), TarStatus::badTarStructure);
        EXPECT_FALSE(x.called("openWritableFile"));
    }
    {
        SCOPED_TRACE("the header after pax data");
        std::string damaged = TarArchiveBuilder::headerBlock(plain, 4);
        // The byte lies behind the NUL that ends "f.txt", so the name would still read correctly
        // and only the checksum can reveal the change.
        damaged[10] = 'Z';
        Extraction x;
        EXPECT_EQ(x.run(TarArchiveBuilder()
                            .pax(TarArchiveBuilder::paxRecord("path", "p"))
                            .raw(damaged)
                            .raw(TarArchiveBuilder::padded("data"))
                            .end()
                            .bytes()),
                  TarStatus::badTarStructure);
        EXPECT_FALSE(x.called("openWritableFile"));
    }
}

TEST(TarEngine, HeaderNames) {
    // Prefix and name fill their fields completely and leave no room for a NUL. The parser has to
    // stop at the field widths; reading on from the name would pick up the mode digits stored
    // behind it.
    const std::string prefix(155, 'p');
    const std::string name(100, 'n');
    Extraction x;
    x.fs.addFolder("dest/" + prefix);
    EXPECT_EQ(x.run(TarArchiveBuilder().entry({name, prefix, "", "00000000001", '0'}, "z").end().bytes()),
              TarStatus::endOfArchive);
    const std::string joined = "dest/" + prefix + "/" + name;
    ASSERT_NE(x.file(joined), nullptr);
    // Without the five bytes of "dest/" this is 155 + 1 + 100, the longest path a header can give
    // without pax.
    EXPECT_EQ(joined.size() - 5, 256u);
}

TEST(TarEngine, NamesNeverLeaveTheDestination) {
    // A component that is exactly ".." is refused wherever it stands. "a/../x" would end up inside
    // the destination and is still turned down: the rule looks at the components, not at where the
    // path finally leads.
    const char* refused[] = {"..", "../x", "a/../x", "a/..", "a/b/../../..", "./..", "a//../x", "/../x"};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        for (char type : {'0', '5'}) {
            Extraction x;
            // The folders exist so that a refusal cannot come from a missing parent.
            x.fs.addFolder("dest/a");
            x.fs.addFolder("dest/a/b");
            EXPECT_EQ(x.run(TarArchiveBuilder().entry({name, "", "", "00000000001", type}, "x").end().bytes()),
                      TarStatus::badTarStructure);
            EXPECT_FALSE(x.called("openWritableFile"));
            EXPECT_FALSE(x.called("createFolder"));
        }
    }
    {
        SCOPED_TRACE("two dots across prefix and name");
        Extraction x;
        // Neither field looks harmful to a check of the name alone; the test needs the check to
        // run on the joined "../x".
        EXPECT_EQ(x.run(TarArchiveBuilder().entry({"x", "..", "", "00000000001", '0'}, "x").end().bytes()),
                  TarStatus::badTarStructure);
    }
    {
        SCOPED_TRACE("two dots in a pax path");
        Extraction x;
        // The header's own name is plain, so the refusal has to come from the pax path that
        // replaces it.
        EXPECT_EQ(x.run(TarArchiveBuilder()
                            .pax(TarArchiveBuilder::paxRecord("path", "ok/../../x"))
                            .file("ok", "x")
                            .end()
                            .bytes()),
                  TarStatus::badTarStructure);
        EXPECT_FALSE(x.called("openWritableFile"));
    }
    {
        SCOPED_TRACE("names that only look like two dots, and a leading slash");
        Extraction x;
        // Only a whole component of two dots is special, so dots within longer names pass. A
        // leading slash does not make the path absolute: the file lands below "dest".
        EXPECT_EQ(x.run(TarArchiveBuilder()
                            .file("...", "1")
                            .file("..a", "2")
                            .file("a..", "3")
                            .file("/etc-passwd", "4")
                            .end()
                            .bytes()),
                  TarStatus::endOfArchive);
        for (const char* path : {"dest/...", "dest/..a", "dest/a..", "dest/etc-passwd"}) {
            EXPECT_NE(x.file(path), nullptr) << path;
        }
        EXPECT_TRUE(x.called("openWritableFile dest/etc-passwd"));
    }
}

TEST(TarEngine, JoinedPathLimit) {
    // dest + "/" + name: 4095 bytes are accepted, 4096 are not.
    const std::string dest = "d/" + std::string(3000, 'D');
    const std::string dir = std::string(99, 'a');
    // Builds a name of exactly `n` bytes from 99-byte components, then fills up with 'z'. For a
    // total of 4095 the destination takes 3002 bytes and the slash one, so `n` is 1092: nine
    // rounds reach 999 bytes, the slash makes 1000 and 92 fill bytes follow.
    auto nameOfLength = [&](std::size_t n) {
        std::string name = dir;
        for (int i = 0; name.size() + 1 + 99 < n; ++i) {
            name += "/" + std::string(99, static_cast<char>('b' + i));
        }
        name += "/";
        name += std::string(n - name.size(), 'z');
        return name;
    };
    for (std::size_t total : {std::size_t{4094}, std::size_t{4095}, std::size_t{4096}, std::size_t{5000}}) {
        SCOPED_TRACE(total);
        const std::string name = nameOfLength(total - dest.size() - 1);
        Extraction x;
        x.fs.addFolder("d");
        // Creates each parent of the file, so that the length is the only thing left that can stop
        // it from being opened.
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            x.fs.addFolder(dest + "/" + name.substr(0, slash));
        }
        // The path has to travel in a pax record, since a header's prefix and name hold at most
        // 256 bytes together.
        const std::string archive = TarArchiveBuilder()
                                        .pax(TarArchiveBuilder::paxRecord("path", name))
                                        .file("short", "x")
                                        .end()
                                        .bytes();
        const std::int32_t status = x.run(archive, dest);
        // The limit of 4096 includes the terminating NUL, which leaves 4095 bytes for the joined
        // path.
        if (total <= 4095) {
            EXPECT_EQ(status, TarStatus::endOfArchive);
            EXPECT_NE(x.file(dest + "/" + name), nullptr);
        } else {
            EXPECT_EQ(status, TarStatus::pathTooLong);
            EXPECT_FALSE(x.called("openWritableFile"));
        }
    }
    {
        SCOPED_TRACE("a destination ending in a slash adds none");
        Extraction x;
        EXPECT_EQ(x.run(TarArchiveBuilder().file("f", "x").end().bytes(), "dest/"), TarStatus::endOfArchive);
        EXPECT_TRUE(x.called("openWritableFile dest/f"));
    }
}

TEST(TarEngine, Folders) {
    {
        SCOPED_TRACE("a repeated folder and the destination itself cannot be created");
        // "a/" names the folder made just before, and "." and "./" name the destination, which
        // `run` has already created. An existing folder counts as a failure and is not silently
        // reused.
        for (const char* second : {"a", "a/", ".", "./"}) {
            Extraction x;
            EXPECT_EQ(x.run(TarArchiveBuilder().folder("a").folder(second).end().bytes()),
                      TarStatus::createFolderFailed);
        }
    }
    {
        SCOPED_TRACE("folder data is skipped, not read as a header");
        Extraction x;
        // A header with a correct checksum, placed where folder data belongs. An engine that did
        // not skip the data would take it for a real entry and create "evil". With "more" the data
        // is 516 bytes, so two blocks have to be skipped.
        const std::string inner = TarArchiveBuilder::headerBlock({"evil", "", "", "00000000001", '0'}, 0);
        EXPECT_EQ(x.run(TarArchiveBuilder()
                            .entry({"d", "", "", "00000000007", '5'}, inner + "more")
                            .file("d/f", "ok")
                            .end()
                            .bytes()),
                  TarStatus::endOfArchive);
        EXPECT_EQ(x.file("dest/evil"), nullptr);
        EXPECT_EQ(x.fs.folders.at("dest/d").mtime, 7u);
        ASSERT_NE(x.file("dest/d/f"), nullptr);
        // The single call belongs to "d/f"; skipped folder data reports no progress.
        EXPECT_EQ(x.progress.calls, 1);
    }
}

// Links, devices and vendor extensions end the extraction instead of being skipped, and a pax
// header in front of them changes nothing.
TEST(TarEngine, RefusedTypeFlags) {
    for (char type : {'1', '2', '3', '4', '6', '7', 'g', 'L', 'K', 'S', 'V'}) {
        SCOPED_TRACE(type);
        Extraction plain;
        EXPECT_EQ(plain.run(TarArchiveBuilder().entry({"link", "", "", "00000000001", type}).end().bytes()),
                  TarStatus::unknownHeaderType);
        Extraction afterPax;
        EXPECT_EQ(afterPax.run(TarArchiveBuilder()
                                   .pax(TarArchiveBuilder::paxRecord("path", "p"))
                                   .entry({"link", "", "", "00000000001", type})
                                   .end()
                                   .bytes()),
                  TarStatus::unknownHeaderType);
        // Equal counts mean that the preceding pax header led to no additional logged operation.
        EXPECT_TRUE(plain.fs.calls.size() == afterPax.fs.calls.size());
        EXPECT_FALSE(plain.called("openWritableFile") || afterPax.called("openWritableFile"));
    }
}

TEST(TarEngine, PaxPathAndSizeApplyToTheNextEntry) {
    // 321 bytes, more than a header can hold, so only the pax path can give this name.
    const std::string longName = std::string(120, 'L') + "/" + std::string(200, 'n');
    const std::string data = pattern(5000);
    Extraction x;
    x.fs.addFolder("dest/" + std::string(120, 'L'));
    // The first header claims size 0 and the 5000 bytes are appended by hand, so they are read as
    // file data only if the pax size wins. The folder's pax size of 99 has no data behind it:
    // skipping a block for it would swallow the next pax header. An empty path record and empty
    // pax data both leave the header's name in force.
    const std::string archive =
        TarArchiveBuilder()
            .pax(TarArchiveBuilder::paxRecord("path", longName) + TarArchiveBuilder::paxRecord("size", "5000"))
            .entry({"truncated-name", "", "00000000000", "00000000011", '0'}, "")
            .raw(TarArchiveBuilder::padded(data))
            .pax(TarArchiveBuilder::paxRecord("path", "folder-by-pax") + TarArchiveBuilder::paxRecord("size", "99"))
            .folder("folder-by-header", 3)
            .pax(TarArchiveBuilder::paxRecord("path", ""))
            .file("header-name", "h")
            .pax("")
            .file("after-empty-pax", "e")
            .pax("6 k=v\n")
            .end()
            .bytes();
    // The last pax carries a key other than path and size.
    EXPECT_EQ(x.run(archive), TarStatus::paxHeaderMalformed);
    ASSERT_NE(x.file("dest/" + longName), nullptr);
    EXPECT_TRUE(x.file("dest/" + longName)->data == data);
    // The time still comes from the header, where octal 11 is 9.
    EXPECT_EQ(x.file("dest/" + longName)->mtime, 9u);
    EXPECT_TRUE(x.fs.folders.count("dest/folder-by-pax"));
    EXPECT_FALSE(x.fs.folders.count("dest/folder-by-header"));
    EXPECT_NE(x.file("dest/header-name"), nullptr);
    EXPECT_NE(x.file("dest/after-empty-pax"), nullptr);
    // Four zeros for four entries: a pax header and its entry share one call. The 7 comes from "6
    // k=v\n", whose length is right but whose key is refused.
    EXPECT_EQ(x.statuses, (std::vector<std::int32_t>{0, 0, 0, 0, 7}));
}

TEST(TarEngine, PaxStructure) {
    const std::string path = TarArchiveBuilder::paxRecord("path", "p");
    struct Case {
        const char* what;
        std::string archive;
        std::int32_t status;
    };
    // A pax header must be followed directly by the entry it describes. Unknown keys stop the
    // extraction even when harmless, as with the time record. A path of 4096 bytes is well formed
    // but leaves no room for its NUL, so it gets `pathTooLong` and not `paxHeaderMalformed`.
    const Case cases[] = {
        {"pax then pax", TarArchiveBuilder().pax(path).pax(path).file("f").end().bytes(), TarStatus::badTarStructure},
        {"pax then end", TarArchiveBuilder().pax(path).end().bytes(), TarStatus::badTarStructure},
        {"modification time record", TarArchiveBuilder().pax(TarArchiveBuilder::paxRecord("mtime", "1.5")).file("f").end().bytes(),
         TarStatus::paxHeaderMalformed},
        {"pax data beyond the buffer",
         TarArchiveBuilder().entry({"x", "", TarArchiveBuilder::octal(mib4 + 1), "0", 'x'}).end().bytes(),
         TarStatus::paxHeaderMalformed},
        {"path of 4096 bytes", TarArchiveBuilder().pax(TarArchiveBuilder::paxRecord("path", std::string(4096, 'p'))).file("f").end().bytes(),
         TarStatus::pathTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Extraction x;
        EXPECT_EQ(x.run(c.archive), c.status);
        EXPECT_FALSE(x.called("openWritableFile"));
    }
    // Oversized pax data is refused before any of it is read.
    Extraction x;
    x.run(TarArchiveBuilder().entry({"x", "", TarArchiveBuilder::octal(mib4 + 1), "0", 'x'}).end().bytes());
    EXPECT_EQ(x.bytesConsumed, 512u);
}

TEST(TarEngine, PaxDataOfExactlyTheBufferSizeIsAccepted) {
    // One path record, then one size record of zeros that fills the data up to 4 MiB.
    std::string records = TarArchiveBuilder::paxRecord("path", "fits");
    const std::size_t rest = mib4 - records.size();
    // The record length counts its own digits, and the 7 taken off covers " size=" and the
    // newline. The path record has 13 bytes, so `rest` is 4194291 and 4194277 zeros follow.
    records += std::to_string(rest) + " size=" + std::string(rest - std::to_string(rest).size() - 7, '0') + "\n";
    ASSERT_EQ(records.size(), mib4);
    Extraction x;
    EXPECT_EQ(x.run(TarArchiveBuilder().pax(records).file("f", "abc").end().bytes()), TarStatus::endOfArchive);
    ASSERT_NE(x.file("dest/fits"), nullptr);
    // The long run of zeros must not count as an overflow. Its value is 0, yet the three bytes
    // arrive, so a pax size of 0 leaves the header's size in use.
    EXPECT_EQ(x.file("dest/fits")->data, "abc");
}

TEST(TarEngine, MalformedPaxRecords) {
    // A record's length covers its own digits, the space, the text and the newline. "9 path=ab\n"
    // has ten bytes, so its ninth is 'b' and not a newline. "29 size=..." counts its bytes
    // correctly, which leaves the twenty-digit value as the only reason to refuse it. The entry
    // with the NUL passes its length explicitly, since a plain literal would be cut off there.
    const std::string malformed[] = {
        "0 path=a\n",             // length zero
        " path=a\n",              // no length
        "path=a\n",               // no length, no space
        "9path=a\n",              // no space after the length
        "3 path=a\n",             // length ends before "="
        "6 path=a\n",             // length covers "path" but not "="
        "9 path=ab\n",            // record's last byte is not the newline
        "13 path=a\n",            // length past the pax data
        "99999999999999999999999 path=a\n",  // length beyond 64 bits
        "29 size=99999999999999999999\n",    // size beyond 64 bits
        "11 size=1x\n",           // size with a non-digit
        "10 size=-1\n",            // size with a sign
        "7 path\n",               // no "="
        "10 mtime=1\n",            // a key not understood
        "10 =value\n",            // an empty key with a value
        std::string("12 path=a\0b\n", 12),  // NUL in the path
        "2 \n",                   // shorter than its own text
        "5 \n\n\n",               // an empty record that does not end at its newline
    };
    for (const std::string& records : malformed) {
        SCOPED_TRACE(records);
        Extraction x;
        EXPECT_EQ(x.run(TarArchiveBuilder().pax(records).file("f", "x").end().bytes()),
                  TarStatus::paxHeaderMalformed);
        // The entry behind the pax header is valid, so this shows that nothing is extracted on the
        // strength of a record that was refused.
        EXPECT_FALSE(x.called("openWritableFile"));
    }
    // Well-formed records, including an empty one, that lead to a plain entry.
    const char* accepted[] = {"3 \n", "3 \n9 path=p\n", "8 size=\n", "9 path=p\n9 path=q\n"};
    // "3 \n" is the shortest record that counts itself correctly: digit, space, newline. An empty
    // size is accepted like an empty path, and a repeated key is not an error.
    for (const char* records : accepted) {
        SCOPED_TRACE(records);
        Extraction x;
        EXPECT_EQ(x.run(TarArchiveBuilder().pax(records).file("f", "x").end().bytes()), TarStatus::endOfArchive);
    }
}

}  // namespace
}  // namespace orvane
