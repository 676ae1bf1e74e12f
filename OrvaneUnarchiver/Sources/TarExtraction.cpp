#include "OrvaneUnarchiver/Sources/TarExtraction.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane {
namespace {

constexpr std::int64_t blockSize = 512;

constexpr std::uint64_t roundUpToBlock(std::uint64_t n) {
    return (n + (blockSize - 1)) & ~static_cast<std::uint64_t>(blockSize - 1);
}

// Offsets and lengths of the header fields the engine reads.
constexpr std::size_t nameOffset = 0, nameLength = 100;
constexpr std::size_t sizeOffset = 124, mtimeOffset = 136, numericLength = 12;
constexpr std::size_t checksumOffset = 148, checksumLength = 8;
constexpr std::size_t typeflagOffset = 156;
constexpr std::size_t prefixOffset = 345, prefixLength = 155;

// Reads exactly `count` bytes into the buffer's start; false on a short read.
bool readArchive(TarContext* ctx, std::int64_t count) {
    const std::int64_t got = ctx->ops->readFileData(ctx->archive, count, ctx->buffer);
    if (got != count) {
        return false;
    }
    ctx->bytesConsumed += static_cast<std::uint64_t>(count);
    return true;
}

std::size_t boundedLength(const unsigned char* field, std::size_t max) {
    const void* nul = std::memchr(field, 0, max);
    return nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - field) : max;
}

// Octal digits within a field of `length` bytes, after any leading spaces,
// up to the first other byte; false when there is not a single digit.  A
// field of 12 bytes holds at most 12 digits (36 bits).
bool readOctal(const unsigned char* field, std::size_t length, std::uint64_t& value) {
    std::size_t i = 0;
    while (i < length && field[i] == ' ') {
        ++i;
    }
    const std::size_t first = i;
    value = 0;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    }
    return i > first;
}

// A time field: as octal as it has, 0 without a digit.
std::uint64_t readTime(const unsigned char* field) {
    std::uint64_t value = 0;
    return readOctal(field, numericLength, value) ? value : 0;
}

// A size field: octal, or base-256 when the first byte's high bit is set
// (big-endian two's complement over the field, marker bit excluded).  False
// when it holds no octal digit, or the value is negative or does not fit in
// 64 bits.
bool readSize(const unsigned char* field, std::uint64_t& value) {
    if ((field[0] & 0x80) == 0) {
        return readOctal(field, numericLength, value);
    }
    if ((field[0] & 0x40) != 0) {
        return false;  // negative
    }
    std::uint64_t v = field[0] & 0x3f;
    for (std::size_t i = 1; i < numericLength; ++i) {
        if (v > (UINT64_MAX >> 8)) {
            return false;
        }
        v = (v << 8) | field[i];
    }
    value = v;
    return true;
}

// The checksum field holds the sum of the block's bytes, the field itself
// counted as eight spaces.  The bytes are summed unsigned, as every current
// tool does; a sum of signed bytes, as some old ones made, is accepted too.
bool checksumMatches(const unsigned char* block) {
    std::uint64_t stored = 0;
    if (!readOctal(block + checksumOffset, checksumLength, stored)) {
        return false;
    }
    std::int64_t unsignedSum = 0, signedSum = 0;
    for (std::int64_t i = 0; i < blockSize; ++i) {
        const bool inField = i >= static_cast<std::int64_t>(checksumOffset) &&
                             i < static_cast<std::int64_t>(checksumOffset + checksumLength);
        const unsigned char byte = inField ? ' ' : block[i];
        unsignedSum += byte;
        signedSum += static_cast<signed char>(byte);
    }
    return static_cast<std::int64_t>(stored) == unsignedSum || static_cast<std::int64_t>(stored) == signedSum;
}

bool isZeroBlock(const unsigned char* block) {
    for (std::int64_t i = 0; i < blockSize; ++i) {
        if (block[i] != 0) {
            return false;
        }
    }
    return true;
}

