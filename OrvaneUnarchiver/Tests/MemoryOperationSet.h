#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "OrvaneUnarchiver/Sources/OperationSet.h"

namespace orvane::testing {

// An in-memory file system behind an `OperationSet`, with faults that can be
// injected.  The operations have no context argument, so they reach the
// instance made current by `MemoryFileSystem::Scope` (one per thread).
class MemoryFileSystem {
public:
    struct File {
        std::string data;
        std::uint32_t mtime = 0;
        bool timeSet = false;
        bool open = false;
    };
    struct Folder {
        std::uint32_t mtime = 0;
        bool timeSet = false;
    };

    // Makes `fs` the current instance for this thread while it lives.
    class Scope {
    public:
        explicit Scope(MemoryFileSystem& fs);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        MemoryFileSystem* previous_;
    };

    // Paths are compared after collapsing repeated slashes and dropping "."
    // components; ".." stays as it is.
    static std::string normalize(const std::string& path);

    void addArchive(const std::string& path, std::string bytes);
    void addFolder(const std::string& path);

    std::map<std::string, File> files;
    std::map<std::string, Folder> folders;
    std::set<std::string> archives;  // files that are read, not written
    // Each operation's name and path ("openWritableFile dest/a", "closeFile
    // dest/a", ...), in call order.
    std::vector<std::string> calls;

    // Faults.
    int failAllocationNumber = 0;          // the n-th allocate (1-based) fails
    bool failOpenReadable = false;
    std::set<std::string> failOpenWritable;  // normalized paths
    std::int64_t writeBudget = -1;         // total bytes writes may still take; -1 unlimited
    std::int64_t readBudget = -1;          // total archive bytes reads may still give; -1 unlimited
    bool readError = false;                // reads return -1

    // Book-keeping.
    int allocations = 0;
    std::int64_t liveBlocks = 0;
    std::int64_t largestAllocation = 0;
    int openHandles = 0;
    std::int64_t largestRead = 0;

    static const OperationSet& operations();
};

}  // namespace orvane::testing
