// libFuzzer target: the tar extraction engine over the in-memory operation
// set.  The input is the archive.  Besides crashes and hangs it stops on any
// output path outside the destination and on blocks or handles left behind.
// An input of odd length has the checksum of each of its blocks made right
// first, so that mutations reach past the header check half the time.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "OrvaneUnarchiver/Sources/TarExtraction.h"
#include "OrvaneUnarchiver/Tests/MemoryOperationSet.h"

namespace {

using orvane::testing::MemoryFileSystem;

int progress(orvane::TarContext*, void* user) {
    // Cancel on the hundredth chunk so cancellation paths are reached too.
    return ++*static_cast<int*>(user) >= 100 ? 1 : 0;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "tar fuzzer: %s\n", what.c_str());
    std::abort();
}

// An output path must be "dest" or below it, with no ".." component.
void checkBelowDestination(const std::string& call) {
    const auto space = call.find(' ');
    const std::string op = call.substr(0, space);
    if (op != "openWritableFile" && op != "createFolder" && op != "setTimestamp") {
        return;
    }
    const std::string path = call.substr(space + 1);
    if (path != "dest" && path.rfind("dest/", 0) != 0) {
        fail("outside the destination: " + call);
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (path.compare(start, end - start, "..") == 0) {
            fail("two dots in: " + call);
        }
        start = end + 1;
    }
}

// Writes the sum of each 512-byte block that is not all zero into its
// checksum field.
void fixChecksums(std::string& archive) {
    for (std::size_t at = 0; at + 512 <= archive.size(); at += 512) {
        unsigned sum = 0;
        bool zero = true;
        for (std::size_t i = 0; i < 512; ++i) {
            const unsigned char byte = static_cast<unsigned char>(archive[at + i]);
            zero = zero && byte == 0;
            sum += i >= 148 && i < 156 ? ' ' : byte;
        }
        if (!zero) {
            std::snprintf(&archive[at + 148], 8, "%06o", sum);
            archive[at + 155] = ' ';
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryFileSystem fs;
    fs.addFolder("dest");
    std::string archive(reinterpret_cast<const char*>(data), size);
    if (size % 2 == 1) {
        fixChecksums(archive);
    }
    fs.addArchive("a.tar", archive);
    MemoryFileSystem::Scope scope(fs);
    orvane::TarContext* ctx = orvane::tarStartExtraction("a.tar", "dest", &MemoryFileSystem::operations());
    if (!ctx) {
        fail("start failed");
    }
    int chunks = 0;
    std::uint64_t consumed = 0;
    std::int32_t status;
    do {
        status = orvane::tarExtractItem2(ctx, progress, &chunks);
        if (ctx->bytesConsumed < consumed || ctx->bytesConsumed > size + 512) {
            fail("bytesConsumed out of step");
        }
        consumed = ctx->bytesConsumed;
    } while (status == orvane::TarStatus::success);
    orvane::tarEndExtraction(ctx);
    for (const std::string& call : fs.calls) {
        checkBelowDestination(call);
    }
    if (fs.liveBlocks != 0 || fs.openHandles != 0) {
        fail("blocks or handles left behind");
    }
    return 0;
}
