// Typed values shared between the processes of one app group.
//
//   foundation::UserDefaults defaults("group.example.mygroup");
//   defaults.setDate("syncAnchor", foundation::Date::now());
//   std::optional<foundation::Date> anchor = defaults.date("syncAnchor");
//   defaults.remove("syncAnchor");
//
// STORAGE: one SQLite database, "UserDefaults.sqlite", in the suite's folder
// `$XDG_DATA_HOME/Orvane/<suite>/` (`~/.local/share` when XDG_DATA_HOME is
// unset or not absolute).  Missing folders are created with mode 0700, the
// database file with mode 0600.  The database runs in write-ahead-log mode
// with a busy timeout, so several processes (and several objects in one
// process) may read and write at once; every write is its own transaction
// and nothing is lost.  No value is cached: every read asks the database,
// so a value another process wrote is seen at once.
//
// One table, `defaults(key TEXT PRIMARY KEY, type TEXT, value)`; PRAGMA
// user_version 1.  How each type is stored:
//   type          column value
//   "string"      TEXT, the bytes as given
//   "data"        BLOB
//   "date"        REAL, seconds since 1970-01-01T00:00:00Z (the Date's exact double)
//   "bool"        INTEGER 0 or 1
//   "integer"     INTEGER (64-bit)
//   "double"      REAL (exact; not-a-number cannot be stored)
//   "stringArray" TEXT, a JSON array of strings
//   "dictionary"  TEXT, a JSON object (values are JSON: strings, numbers,
//                 booleans, null, arrays, objects)
// A key holds one value of one type.  Reading a key that holds a value of
// another type gives std::nullopt, as reading a missing key does.
//
// ERRORS: every failure throws `UserDefaultsError`.  A file that is not a
// defaults database, or is damaged, is reported (code `corrupt`) and never
// replaced or emptied; so is a database written by a newer version
// (`unsupportedFormat`).  Error texts name the file and the key, never a
// value.
//
// THREAD-SAFETY: one object may be used from any number of threads; calls
// are serialised on its own connection.
#pragma once

#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

inline constexpr std::string_view UserDefaultsErrorDomain = "foundation.UserDefaultsError";

class UserDefaultsError final : public LocalizedError {
public:
    enum Code : std::int64_t {
        invalidSuiteName = 1,   // empty, ".", "..", or containing "/" or NUL
        noDataFolder = 2,       // neither XDG_DATA_HOME nor HOME names a folder
        cannotCreateFolder = 3,
        cannotOpen = 4,         // the database cannot be opened or read
        corrupt = 5,            // not a defaults database, damaged, or a damaged value
        unsupportedFormat = 6,  // written by a newer version of this code
        storageFailure = 7,     // a read or write failed (disk full, I/O error, lock timeout)
        invalidValue = 8,       // a value that cannot be stored
    };

    UserDefaultsError(Code code, std::string message)
        : LocalizedError(std::move(message)), code_(code) {}

    std::string domain() const override { return std::string(UserDefaultsErrorDomain); }
    std::int64_t code() const override { return code_; }

private:
    Code code_;
};

class UserDefaults {
public:
    // Opens (creating when missing) the suite's database.  Throws
    // UserDefaultsError.
    explicit UserDefaults(std::string_view suiteName);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // `$XDG_DATA_HOME/Orvane/<suite>`; throws invalidSuiteName or noDataFolder.
    static std::filesystem::path containerDirectory(std::string_view suiteName);
    // The name of the database file inside the container directory.
    static constexpr std::string_view databaseFileName = "UserDefaults.sqlite";

    const std::string& suiteName() const { return suiteName_; }
    const std::filesystem::path& databasePath() const { return databasePath_; }

    std::optional<std::string> string(std::string_view key) const;
    std::optional<std::vector<std::uint8_t>> data(std::string_view key) const;
    std::optional<Date> date(std::string_view key) const;
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> doubleValue(std::string_view key) const;
    std::optional<std::vector<std::string>> stringArray(std::string_view key) const;
    // A JSON object.
    std::optional<nlohmann::json> dictionary(std::string_view key) const;

    void setString(std::string_view key, std::string_view value);
    void setData(std::string_view key, std::span<const std::uint8_t> value);
    void setDate(std::string_view key, Date value);
    void setBool(std::string_view key, bool value);
    void setInteger(std::string_view key, std::int64_t value);
    // Throws invalidValue for not-a-number.
    void setDouble(std::string_view key, double value);
    // Throws invalidValue when a string is not valid UTF-8.
    void setStringArray(std::string_view key, const std::vector<std::string>& value);
    // Throws invalidValue when `value` is not a JSON object or holds text that
    // is not valid UTF-8.
    void setDictionary(std::string_view key, const nlohmann::json& value);

    // Removes the key's value, if any.
    void remove(std::string_view key);

private:
    struct Connection;
    struct Binder;

    void write(std::string_view key, std::string_view type, const Binder& bind);
    // Runs `sql` with the key as ?1 and what `bind` binds from ?2 on.
    void change(std::string_view sql, std::string_view key, std::string_view action, const Binder& bind);
    [[noreturn]] void failStatement(int rc, std::string_view action, std::string_view key) const;
    template <typename T, typename Read>
    std::optional<T> read(std::string_view key, std::string_view type, int storageClass,
                          Read&& read) const;

    std::string suiteName_;
    std::filesystem::path databasePath_;
    mutable std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace foundation
