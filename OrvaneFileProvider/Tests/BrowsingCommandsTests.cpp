// fileproviderctl's list (and the listing the system drives behind it) as
// a process, as scripts use it.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "BrowsingSupport.h"
#include "Platform/FileProvider/Framework/DomainStorage.h"

namespace orvane {
namespace {

// What one list command printed: the items in their order, and the page count, which stays empty
// when no pages line came.
struct Listed {
    std::vector<nlohmann::ordered_json> items;
    std::optional<std::int64_t> pages;
};

// The item lines and the last {"pages": P} line of a list command.
Listed parseList(const testing::ProcessResult& result) {
    Listed listed;
    std::istringstream lines(result.out);
    std::string line;
    // Each line must be a JSON document of its own; one that does not parse throws, which fails
    // the test. Empty output gives no items and no page count.
    while (std::getline(lines, line)) {
        auto json = nlohmann::ordered_json::parse(line);
        if (json.contains("pages")) {
            EXPECT_FALSE(listed.pages) << "a second pages line";
            listed.pages = json["pages"].get<std::int64_t>();
        } else {
            EXPECT_FALSE(listed.pages) << "an item after the pages line";
            listed.items.push_back(std::move(json));
        }
    }
    return listed;
}

std::set<std::string> names(const Listed& listed) {
    std::set<std::string> result;
    // A set drops order and duplicates, so a test that cares for either has to look at the items
    // themselves.
    for (const auto& item : listed.items) result.insert(item["filename"].get<std::string>());
    return result;
}

// Checks a failed command: exit status 1 and a single line of the form "error: DOMAIN CODE: text".
// The dot does not match a newline and regex_match covers the whole text, so a second line on
// standard error fails too. The ASSERT leaves only this function; the calling test goes on.
void expectErrorLine(const testing::ProcessResult& result, const std::string& domain, long code) {
    EXPECT_EQ(result.status, 1) << result.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(result.err, match, std::regex(R"(^error: (\S+) (-?\d+): (.+)\n$)"))) << result.err;
    EXPECT_EQ(match[1], domain) << result.err;
    EXPECT_EQ(std::stol(match[2]), code) << result.err;
}

class ListCommandTest : public testing::BrowsingTest {
protected:
    testing::ProcessResult list(const std::vector<std::string>& arguments) const {
        std::vector<std::string> command = {"--domain", host(), "list"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return ctl(command);
    }
};

TEST_F(ListCommandTest, ListsTheRootAndFoldersPageByPage) {
    signIn();
    // The working set is expected to give the same entries as the root.
    for (const std::string container : {"@root", "@working-set"}) {
        const auto result = list({container});
        ASSERT_EQ(result.status, 0) << result.err;
        const auto listed = parseList(result);
        EXPECT_EQ(names(listed), (std::set<std::string>{"My Folder", "Sales", "Handbook", "Big"})) << container;
        EXPECT_EQ(listed.pages, 1) << container;
        ASSERT_FALSE(listed.items.empty());
        // The fields of `item`, in its order.
        std::vector<std::string> fields;
        for (const auto& [field, value] : listed.items.front().items()) fields.push_back(field);
        // ordered_json keeps the fields as they were printed; plain json would sort them by name
        // and hide a change of order.
        EXPECT_EQ(fields, (std::vector<std::string>{"identifier", "parentIdentifier", "filename", "contentType",
                                                    "capabilities", "documentSize", "contentModificationDate",
                                                    "contentVersion", "metadataVersion", "decorations", "userInfo"}));
    }

    // A folder below a volume: the tool finds its place first.
    const std::string proposals = identifierOf("Proposals");
    const auto nested = parseList(list({proposals}));
    EXPECT_EQ(names(nested), (std::set<std::string>{"proposal-2024.txt", "pricing.csv"}));
    for (const auto& item : nested.items) EXPECT_EQ(item["parentIdentifier"], proposals);

    struct Case {
        std::vector<std::string> arguments;
        std::size_t items;
        std::int64_t pages;
    };
    const std::string many = identifierOf("Many450");
    // A folder that fits in one page ends at once, as 450 files at size 450 do. A larger one goes
    // on until an empty page: at size 100 the offsets run 0, 100 and so on to 500, and the sixth
    // page, at 500, holds nothing. A size of 0 gives the same four pages as no size.
    const Case cases[] = {
        {{many}, 450, 4},                          // 0, 200, 400, 600
        {{many, "--page-size", "100"}, 450, 6},    // 0 ... 500
        {{many, "--page-size", "450"}, 450, 1},
        {{many, "--page-size", "0"}, 450, 4},
        {{identifierOf("Empty")}, 0, 1},
        {{"01"}, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const auto result = list(c.arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        const auto listed = parseList(result);
        EXPECT_EQ(listed.items.size(), c.items);
        EXPECT_EQ(listed.pages, c.pages);
    }
}

TEST_F(ListCommandTest, Failures) {
    // Not signed in: the extension refuses.
    expectErrorLine(list({"@root"}), "NSFileProviderErrorDomain", -1000);
    signIn();
    expectErrorLine(list({"@trash"}), "NSFileProviderErrorDomain", -1005);
    expectErrorLine(list({"no-such-folder"}), "NSFileProviderErrorDomain", -1005);
    // No container, an option without its value, values that are not wholly a number, a second
    // container, an unknown option, and the option ahead of the container: each is refused with
    // nothing printed on standard output.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {}, {"@root", "--page-size"}, {"@root", "--page-size", "ten"}, {"@root", "--page-size", "5x"},
             {"@root", "01"}, {"@root", "--colour", "red"}, {"--page-size", "5", "@root"}}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const auto result = list(arguments);
        expectErrorLine(result, "NSPOSIXErrorDomain", 22);
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
}

TEST_F(ListCommandTest, ACreationThatMayAlreadyExistAtTheRootDropsTheCachedVolume) {
    signIn();
    ASSERT_EQ(list({"@root"}).status, 0);  // fills the stored cache
    // The local file bears the volume's name, so the upload to the root meets an entry that is
    // already there.
    const auto file = environment_->root() / "Sales";
    std::ofstream(file) << "x";
    const auto created = ctl({"--domain", host(), "upload", "@root", file.string(), "--may-already-exist"});
    ASSERT_EQ(created.status, 0) << created.err;
    // A later process lists the root from the stored cache, which no longer
    // holds the volume (the volumes are not asked for again).
    clearRequests();
    const auto listed = parseList(list({"@root"}));
    EXPECT_EQ(names(listed), (std::set<std::string>{"My Folder", "Handbook", "Big"}));
    // Zero requests shows that the shorter listing came from the cache and not from the service.
    EXPECT_EQ(requestsFor("/api/v1/my_volumes"), 0);
}

// Deriving from the list fixture reuses its helpers; googletest does not run the list tests again
// for it.
class FetchCommandTest : public ListCommandTest {
protected:
    std::filesystem::path temporaryDirectory() const {
        // Built from the host that the commands get as their domain, so the tests can look into
        // that domain's directory from outside. The is_empty checks need the directory to exist,
        // since they throw for a missing path.
        return fileprovider::DomainStorage(fileprovider::Domain(host(), host())).temporaryDirectory();
    }
};

TEST_F(FetchCommandTest, FetchMovesTheContentsToDestAndPrintsTheItem) {
    signIn();
    const std::string catalogue = identifierOf("catalogue.bin");
    const auto destination = environment_->root() / "catalogue.bin";
    const auto result = ctl({"--domain", host(), "fetch", catalogue, destination.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto item = nlohmann::ordered_json::parse(result.out);
    EXPECT_EQ(item["identifier"], catalogue);
    EXPECT_EQ(item["filename"], "catalogue.bin");
    EXPECT_EQ(item["documentSize"], 5'242'880);
    std::ifstream in(destination, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(bytes, emulator_->admin("GET", "/items/" + catalogue + "/content").second);
    EXPECT_TRUE(std::filesystem::is_empty(temporaryDirectory()));
    // Not a terminal: no progress on standard error.
    EXPECT_TRUE(result.err.empty()) << result.err;
}

TEST_F(FetchCommandTest, AFailedFetchLeavesNoFile) {
    signIn();
    const std::string readme = identifierOf("README.txt");
    const auto destination = environment_->root() / "readme.txt";
    // Only the storage path fails, so the item can still be looked up and the failure strikes the
    // download of its contents.
    emulator_->admin("POST", "/faults",
                     nlohmann::json{{"pathPrefix", "/storage/files/"}, {"action", "status"}, {"status", 404}}.dump());
    expectErrorLine(ctl({"--domain", host(), "fetch", readme, destination.string()}), "NSFileProviderErrorDomain", -1004);
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_TRUE(std::filesystem::is_empty(temporaryDirectory()));

    // Where the contents cannot go is said before anything is fetched.
    clearRequests();
    expectErrorLine(ctl({"--domain", host(), "fetch", readme, (environment_->root() / "missing" / "x").string()}),
                    "NSPOSIXErrorDomain", ENOENT);
    expectErrorLine(ctl({"--domain", host(), "fetch", readme, environment_->root().string()}), "NSPOSIXErrorDomain",
                    EISDIR);
    // Covers both refused destinations above: a lookup of the item by either would be counted.
    EXPECT_EQ(requestsFor("/api/v1/items/" + readme), 0);
    expectErrorLine(ctl({"--domain", host(), "fetch", "@root", destination.string()}), "NSCocoaErrorDomain", 3328);
    expectErrorLine(ctl({"--domain", host(), "fetch", readme}), "NSPOSIXErrorDomain", 22);
}

class TenThousandChildrenTest : public ListCommandTest {
protected:
    // A positive count adds the folder "Huge" to the seed. It has a fixture of its own so that the
    // other tests do not build 10,000 files.
    std::filesystem::path seed() override { return testing::writeBrowsingSeed(environment_->root(), 10'000); }
};

TEST_F(TenThousandChildrenTest, ListCompletelyInOrderAtTheDefaultPageSize) {
    signIn();
    const std::string huge = identifierOf("Huge");
    clearRequests();
    const auto result = list({huge});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto listed = parseList(result);
    // Has to stop the test on a mismatch, because the loop below indexes the items without a
    // check.
    ASSERT_EQ(listed.items.size(), 10'000u);
    for (int i = 0; i < 10'000; ++i) {
        // The numbers are padded to five digits, so byte order and numeric order agree from h00000
        // to h09999. The ASSERT ends the loop at the first wrong name instead of reporting
        // thousands.
        ASSERT_EQ(listed.items[i]["filename"], testing::numberedName("h", i)) << i;  // no gap, no duplicate
    }
    // 50 full pages, then the request at offset 10000 that ends the listing.
    EXPECT_EQ(listed.pages, 51);
    EXPECT_EQ(requestsFor("/api/v1/items/" + huge + "/children"), 51);
}

}  // namespace
}  // namespace orvane
