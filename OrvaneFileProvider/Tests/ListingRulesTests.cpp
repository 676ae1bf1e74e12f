// The rules a listing and a download follow that need no service: page
// tokens, the next-page rule and the names of downloaded files.
#include <gtest/gtest.h>

#include <limits>

#include "OrvaneFileProvider/Enumerator/ItemEnumerator.h"
#include "OrvaneFileProvider/Enumerator/PageToken.h"
#include "OrvaneFileProvider/Extension.h"

namespace orvane {
namespace {

using fileprovider::Bytes;
using fileprovider::Page;

TEST(PageTokenTests, ReadingAndWriting) {
    EXPECT_EQ(pageOffset(Page::initialPageSortedByDate()), 0);
    EXPECT_EQ(pageOffset(Page::initialPageSortedByName()), 0);
    EXPECT_EQ(pageOffset(Page(Bytes{})), 0);
    EXPECT_EQ(pageOffset(Page(Bytes{0x05})), 5);
    EXPECT_EQ(pageOffset(Page(Bytes{0x01, 0x02})), 0x0201);
    // Bytes after the eighth are ignored.
    EXPECT_EQ(pageOffset(Page(Bytes{0x58, 0x02, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF})), 600);

    EXPECT_EQ(pageForOffset(600).data(), (Bytes{0x58, 0x02, 0, 0, 0, 0, 0, 0}));
    for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{200}, std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_EQ(pageOffset(pageForOffset(offset)), offset) << offset;
        EXPECT_FALSE(pageForOffset(offset).isInitialPage()) << offset;
    }
}

TEST(PageTokenTests, NextPageRule) {
    constexpr auto maximum = std::numeric_limits<std::int64_t>::max();
    constexpr auto huge = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::int64_t offset;
        std::int64_t pageSize;
        std::uint64_t total;
        std::optional<std::int64_t> next;
    };
    const Case cases[] = {
        {0, 200, 0, std::nullopt},          // an empty folder
        {0, 200, 200, std::nullopt},        // exactly one page
        {0, 200, 199, std::nullopt},
        {0, 200, 450, 200},
        {400, 200, 450, 600},               // past the end: one more request...
        {600, 200, 450, std::nullopt},      // ...which ends the listing
        {200, 200, 201, 400},
        {0, 1, 2, 1},
        {0, 200, huge, 200},                // a total above the signed range counts as its maximum
        {maximum - 100, 200, huge, std::nullopt},  // the sum would overflow: the listing ends
        {maximum - 200, 200, huge, maximum},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(nextPageOffset(c.offset, c.pageSize, c.total), c.next)
            << "case " << i << ": offset " << c.offset << " size " << c.pageSize << " total " << c.total;
    }
}

TEST(DownloadNameTests, NamesStayInTheTemporaryDirectory) {
    const std::string uuid = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    struct Case {
        std::string filename;
        std::string expected;
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf-" + uuid},
        {".hidden", ".hidden-" + uuid},
        {"", "download-" + uuid},
        {".", "download-" + uuid},
        {"..", "download-" + uuid},
        {"../../etc/passwd", "download-" + uuid},
        {"a/b", "download-" + uuid},
        {std::string("a\0b", 3), "download-" + uuid},
    };
    for (const auto& c : cases) EXPECT_EQ(temporaryDownloadName(c.filename, uuid), c.expected) << c.filename;

    // A long name is cut to fit 255 bytes, never inside a character.
    std::string accents;
    for (int i = 0; i < 150; ++i) accents += "\u00e9";  // two bytes each
    for (const std::string& name : {std::string(300, 'n'), "x" + accents}) {
        const std::string made = temporaryDownloadName(name, uuid);
        EXPECT_LE(made.size(), 255u) << name;
        EXPECT_TRUE(made.ends_with("-" + uuid));
        const std::string kept = made.substr(0, made.size() - uuid.size() - 1);
        EXPECT_EQ(name.compare(0, kept.size(), kept), 0);
        EXPECT_NE(static_cast<unsigned char>(name[kept.size()]) & 0xC0, 0x80) << "cut inside a character";
    }
}

}  // namespace
}  // namespace orvane
