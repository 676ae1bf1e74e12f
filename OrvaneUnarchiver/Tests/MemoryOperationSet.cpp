/*
 * Implements the memory and file operations the extraction engine calls, as free functions working
 * on the maps of a `MemoryFileSystem`. They find their instance through `current`, so a `Scope`
 * must be alive on the thread whenever one of them runs. Functions that take a path normalize it
 * first, and a handle keeps that normalized path and looks its file up again on each read, write
 * or close. Faults set in the instance are consulted on the way, while counters go up on allocate
 * and open and down on release and close, so a test can check that everything was given back.
 */
#include "OrvaneUnarchiver/Tests/MemoryOperationSet.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace orvane::testing {
namespace {

thread_local MemoryFileSystem* current = nullptr;

// Made by the two open functions and deleted by `closeFile`; only reads move `position`, since
// writes append.
struct Handle {
    std::string path;
    bool readable;
    std::size_t position;
};

// Gives "dest" for "dest/a" and the empty string for "a" or "/a".
std::string parentOf(const std::string& normalized) {
    const auto slash = normalized.rfind('/');
    return slash == std::string::npos ? std::string() : normalized.substr(0, slash);
}

void* allocate(std::int64_t size) {
    MemoryFileSystem& fs = *current;
    ++fs.allocations;
    fs.calls.push_back("allocate");
    // The count is raised before this test, so a value of 1 fails the first call and the default 0
    // matches none.
    if (size < 0 || fs.allocations == fs.failAllocationNumber) {
        return nullptr;
    }
    if (size > fs.largestAllocation) {
        fs.largestAllocation = size;
    }
    // Zero bytes still get a real block, because `malloc(0)` may return null and would look like a
    // failure.
    void* block = std::malloc(size == 0 ? 1 : static_cast<std::size_t>(size));
    if (block) {
        ++fs.liveBlocks;
    }
    return block;
}

void release(void* block) {
    MemoryFileSystem& fs = *current;
    fs.calls.push_back("release");
    if (block) {
        --fs.liveBlocks;
        std::free(block);
    }
}

void* openReadableFile(const char* path) {
    MemoryFileSystem& fs = *current;
    const std::string p = MemoryFileSystem::normalize(path);
    fs.calls.push_back("openReadableFile " + p);
    if (fs.failOpenReadable || !fs.files.count(p)) {
        return nullptr;
    }
    ++fs.openHandles;
    return new Handle{p, true, 0};
}

void* openWritableFile(const char* path) {
    MemoryFileSystem& fs = *current;
    const std::string p = MemoryFileSystem::normalize(path);
    fs.calls.push_back("openWritableFile " + p);
    // Parents are not created on demand: the folder above must already be in `folders`. Paths
    // registered as archives are refused, so a run cannot overwrite its own input.
    if (fs.failOpenWritable.count(p) || fs.folders.count(p) || fs.archives.count(p) ||
        !fs.folders.count(parentOf(p))) {
        return nullptr;
    }
    MemoryFileSystem::File& file = fs.files[p];
    // Reopening a path drops its old data, time and flags, as truncation would.
    file = MemoryFileSystem::File{};
    file.open = true;
    ++fs.openHandles;
    return new Handle{p, false, 0};
}

std::int64_t readFileData(void* handle, std::int64_t size, void* buffer) {
    MemoryFileSystem& fs = *current;
    auto* h = static_cast<Handle*>(handle);
    if (size > fs.largestRead) {
        fs.largestRead = size;
    }
    if (fs.readError) {
        return -1;
    }
    const std::string& data = fs.files.at(h->path).data;
    // `position` moves only by what was read, so it stays within the data and this difference does
    // not wrap.
    std::int64_t n = static_cast<std::int64_t>(data.size() - h->position);
    if (n > size) {
        n = size;
    }
    // A spent budget makes reads return 0, just like the end of the file; only `readError` gives
    // -1.
    if (fs.readBudget >= 0 && n > fs.readBudget) {
        n = fs.readBudget;
    }
    if (fs.readBudget >= 0) {
        fs.readBudget -= n;
    }
    std::memcpy(buffer, data.data() + h->position, static_cast<std::size_t>(n));
    h->position += static_cast<std::size_t>(n);
    return n;
}

std::int64_t writeFileData(void* handle, std::int64_t size, const void* buffer) {
    MemoryFileSystem& fs = *current;
    auto* h = static_cast<Handle*>(handle);
    fs.calls.push_back("writeFileData " + h->path);
    std::int64_t n = size;
    // With a budget of 100, a write of 1000 bytes stores 100 and returns 100; later writes store
    // nothing.
    if (fs.writeBudget >= 0 && n > fs.writeBudget) {
        n = fs.writeBudget;
    }
    if (fs.writeBudget >= 0) {
        fs.writeBudget -= n;
    }
    fs.files.at(h->path).data.append(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
    return n;
}

void closeFile(void* handle) {
    MemoryFileSystem& fs = *current;
    auto* h = static_cast<Handle*>(handle);
    fs.calls.push_back("closeFile " + h->path);
    if (!h->readable) {
        fs.files.at(h->path).open = false;
    }
    --fs.openHandles;
    delete h;
}

std::int32_t createFolder(const char* path) {
    MemoryFileSystem& fs = *current;
    const std::string p = MemoryFileSystem::normalize(path);
    fs.calls.push_back("createFolder " + p);
    // An existing folder or file at the path is an error, so creating the same folder twice fails
    // the second time.
    if (fs.folders.count(p) || fs.files.count(p) || !fs.folders.count(parentOf(p))) {
        return -1;
    }
    fs.folders[p] = MemoryFileSystem::Folder{};
    return 0;
}

std::int32_t setTimestamp(const char* path, std::uint32_t seconds) {
    MemoryFileSystem& fs = *current;
    const std::string p = MemoryFileSystem::normalize(path);
    fs.calls.push_back("setTimestamp " + p);
    if (auto f = fs.files.find(p); f != fs.files.end()) {
        f->second.mtime = seconds;
        f->second.timeSet = true;
        return 0;
    }
    if (auto d = fs.folders.find(p); d != fs.folders.end()) {
        d->second.mtime = seconds;
        d->second.timeSet = true;
        return 0;
    }
    return -1;
}

constexpr OperationSet memoryOperations{allocate,         release,      openReadableFile,
                                        openWritableFile, readFileData, writeFileData,
                                        closeFile,        createFolder, setTimestamp};

}  // namespace

// Saving the previous instance lets scopes nest, provided they end in reverse order.
MemoryFileSystem::Scope::Scope(MemoryFileSystem& fs) : previous_(current) { current = &fs; }

MemoryFileSystem::Scope::~Scope() { current = previous_; }

std::string MemoryFileSystem::normalize(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    const bool absolute = !path.empty() && path[0] == '/';
    std::size_t i = 0;
    // Running up to and including `path.size()` handles the last component; a trailing slash only
    // yields an empty one, which is dropped. "dest//./a/" becomes "dest/a" and "." becomes the
    // empty string.
    while (i <= path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::size_t length = end - i;
        const bool dot = length == 1 && path[i] == '.';
        if (length != 0 && !dot) {
            if (!out.empty() || absolute) {
                out.push_back('/');
            }
            out.append(path, i, length);
        }
        i = end + 1;
    }
    if (out.empty() && absolute) {
        out.push_back('/');
    }
    return out;
}

void MemoryFileSystem::addArchive(const std::string& path, std::string bytes) {
    const std::string p = normalize(path);
    // Going through `files` lets `openReadableFile` find the archive like any other file.
    files[p].data = std::move(bytes);
    archives.insert(p);
}

void MemoryFileSystem::addFolder(const std::string& path) { folders[normalize(path)] = Folder{}; }

const OperationSet& MemoryFileSystem::operations() { return memoryOperations; }

}  // namespace orvane::testing