// Parses the header block at the buffer's start.  A block of zero bytes
// is the end of the archive (type flag NUL); any other block is a header
// only when its checksum matches.  A NUL type flag in a header is a regular
// file.
std::int32_t parseHeader(const unsigned char* block, TarHeader& header) {
    header.size = 0;
    if (isZeroBlock(block)) {
        header.name[0] = 0;
        header.typeflag = 0;
        header.mtime = 0;
        return TarStatus::success;
    }
    if (!checksumMatches(block)) {
        return TarStatus::badTarStructure;
    }
    std::size_t length = 0;
    if (block[prefixOffset] != 0) {
        const std::size_t prefix = boundedLength(block + prefixOffset, prefixLength);
        std::memcpy(header.name, block + prefixOffset, prefix);
        header.name[prefix] = '/';
        length = prefix + 1;
    }
    const std::size_t name = boundedLength(block + nameOffset, nameLength);
    std::memcpy(header.name + length, block + nameOffset, name);
    header.name[length + name] = 0;

    header.typeflag = static_cast<char>(block[typeflagOffset]);
    if (header.typeflag == 0) {
        header.typeflag = '0';
    }
    header.mtime = static_cast<std::uint32_t>(readTime(block + mtimeOffset));
    if (header.typeflag != '0' && header.typeflag != '5' && header.typeflag != 'x') {
        return TarStatus::success;  // a type that is refused as it stands
    }
    if (!readSize(block + sizeOffset, header.size)) {
        return TarStatus::badTarStructure;
    }
    return TarStatus::success;
}

// Reads the next header block and parses it.
std::int32_t readHeader(TarContext* ctx, TarHeader& header) {
    if (!readArchive(ctx, blockSize)) {
        return TarStatus::tarUnexpectedEOF;
    }
    return parseHeader(ctx->buffer, header);
}

// Joins the destination folder and an entry name into `out`.
std::int32_t joinPath(const char* dest, const char* name, char (&out)[tarPathCapacity]) {
    // A ".." component anywhere would lead outside the destination.
    for (const char* p = name; *p != 0;) {
        const char* end = std::strchr(p, '/');
        const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') {
            return TarStatus::badTarStructure;
        }
        if (!end) {
            break;
        }
        p = end + 1;
    }
    const std::size_t destLength = std::strlen(dest);
    const bool slash = destLength > 0 && dest[destLength - 1] == '/';
    const std::size_t nameLen = std::strlen(name);
    const std::size_t total = destLength + (slash ? 0 : 1) + nameLen;
    if (total >= tarPathCapacity) {
        return TarStatus::pathTooLong;
    }
    std::memcpy(out, dest, destLength);
    std::size_t at = destLength;
    if (!slash) {
        out[at++] = '/';
    }
    std::memcpy(out + at, name, nameLen);
    out[total] = 0;
    return TarStatus::success;
}

// Within a chunk, data goes from the archive to the output file in pieces of
// this size, read and written in turn, so each piece is still in the
// processor's cache when it is written; moving whole 4 MiB chunks through the
// buffer was measured at about twice the time.  Progress, cancellation and
// `bytesConsumed` as the callback sees it still go by chunks.
constexpr std::int64_t pieceSize = 64 * 1024;

std::int64_t chunkOf(std::uint64_t remaining) {
    return remaining < static_cast<std::uint64_t>(tarBufferSize) ? static_cast<std::int64_t>(remaining)
                                                                   : tarBufferSize;
}

