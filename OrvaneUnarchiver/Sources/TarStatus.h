#pragma once

#include <cstdint>

namespace orvane {

// The archive status codes shared by the tar extraction engine, the
// unarchiver service and the host application (whose `TarError` cases carry
// the same names).  Codes 12 to 15 name nothing.
struct TarStatus {
    // The entry was extracted, call again; towards the host: success.
    static constexpr std::int32_t success = 0;
    // The archive could not be opened (an open failure surfaces as 16).
    static constexpr std::int32_t tarFileOpenFailed = 1;
    // An output file could not be opened, or a write to it fell short.
    static constexpr std::int32_t outputFileOpenFailed = 2;
    // Memory could not be allocated (an allocation failure surfaces as 16).
    static constexpr std::int32_t allocateFailed = 3;
    // The archive ended inside a header block, pax data or file data.
    static constexpr std::int32_t tarUnexpectedEOF = 4;
    // The type flag is not one of "0", "5", "x" and NUL.
    static constexpr std::int32_t unknownHeaderType = 5;
    // A pax header is missing (made by nobody).
    static constexpr std::int32_t paxHeaderMissing = 6;
    // A pax record is malformed or has a key other than "path" and "size".
    static constexpr std::int32_t paxHeaderMalformed = 7;
    // A header block whose checksum does not match its bytes; a pax header
    // followed by another pax header or by the end of the archive; an entry
    // name that would lead outside the destination folder; a size field
    // without an octal digit, or a numeric header field whose value does not
    // fit.
    static constexpr std::int32_t badTarStructure = 8;
    // A folder entry could not be created; the destination folder could not
    // be created.
    static constexpr std::int32_t createFolderFailed = 9;
    // Destination folder and entry name together would reach 4096 bytes.
    static constexpr std::int32_t pathTooLong = 10;
    // The destination folder already exists.
    static constexpr std::int32_t existsSameFolder = 11;
    // `tarStartExtraction` failed.
    static constexpr std::int32_t errorStartTarExtractionFailed = 16;
    // The end of the archive was reached (never sent to the host).
    static constexpr std::int32_t endOfArchive = 32;
    // The progress callback asked to cancel.
    static constexpr std::int32_t cancelled = 240;
};

}  // namespace orvane
