/*
 * Exercises UserDefaults against real SQLite files in a temporary data folder: round trips, type
 * checks, sharing between objects, threads and processes, folder modes, and the error code for
 * each kind of damage or refusal. The fixture points XDG_DATA_HOME at a folder that does not exist
 * yet, so the first UserDefaults a test opens has to create everything. Tests that need a broken
 * store write to the database behind the class's back with rawSQL, then use expectError to check
 * what the class reports. Concurrency tests start helper processes that run runDefaultsWriter on
 * the same suite.
 */
#include "Platform/Foundation/UserDefaults.h"

#include "Platform/Foundation/Tests/DataTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

namespace {

using foundation::Date;
using foundation::UserDefaults;
using foundation::UserDefaultsError;
using foundation::testing::ScopedEnvironment;
using foundation::testing::TemporaryDirectory;
namespace fs = std::filesystem;

constexpr const char* kSuite = "group.com.halvendor.orvane.macos.mygroup";

std::string keyName(const std::string& prefix, int i) { return prefix + "-" + std::to_string(i); }

// Helper process: writes <count> strings "<prefix>-<i>" and as many integers,
// in the suite given, then exits 0.
int runDefaultsWriter(const std::vector<std::string>& args) {
    // Arguments are suite, prefix and count, in that order; at() throws when one is missing
    // instead of reading past the end.
    UserDefaults defaults(args.at(0));
    const std::string prefix = args.at(1);
    const int count = std::stoi(args.at(2));
    for (int i = 0; i < count; ++i) {
        defaults.setString(keyName(prefix, i), "value of " + keyName(prefix, i));
        // The "n" goes on the prefix, so integers get keys of their own: prefix "first" gives the
        // string "first-0" and the integer "firstn-0". With a shared key the second write would
        // replace the first.
        defaults.setInteger(keyName(prefix + "n", i), i);
    }
    return 0;
}
// The name must match the one the tests pass to startHelper.
const foundation::testing::HelperMode defaultsWriter("defaults-writer", &runDefaultsWriter);

// The mask keeps the permission, set-id and sticky bits and drops the file type, so a regular file
// with st_mode 0100600 gives 0600. If stat fails, the test is marked failed and the zeroed struct
// gives 0.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Reads in binary mode so that the bytes compare exactly; a file that cannot be opened gives an
// empty string.
std::string contentsOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs SQL on a database file outside UserDefaults.
void rawSQL(const fs::path& path, const std::string& sql) {
    // sqlite3_open creates a missing file, which the foreign database case relies on. A failed
    // ASSERT here leaves only this function, not the calling test.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// Fails when f throws nothing or throws another code or domain. An exception of another type is
// not caught here and reaches GoogleTest, which fails the test.
template <typename F>
void expectError(UserDefaultsError::Code code, F&& f) {
    try {
        f();
        ADD_FAILURE() << "no error, expected code " << code;
    } catch (const UserDefaultsError& e) {
        EXPECT_EQ(e.code(), code) << e.what();
        EXPECT_EQ(e.domain(), foundation::UserDefaultsErrorDomain);
    }
}

class UserDefaultsTest : public ::testing::Test {
protected:
    // Declaration order matters: dataHome is built from temp, and xdg from dataHome. Destruction
    // runs in reverse, so the variable is put back before the folder object goes away.
    TemporaryDirectory temp;
    fs::path dataHome = temp.path() / "xdg" / "data";  // does not exist yet
    ScopedEnvironment xdg{"XDG_DATA_HOME", dataHome.string()};
    fs::path databasePath() const { return dataHome / "Orvane" / kSuite / "UserDefaults.sqlite"; }
};

TEST_F(UserDefaultsTest, EveryTypeRoundTripsExactlyThroughTheStore) {
    const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xFF, 0};
    // More digits than a double holds, so the nearest double is stored; the test expects exactly
    // that double back, with no rounding to milliseconds or microseconds on the way.
    const double oddSeconds = 1704164645.123456789;
    const nlohmann::json dictionary = {{"name", "Caf\xC3\xA9"}, {"n", 3}, {"nested", {{"list", {1, "two", nullptr}}}}};
    {
        UserDefaults writer(kSuite);
        writer.setString("s", "h\xC3\xA9llo");
        writer.setString("s-empty", "");
        // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string
        // would end after "a".
        writer.setString("s-nul", std::string("a\0b", 3));
        writer.setData("d", bytes);
        writer.setData("d-empty", {});
        writer.setDate("date", Date(oddSeconds));
        writer.setDate("date-min", Date(Date::minimumTimeIntervalSince1970));
        writer.setDate("date-neg", Date(-0.25));
        writer.setBool("t", true);
        writer.setBool("f", false);
        writer.setInteger("i-min", std::numeric_limits<std::int64_t>::min());
        writer.setInteger("i-max", std::numeric_limits<std::int64_t>::max());
        writer.setDouble("x-negzero", -0.0);
        writer.setDouble("x-inf", -std::numeric_limits<double>::infinity());
        // The smallest positive double; any loss of precision would turn it into zero.
        writer.setDouble("x-tiny", 5e-324);
        writer.setDouble("x-tenth", 0.1);
        // The literal is split because a hex escape takes every hex digit that follows: unsplit,
        // the two letters "e" would become part of \xA9.
        writer.setStringArray("a", {"one", "", "th\xC3\xA9" "ee"});
        writer.setStringArray("a-empty", {});
        writer.setDictionary("dict", dictionary);
        writer.setDictionary("dict-empty", nlohmann::json::object());
    }
    // The writer is gone by now, so these values can only come from the store, not from anything
    // the writing object held in memory.
    const UserDefaults reader(kSuite);
    EXPECT_EQ(reader.string("s"), "h\xC3\xA9llo");
    // An empty value must come back as present and empty, which differs from the nullopt of a
    // missing key. The empty data, array and dictionary below check the same.
    EXPECT_EQ(reader.string("s-empty"), "");
    EXPECT_EQ(reader.string("s-nul"), std::string("a\0b", 3));
    EXPECT_EQ(reader.data("d"), bytes);
    EXPECT_EQ(reader.data("d-empty"), std::vector<std::uint8_t>());
    EXPECT_EQ(reader.date("date")->timeIntervalSince1970(), oddSeconds);
    EXPECT_EQ(reader.date("date-min"), Date(Date::minimumTimeIntervalSince1970));
    EXPECT_EQ(reader.date("date-neg"), Date(-0.25));
    EXPECT_EQ(reader.boolValue("t"), true);
    EXPECT_EQ(reader.boolValue("f"), false);
    EXPECT_EQ(reader.integer("i-min"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(reader.integer("i-max"), std::numeric_limits<std::int64_t>::max());
    // -0.0 == 0.0 is true, so an equality check would miss a lost sign; signbit sees it.
    EXPECT_TRUE(std::signbit(*reader.doubleValue("x-negzero")));
    EXPECT_EQ(reader.doubleValue("x-inf"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(reader.doubleValue("x-tiny"), 5e-324);
    EXPECT_EQ(reader.doubleValue("x-tenth"), 0.1);
    EXPECT_EQ(reader.stringArray("a"), (std::vector<std::string>{"one", "", "th\xC3\xA9" "ee"}));
    EXPECT_EQ(reader.stringArray("a-empty"), std::vector<std::string>());
    EXPECT_EQ(reader.dictionary("dict"), dictionary);
    EXPECT_EQ(reader.dictionary("dict-empty"), nlohmann::json::object());
}

TEST_F(UserDefaultsTest, MissingKeysAndOtherTypesReadAsAbsent) {
    UserDefaults defaults(kSuite);
    EXPECT_EQ(defaults.string("missing"), std::nullopt);
    EXPECT_EQ(defaults.data("missing"), std::nullopt);
    EXPECT_EQ(defaults.date("missing"), std::nullopt);
    EXPECT_EQ(defaults.boolValue("missing"), std::nullopt);
    EXPECT_EQ(defaults.integer("missing"), std::nullopt);
    EXPECT_EQ(defaults.doubleValue("missing"), std::nullopt);
    EXPECT_EQ(defaults.stringArray("missing"), std::nullopt);
    EXPECT_EQ(defaults.dictionary("missing"), std::nullopt);

    // Reads do not convert between types: a stored integer 1 is neither true nor 1.0 nor "1".
    defaults.setInteger("k", 1);
    EXPECT_EQ(defaults.boolValue("k"), std::nullopt);
    EXPECT_EQ(defaults.doubleValue("k"), std::nullopt);
    EXPECT_EQ(defaults.string("k"), std::nullopt);
    defaults.setString("k", "now a string");  // a new value replaces type and value
    EXPECT_EQ(defaults.integer("k"), std::nullopt);
    EXPECT_EQ(defaults.string("k"), "now a string");

    defaults.remove("k");
    EXPECT_EQ(defaults.string("k"), std::nullopt);
    defaults.remove("k");  // removing a missing key is no error
    defaults.setString("", "the empty key is a key");
    EXPECT_EQ(defaults.string(""), "the empty key is a key");
}

TEST_F(UserDefaultsTest, ReadsAlwaysSeeTheLatestWrite) {
    UserDefaults a(kSuite);
    UserDefaults b(kSuite);
    // Reading the absent key first matters: an object that remembered the miss would fail the next
    // check.
    EXPECT_EQ(b.date("syncAnchor"), std::nullopt);
    a.setDate("syncAnchor", Date(100.5));
    EXPECT_EQ(b.date("syncAnchor"), Date(100.5));
    b.setDate("syncAnchor", Date(200.25));
    EXPECT_EQ(a.date("syncAnchor"), Date(200.25));
    b.remove("syncAnchor");
    EXPECT_EQ(a.date("syncAnchor"), std::nullopt);

    // A write from another process is seen by an object opened before it.
    const pid_t pid = foundation::testing::startHelper("defaults-writer", {kSuite, "other", "1"});
    // The helper must have exited before the read. With prefix "other" and count 1 it writes
    // "other-0" and "othern-0".
    ASSERT_EQ(foundation::testing::waitForHelper(pid), 0);
    EXPECT_EQ(a.string("other-0"), "value of other-0");
}

TEST_F(UserDefaultsTest, TwoProcessesWritingAtOnceLoseNothing) {
    // Each helper writes 400 strings and 400 integers, and the two local loops write 400 strings
    // each, so 2400 distinct keys must survive.
    constexpr int count = 400;
    // Both start before the database exists, so they also race to create it.
    const pid_t first = foundation::testing::startHelper("defaults-writer", {kSuite, "first", std::to_string(count)});
    const pid_t second = foundation::testing::startHelper("defaults-writer", {kSuite, "second", std::to_string(count)});
    // And this process writes through two objects on two threads meanwhile.
    std::thread local([] {
        UserDefaults defaults(kSuite);
        for (int i = 0; i < count; ++i) {
            defaults.setString(keyName("thread", i), "value of " + keyName("thread", i));
        }
    });
    UserDefaults defaults(kSuite);
    for (int i = 0; i < count; ++i) {
        defaults.setString(keyName("main", i), "value of " + keyName("main", i));
    }
    // The join comes before the ASSERTs because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process. All four writers must also be
    // done before the checks below.
    local.join();
    ASSERT_EQ(foundation::testing::waitForHelper(first), 0);
    ASSERT_EQ(foundation::testing::waitForHelper(second), 0);

    for (const std::string prefix : {"first", "second", "thread", "main"}) {
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(defaults.string(keyName(prefix, i)), "value of " + keyName(prefix, i));
        }
    }
    for (const std::string prefix : {"firstn", "secondn"}) {
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(defaults.integer(keyName(prefix, i)), i);
        }
    }
}

TEST_F(UserDefaultsTest, FoldersAreCreatedPrivateWhateverTheUmask) {
    // With a umask of 0 nothing is masked off, so private modes can only come from what
    // UserDefaults asks for itself. The umask belongs to the whole process, so the old one is put
    // back before the checks.
    const mode_t old = ::umask(0);
    { UserDefaults defaults(kSuite); }
    ::umask(old);
    EXPECT_EQ(modeOf(dataHome), 0700u);
    EXPECT_EQ(modeOf(dataHome / "Orvane"), 0700u);
    EXPECT_EQ(modeOf(dataHome / "Orvane" / kSuite), 0700u);
    EXPECT_EQ(modeOf(databasePath()), 0600u);
    EXPECT_EQ(UserDefaults(kSuite).databasePath(), databasePath());
}

TEST_F(UserDefaultsTest, LocationFollowsTheDataHome) {
    const fs::path home = temp.path() / "home";
    // HOME is set to a known folder because it is the fallback when XDG_DATA_HOME cannot be used.
    ScopedEnvironment homeVariable("HOME", home.string());
    {
        ScopedEnvironment unset("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(UserDefaults::containerDirectory("s"), home / ".local/share/Orvane/s");
    }
    {
        ScopedEnvironment relative("XDG_DATA_HOME", "relative/data");  // invalid: ignored
        EXPECT_EQ(UserDefaults::containerDirectory("s"), home / ".local/share/Orvane/s");
    }
    // The inner overrides have ended, so the fixture's XDG_DATA_HOME applies again.
    EXPECT_EQ(UserDefaults::containerDirectory("s"), dataHome / "Orvane/s");
    {
        ScopedEnvironment unsetData("XDG_DATA_HOME", std::nullopt);
        ScopedEnvironment unsetHome("HOME", std::nullopt);
        expectError(UserDefaultsError::noDataFolder, [] { UserDefaults::containerDirectory("s"); });
    }
    // A suite name becomes one folder name, so an empty name, a dot name, one with a slash or one
    // with an embedded NUL must be refused; "../x" would otherwise lead out of the Orvane folder.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "../x", std::string("a\0b", 3)}) {
        expectError(UserDefaultsError::invalidSuiteName, [&] { UserDefaults defaults(bad); });
    }
    // Neither working out a location nor refusing a name may create a folder.
    EXPECT_FALSE(fs::exists(dataHome / "Orvane"));
}

TEST_F(UserDefaultsTest, ADamagedOrForeignDatabaseIsAnErrorAndIsLeftAsItWas) {
    // The garbage and foreign cases write the file directly, so its folder has to exist first.
    fs::create_directories(databasePath().parent_path());
    struct Case {
        const char* what;
        std::function<void()> make;
        UserDefaultsError::Code code;
    };
    const std::vector<Case> cases = {
        {"garbage", [&] { std::ofstream(databasePath(), std::ios::binary) << std::string(4096, 'x'); },
         UserDefaultsError::corrupt},
        {"another program's database", [&] { rawSQL(databasePath(), "CREATE TABLE other (a, b); INSERT INTO other VALUES (1, 2);"); },
         UserDefaultsError::corrupt},
        {"a newer format", [&] {
             { UserDefaults defaults(kSuite); defaults.setString("kept", "yes"); }
             // The store is real and holds a value; only its version number is raised, which must
             // give unsupportedFormat, not corrupt.
             rawSQL(databasePath(), "PRAGMA user_version = 2;");
         },
         UserDefaultsError::unsupportedFormat},
        {"the table missing", [&] {
             { UserDefaults defaults(kSuite); }
             // Dropping the table leaves user_version as UserDefaults set it, so the version alone
             // does not reveal the damage.
             rawSQL(databasePath(), "DROP TABLE defaults; CREATE TABLE kept (a);");
         },
         UserDefaultsError::corrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the folder so that no case sees the last one's database or any side file SQLite
        // left beside it.
        for (const auto& entry : fs::directory_iterator(databasePath().parent_path())) {
            fs::remove(entry.path());
        }
        c.make();
        // Taken after the damage and before the first open, so any repair or rewrite by
        // UserDefaults shows up as a difference.
        const std::string before = contentsOf(databasePath());
        expectError(c.code, [] { UserDefaults defaults(kSuite); });
        expectError(c.code, [] { UserDefaults defaults(kSuite); });  // still there, still reported
        // EXPECT_TRUE on a comparison, not EXPECT_EQ, keeps binary file contents out of the
        // failure message.
        EXPECT_TRUE(contentsOf(databasePath()) == before) << "the file was changed";
    }
}

TEST_F(UserDefaultsTest, AnUnopenableDatabaseIsAnError) {
    fs::create_directories(databasePath());  // a folder where the file belongs
    expectError(UserDefaultsError::cannotOpen, [] { UserDefaults defaults(kSuite); });

    // The folder must go first, since a file cannot be created under a name that a folder holds.
    fs::remove_all(dataHome / "Orvane" / kSuite);
    std::ofstream(dataHome / "Orvane" / kSuite) << "a file where the folder belongs";
    expectError(UserDefaultsError::cannotCreateFolder, [] { UserDefaults defaults(kSuite); });
}

TEST_F(UserDefaultsTest, DamagedValuesAreErrorsNotDefaults) {
    UserDefaults defaults(kSuite);
    // The object is opened first so that the table exists. Rows hold key, type and value: a bool
    // that is neither 0 nor 1, a date that is text, a date far outside the accepted range, valid
    // JSON that is an array instead of an object, JSON cut short, an array with a number among its
    // strings, and text where a blob belongs.
    rawSQL(databasePath(),
           "INSERT INTO defaults VALUES ('b', 'bool', 7);"
           "INSERT INTO defaults VALUES ('d', 'date', 'yesterday');"
           "INSERT INTO defaults VALUES ('far', 'date', 1e300);"
           "INSERT INTO defaults VALUES ('dict', 'dictionary', '[1, 2]');"
           "INSERT INTO defaults VALUES ('json', 'dictionary', '{\"a\":');"
           "INSERT INTO defaults VALUES ('arr', 'stringArray', '[\"a\", 2]');"
           "INSERT INTO defaults VALUES ('blob', 'data', 'text, not a blob');");
    expectError(UserDefaultsError::corrupt, [&] { (void)defaults.boolValue("b"); });
    expectError(UserDefaultsError::corrupt, [&] { (void)defaults.date("d"); });
    expectError(UserDefaultsError::corrupt, [&] { (void)defaults.date("far"); });
    expectError(UserDefaultsError::corrupt, [&] { (void)defaults.dictionary("dict"); });
    expectError(UserDefaultsError::corrupt, [&] { (void)defaults.dictionary("json"); });
    expectError(UserDefaultsError::corrupt, [&] { (void)defaults.stringArray("arr"); });
    expectError(UserDefaultsError::corrupt, [&] { (void)defaults.data("blob"); });
}

TEST_F(UserDefaultsTest, ValuesThatCannotBeStoredAreRefusedAndChangeNothing) {
    UserDefaults defaults(kSuite);
    // These valid values are there so that the checks at the end can tell a refused write from one
    // that erased or replaced the old value.
    defaults.setDouble("x", 1.0);
    defaults.setDictionary("dict", {{"a", 1}});
    // SQLite stores a NaN as NULL, so it could not be read back as the number that was set.
    expectError(UserDefaultsError::invalidValue, [&] { defaults.setDouble("x", std::nan("")); });
    expectError(UserDefaultsError::invalidValue, [&] { defaults.setDictionary("dict", nlohmann::json::array({1})); });
    // The byte 0xFF never occurs in UTF-8, and the lone 0xC3 in the next check is a lead byte
    // without its continuation byte.
    expectError(UserDefaultsError::invalidValue, [&] { defaults.setDictionary("dict", {{"a", "\xFF"}}); });
    expectError(UserDefaultsError::invalidValue, [&] { defaults.setStringArray("arr", {"\xC3"}); });
    EXPECT_EQ(defaults.doubleValue("x"), 1.0);
    EXPECT_EQ(defaults.dictionary("dict"), (nlohmann::json{{"a", 1}}));
    // This key had no earlier value, so the refused write must leave it absent, not as an empty
    // array.
    EXPECT_EQ(defaults.stringArray("arr"), std::nullopt);
}

}  // namespace