std::int32_t extractFile(TarContext* ctx, const TarHeader& header, TarProgressCallback progress,
                         void* user) {
    char path[tarPathCapacity];
    if (const std::int32_t status = joinPath(ctx->destFolder, header.name, path)) {
        return status;
    }
    void* out = ctx->ops->openWritableFile(path);
    if (!out) {
        return TarStatus::outputFileOpenFailed;
    }
    std::int32_t status = TarStatus::success;
    std::uint64_t remaining = header.size;
    while (remaining != 0 && status == TarStatus::success) {
        const std::int64_t chunk = chunkOf(remaining);
        const std::int64_t blocks = static_cast<std::int64_t>(roundUpToBlock(chunk));
        for (std::int64_t done = 0; done < blocks; done += pieceSize) {
            const std::int64_t piece = blocks - done < pieceSize ? blocks - done : pieceSize;
            if (!readArchive(ctx, piece)) {
                status = TarStatus::tarUnexpectedEOF;
                break;
            }
            const std::int64_t data = chunk - done < piece ? chunk - done : piece;
            if (ctx->ops->writeFileData(out, data, ctx->buffer) != data) {
                status = TarStatus::outputFileOpenFailed;
                break;
            }
        }
        if (status != TarStatus::success) {
            break;
        }
        remaining -= static_cast<std::uint64_t>(chunk);
        if (progress(ctx, user) != 0) {
            status = TarStatus::cancelled;
        }
    }
    if (status == TarStatus::success) {
        ctx->ops->setTimestamp(path, header.mtime);
    }
    ctx->ops->closeFile(out);
    return status;
}

// Reads and drops `size` bytes of entry data with their padding.
std::int32_t skipData(TarContext* ctx, std::uint64_t size) {
    std::uint64_t remaining = roundUpToBlock(size);
    if (remaining < size) {
        return TarStatus::tarUnexpectedEOF;  // no archive holds that much
    }
    while (remaining != 0) {
        const std::int64_t piece = remaining < static_cast<std::uint64_t>(pieceSize)
                                       ? static_cast<std::int64_t>(remaining)
                                       : pieceSize;
        if (!readArchive(ctx, piece)) {
            return TarStatus::tarUnexpectedEOF;
        }
        remaining -= static_cast<std::uint64_t>(piece);
    }
    return TarStatus::success;
}

std::int32_t extractFolder(TarContext* ctx, const TarHeader& header) {
    char path[tarPathCapacity];
    if (const std::int32_t status = joinPath(ctx->destFolder, header.name, path)) {
        return status;
    }
    if (ctx->ops->createFolder(path) != 0) {
        return TarStatus::createFolderFailed;
    }
    ctx->ops->setTimestamp(path, header.mtime);
    // Folder entries normally carry no data; any they have is not a header.
    return skipData(ctx, header.size);
}

