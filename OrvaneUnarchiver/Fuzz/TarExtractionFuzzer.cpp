// libFuzzer target: the tar extraction engine over the in-memory operation
// set.  The input is the archive.  Besides crashes and hangs it stops on any
// output path outside the destination and on blocks or handles left behind.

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryFileSystem fs;
    fs.addFolder("dest");
    fs.addArchive("a.tar", std::string(reinterpret_cast<const char*>(data), size));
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