// Reads an unsigned decimal number from [p, end); false on overflow.  Stops
// at the first non-digit, which `p` is left at.
bool readDecimal(const unsigned char*& p, const unsigned char* end, std::uint64_t& value) {
    value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

// The records of pax data of `n` bytes at the buffer's start.  Only "path" and
// "size" are understood; every record must be "<length> <key>=<value>\n" with
// the length covering the whole record and ending in its newline.
std::int32_t parsePaxRecords(const unsigned char* data, std::uint64_t n, char (&paxPath)[tarPathCapacity],
                             std::uint64_t& paxSize) {
    const unsigned char* const dataEnd = data + n;
    const unsigned char* start = data;
    while (start < dataEnd) {
        const unsigned char* p = start;
        std::uint64_t length = 0;
        if (!readDecimal(p, dataEnd, length) || p == start || length == 0) {
            return TarStatus::paxHeaderMalformed;
        }
        if (p >= dataEnd || *p != ' ') {
            return TarStatus::paxHeaderMalformed;
        }
        if (length > static_cast<std::uint64_t>(dataEnd - start)) {
            return TarStatus::paxHeaderMalformed;
        }
        const unsigned char* const recordEnd = start + length;
        const unsigned char* const last = recordEnd - 1;
        const unsigned char* const key = p + 1;
        if (key > last || *last != '\n') {
            return TarStatus::paxHeaderMalformed;
        }
        if (key == last) {
            start = recordEnd;  // an empty record
            continue;
        }
        const void* eq = std::memchr(key, '=', static_cast<std::size_t>(last - key));
        if (!eq) {
            return TarStatus::paxHeaderMalformed;
        }
        const unsigned char* const value = static_cast<const unsigned char*>(eq) + 1;
        const std::size_t keyLength = static_cast<std::size_t>(value - 1 - key);
        const std::size_t valueLength = static_cast<std::size_t>(last - value);
        if (keyLength == 4 && std::memcmp(key, "path", 4) == 0) {
            if (std::memchr(value, 0, valueLength)) {
                return TarStatus::paxHeaderMalformed;
            }
            if (valueLength >= tarPathCapacity) {
                return TarStatus::pathTooLong;
            }
            std::memcpy(paxPath, value, valueLength);
            paxPath[valueLength] = 0;
        } else if (keyLength == 4 && std::memcmp(key, "size", 4) == 0) {
            const unsigned char* q = value;
            std::uint64_t size = 0;
            if (!readDecimal(q, last, size) || q != last) {
                return TarStatus::paxHeaderMalformed;
            }
            paxSize = size;
        } else {
            return TarStatus::paxHeaderMalformed;
        }
        start = recordEnd;
    }
    return TarStatus::success;
}

// A pax header was read into `pax`: its records, then the entry they describe.
std::int32_t extractPaxEntry(TarContext* ctx, const TarHeader& pax, TarProgressCallback progress,
                             void* user) {
    if (pax.size > static_cast<std::uint64_t>(tarBufferSize)) {
        return TarStatus::paxHeaderMalformed;
    }
    if (!readArchive(ctx, static_cast<std::int64_t>(roundUpToBlock(pax.size)))) {
        return TarStatus::tarUnexpectedEOF;
    }
    char paxPath[tarPathCapacity];
    paxPath[0] = 0;
    std::uint64_t paxSize = 0;
    if (const std::int32_t status = parsePaxRecords(ctx->buffer, pax.size, paxPath, paxSize)) {
        return status;
    }

    TarHeader header;
    if (const std::int32_t status = readHeader(ctx, header)) {
        return status;
    }
    switch (header.typeflag) {
        case '0':
        case '5':
            break;
        case 'x':
        case 0:
            return TarStatus::badTarStructure;
        default:
            return TarStatus::unknownHeaderType;
    }
    if (paxPath[0] != 0) {
        std::memcpy(header.name, paxPath, std::strlen(paxPath) + 1);
    }
    if (header.typeflag == '5') {
        return extractFolder(ctx, header);  // a folder's size comes from its header only
    }
    if (paxSize != 0) {
        header.size = paxSize;
    }
    return extractFile(ctx, header, progress, user);
}

}  // namespace

TarContext* tarStartExtraction(const char* archivePath, const char* destFolder,
                               const OperationSet* ops) {
    if (!archivePath || !destFolder || destFolder[0] == 0 || !ops) {
        return nullptr;
    }
    auto* ctx = static_cast<TarContext*>(ops->allocate(sizeof(TarContext)));
    if (!ctx) {
        return nullptr;
    }
    void* archive = ops->openReadableFile(archivePath);
    if (!archive) {
        ops->release(ctx);
        return nullptr;
    }
    auto* buffer = static_cast<unsigned char*>(ops->allocate(tarBufferSize));
    if (!buffer) {
        ops->closeFile(archive);
        ops->release(ctx);
        return nullptr;
    }
    ctx->archive = archive;
    ctx->bytesConsumed = 0;
    ctx->destFolder = destFolder;
    ctx->ops = ops;
    ctx->buffer = buffer;
    return ctx;
}

std::int32_t tarExtractItem2(TarContext* ctx, TarProgressCallback progress, void* user) {
    TarHeader header;
    if (const std::int32_t status = readHeader(ctx, header)) {
        return status;
    }
    switch (header.typeflag) {
        case 0:
            ctx->bytesConsumed += blockSize;  // the second end block, not read
            return TarStatus::endOfArchive;
        case '0':
            return extractFile(ctx, header, progress, user);
        case '5':
            return extractFolder(ctx, header);
        case 'x':
            return extractPaxEntry(ctx, header, progress, user);
        default:
            return TarStatus::unknownHeaderType;
    }
}

std::int32_t tarEndExtraction(TarContext* ctx) {
    const OperationSet* ops = ctx->ops;
    ops->closeFile(ctx->archive);
    ops->release(ctx->buffer);
    ops->release(ctx);
    return 0;
}

}  // namespace orvane
