/*
 * Keeps typed settings in a SQLite database, one per suite, under the user's data folder. The
 * constructor creates the folder, opens the file, checks its format and creates the table if
 * needed, starting over while another process holds a lock. Each row holds a key, a type name and
 * a value: getters go through `read`, setters through `write` and `change`. They share one
 * connection, and a mutex keeps their use of it apart.
 */
#include "Platform/Foundation/UserDefaults.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <functional>
#include <thread>

namespace foundation {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMilliseconds = 30000;
// Stored as the file's user_version. A higher number in a file is refused, and 0 means the table
// has not been created yet.
constexpr int kSchemaVersion = 1;

// These names are stored in each row and compared on reading, so changing one makes the existing
// values of that type read as absent.
constexpr std::string_view kTypeString = "string";
constexpr std::string_view kTypeData = "data";
constexpr std::string_view kTypeDate = "date";
constexpr std::string_view kTypeBool = "bool";
constexpr std::string_view kTypeInteger = "integer";
constexpr std::string_view kTypeDouble = "double";
constexpr std::string_view kTypeStringArray = "stringArray";
constexpr std::string_view kTypeDictionary = "dictionary";

using Code = UserDefaultsError::Code;

[[noreturn]] void fail(Code code, std::string message) { throw UserDefaultsError(code, std::move(message)); }

// Extended result codes keep the primary code in the low byte, so the mask lets
// SQLITE_CANTOPEN_ISDIR (526) match SQLITE_CANTOPEN (14). Codes not listed become `otherwise`,
// chosen by the caller for what it was doing.
Code codeForSQLite(int rc, Code otherwise) {
    switch (rc & 0xFF) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_FORMAT:
            return Code::corrupt;
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return Code::cannotOpen;
        default:
            return otherwise;
    }
}

std::string sqliteMessage(sqlite3* db, int rc) {
    std::string text = sqlite3_errstr(rc) + std::string(" [") + std::to_string(rc) + "]";
    if (db != nullptr) {
        const char* detail = sqlite3_errmsg(db);
        if (detail != nullptr && text != detail) {
            text += ": ";
            text += detail;
        }
    }
    return text;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A prepared statement, finalised on destruction.
class Statement {
public:
    // A failed prepare does not throw: it leaves stmt_ null and the code in rc_, so callers check
    // prepareResult() before binding. Finalising a null statement does nothing.
    Statement(sqlite3* db, std::string_view sql) {
        rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int prepareResult() const { return rc_; }
    sqlite3_stmt* get() const { return stmt_; }

    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call.
    void bindText(int index, std::string_view text) {
        // A null pointer would bind SQL NULL; an empty text must stay text.
        sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                            SQLITE_TRANSIENT, SQLITE_UTF8);
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_;
};

// XDG_DATA_HOME wins over HOME; with only HOME=/home/u set, the result is /home/u/.local/share.
fs::path dataHome() {
    // Relative values are invalid and ignored, as the base-directory rules say.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return fs::path(xdg);
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return fs::path(home) / ".local" / "share";
    }
    fail(Code::noDataFolder, "neither XDG_DATA_HOME nor HOME names an absolute folder");
}

// Walks the path from its first component, so parents exist before their children are made.
// Folders already there keep their mode; missing ones are created with 0700.
void createPrivateDirectories(const fs::path& dir) {
    fs::path current;
    for (const auto& part : dir) {
        if (part.empty()) {
            continue;
        }
        current /= part;
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                fail(Code::cannotCreateFolder, "not a folder: " + current.string());
            }
            continue;
        }
        // Another process may create the same folder between the stat and the mkdir, so EEXIST is
        // not a failure.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            fail(Code::cannotCreateFolder,
                 "cannot create folder " + current.string() + ": " + std::strerror(errno));
        }
        ::chmod(current.c_str(), 0700);  // exactly 0700, whatever the umask
    }
}

}  // namespace

// Owns the database handle. It is built before the constructor's body runs, so the handle is
// closed even when opening throws; sqlite3_close_v2 accepts null.
struct UserDefaults::Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close_v2(db); }
};

// Wraps the callback that fills a statement's parameters; the int is the index of the first one it
// should bind.
struct UserDefaults::Binder {
    std::function<void(Statement&, int)> bind;
};

// The name becomes exactly one path component. A slash or a dot name would lead to another folder,
// an empty name to the parent shared by all suites, and a NUL would cut the path short in system
// calls.
fs::path UserDefaults::containerDirectory(std::string_view suiteName) {
    if (suiteName.empty() || suiteName == "." || suiteName == ".." ||
        suiteName.find('/') != std::string_view::npos ||
        suiteName.find('\0') != std::string_view::npos) {
        fail(Code::invalidSuiteName, "invalid defaults suite name " + quoted(suiteName));
    }
    return dataHome() / "Orvane" / std::string(suiteName);
}

UserDefaults::UserDefaults(std::string_view suiteName)
    : suiteName_(suiteName), connection_(std::make_unique<Connection>()) {
    const fs::path dir = containerDirectory(suiteName);
    createPrivateDirectories(dir);
    databasePath_ = dir / std::string(databaseFileName);
    const std::string where = " (" + databasePath_.string() + ")";

    // No descriptor of the database file is opened here beside SQLite's own:
    // closing one would drop the process's POSIX locks on the file.
    struct stat st {};
    // Must be asked before SQLite opens the file, because opening can create it. A file that
    // already exists keeps its mode.
    const bool isNew = ::stat(databasePath_.c_str(), &st) != 0 && errno == ENOENT;

    sqlite3*& db = connection_->db;
    // NOMUTEX turns off SQLite's own locking of the connection, so later methods must hold mutex_
    // while using it. `db` refers into connection_, which thus owns the handle even when the open
    // fails.
    int rc = sqlite3_open_v2(databasePath_.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        fail(codeForSQLite(rc, Code::cannotOpen),
             "cannot open the defaults database" + where + ": " + sqliteMessage(db, rc));
    }
    if (isNew) {
        // The log and index files SQLite adds later take the database's mode.
        ::chmod(databasePath_.c_str(), 0600);
    }
    // From here on codes may carry extended bits, which is why the busy test below masks with
    // 0xFF.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);

    // Runs one statement that yields at most one row; returns that row's first
    // column as text ("" when there is none).  "Busy" is thrown as `Busy`:
    // while another process opens the same file, reading the header,
    // switching the journal mode or taking the write lock can answer busy at
    // once instead of waiting in the busy handler, and the whole opening
    // sequence is then tried again.
    struct Busy {};
    // Steps once, which is enough to complete statements without rows. A row and a plain finish
    // both count as success; further rows are dropped when the statement is finalised.
    auto single = [&](const std::string& sql, std::string_view what) {
        Statement st(db, sql);
        int r = st.prepareResult();
        std::string result;
        if (r == SQLITE_OK) {
            r = sqlite3_step(st.get());
            if (r == SQLITE_ROW) {
                const auto* text = sqlite3_column_text(st.get(), 0);
                result = text != nullptr ? reinterpret_cast<const char*>(text) : "";
                r = SQLITE_DONE;
            }
        }
        if (r == SQLITE_DONE) {
            return result;
        }
        if ((r & 0xFF) == SQLITE_BUSY) {
            throw Busy{};
        }
        fail(codeForSQLite(r, Code::storageFailure),
             std::string("cannot ") + std::string(what) + where + ": " + sqliteMessage(db, r));
    };

    // Inside a transaction: the file holds no table and version 0 (new), or
    // our table and a version we read.  Returns the version.
    auto checkFormat = [&] {
        const int version = std::stoi(single("PRAGMA user_version", "read the defaults database"));
        if (version > kSchemaVersion) {
            fail(Code::unsupportedFormat,
                 "the defaults database has the newer format " + std::to_string(version) + where);
        }
        if (version == 0) {
            // At version 0 any schema entry means the file already has other content, so it is
            // refused instead of being given a defaults table.
            if (!single("SELECT name FROM sqlite_master LIMIT 1", "read the defaults database").empty()) {
                fail(Code::corrupt, "the file is not a defaults database" + where);
            }
        } else {
            // Preparing is enough: compiling the query fails when the table or one of the three
            // columns is missing.
            Statement probe(db, "SELECT key, type, value FROM defaults LIMIT 0");
            if (probe.prepareResult() != SQLITE_OK) {
                fail(Code::corrupt, "the defaults database has no defaults table" + where);
            }
        }
        return version;
    };

    // Looked at only after a busy attempt, so at least one attempt is made. An attempt can itself
    // wait in the busy handler, so the total may exceed this limit.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMilliseconds);
    for (;;) {
        try {
            // Look before changing anything: a damaged file, another program's
            // database or a newer format is reported and left exactly as it is.
            single("BEGIN", "read the defaults database");
            if (single("PRAGMA quick_check(1)", "check the defaults database") != "ok") {
                fail(Code::corrupt, "the defaults database is damaged" + where);
            }
            checkFormat();
            // The read transaction must end here, since SQLite cannot switch to WAL inside a
            // transaction.
            single("COMMIT", "read the defaults database");

            if (single("PRAGMA journal_mode=WAL", "open the defaults database") != "wal") {
                fail(Code::storageFailure,
                     "cannot switch the defaults database to write-ahead logging" + where);
            }

            // The schema, in one write transaction so that processes starting
            // together create it once.
            single("BEGIN IMMEDIATE", "lock the defaults database");
            // Checked again under the write lock, as another process may have set up the file
            // since the first check. Of two starting together, the first sees 0 and creates the
            // table; the second then sees 1 and skips this.
            if (checkFormat() == 0) {
                // `value` has no declared type, so SQLite keeps the storage class it was bound
                // with: the double 3.0 stays a float, as `read` requires.
                single("CREATE TABLE defaults (key TEXT PRIMARY KEY NOT NULL, type TEXT NOT NULL, "
                       "value) WITHOUT ROWID",
                       "create the defaults table");
                // Set in the same transaction as the table, so other processes see both or
                // neither.
                single("PRAGMA user_version = " + std::to_string(kSchemaVersion),
                       "create the defaults table");
            }
            single("COMMIT", "create the defaults table");
            return;
        } catch (const Busy&) {
            // The attempt may have stopped inside a transaction, and the next BEGIN would fail
            // there. With none open, ROLLBACK only returns an error, which is ignored.
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            if (std::chrono::steady_clock::now() >= deadline) {
                fail(Code::storageFailure, "the defaults database stayed locked" + where);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } catch (...) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
}

UserDefaults::~UserDefaults() = default;

// `change` binds the key as ?1, the type goes to ?2 and the caller's binder fills ?3. An existing
// row with the key is replaced whole, so a key can change its type.
void UserDefaults::write(std::string_view key, std::string_view type, const Binder& binder) {
    change("INSERT OR REPLACE INTO defaults (key, type, value) VALUES (?1, ?2, ?3)", key, "write",
           {[&](Statement& st, int next) {
               st.bindText(next, type);
               binder.bind(st, next + 1);
           }});
}

// Runs one statement whose first parameter is the key; the binder continues at 2. With no explicit
// transaction open, the statement commits by itself. The lock also covers failStatement, whose
// message reads the connection's last error, and `st`, declared after it, is finalised before the
// mutex is released.
void UserDefaults::change(std::string_view sql, std::string_view key, std::string_view action,
                          const Binder& binder) {
    std::lock_guard lock(mutex_);
    Statement st(connection_->db, sql);
    int rc = st.prepareResult();
    if (rc == SQLITE_OK) {
        st.bindText(1, key);
        binder.bind(st, 2);
        rc = sqlite3_step(st.get());
    }
    if (rc != SQLITE_DONE) {
        failStatement(rc, action, key);
    }
}

void UserDefaults::failStatement(int rc, std::string_view action, std::string_view key) const {
    fail(codeForSQLite(rc, Code::storageFailure),
         "cannot " + std::string(action) + " the default " + quoted(key) + " (" + databasePath_.string() +
             "): " + sqliteMessage(connection_->db, rc));
}

// Returns nothing when the key is missing or holds another type: after setInteger with 5,
// doubleValue finds "integer" instead of "double" and returns nullopt. When the type name matches
// but the storage class or content does not, it throws `corrupt`.
template <typename T, typename Read>
std::optional<T> UserDefaults::read(std::string_view key, std::string_view type, int storageClass,
                                    Read&& readValue) const {
    std::lock_guard lock(mutex_);
    sqlite3* db = connection_->db;
    Statement st(db, "SELECT type, value FROM defaults WHERE key = ?1");
    int rc = st.prepareResult();
    if (rc == SQLITE_OK) {
        st.bindText(1, key);
        rc = sqlite3_step(st.get());
    }
    if (rc == SQLITE_DONE) {
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        failStatement(rc, "read", key);
    }
    const auto* storedType = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
    if (storedType == nullptr || type != storedType) {
        return std::nullopt;  // a value of another type
    }
    auto damaged = [&] {
        return UserDefaultsError(Code::corrupt, "the stored " + std::string(type) + " " + quoted(key) +
                                                    " is damaged (" + databasePath_.string() + ")");
    };
    // Must come before readValue, because SQLite's column functions convert silently: the text
    // "abc" would read as the integer 0.
    if (sqlite3_column_type(st.get(), 1) != storageClass) {
        throw damaged();
    }
    try {
        return readValue(st.get());
    } catch (const UserDefaultsError&) {
        throw;
    } catch (const std::exception&) {
        throw damaged();
    }
}

namespace {

// The view points into SQLite's memory and ends with the statement, so callers copy or parse it at
// once. The text is fetched before its size because fetching may convert it. Using the size keeps
// embedded NULs.
std::string_view columnText(sqlite3_stmt* st) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    return p == nullptr ? std::string_view() : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, 1)));
}

// Valid JSON with the expected shape, else throws.
nlohmann::json parseJSON(sqlite3_stmt* st, bool (nlohmann::json::*isShape)() const noexcept) {
    nlohmann::json value = nlohmann::json::parse(columnText(st));
    // `isShape` is a member test such as is_array: the text "[1" already fails in parse, while
    // "{}" fails here when an array is expected. `read` turns both into `corrupt`.
    if (!(value.*isShape)()) {
        throw std::runtime_error("unexpected JSON shape");
    }
    return value;
}

}  // namespace

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    return read<std::string>(key, kTypeString, SQLITE_TEXT,
                             [](sqlite3_stmt* st) { return std::string(columnText(st)); });
}

std::optional<std::vector<std::uint8_t>> UserDefaults::data(std::string_view key) const {
    return read<std::vector<std::uint8_t>>(key, kTypeData, SQLITE_BLOB, [](sqlite3_stmt* st) {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 1));
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, 1));
        // SQLite gives a null pointer for a zero-length blob, so null means an empty value here,
        // not a missing one.
        return p == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(p, p + n);
    });
}

std::optional<Date> UserDefaults::date(std::string_view key) const {
    return read<Date>(key, kTypeDate, SQLITE_FLOAT,
                      [](sqlite3_stmt* st) { return Date(sqlite3_column_double(st, 1)); });
}

std::optional<bool> UserDefaults::boolValue(std::string_view key) const {
    return read<bool>(key, kTypeBool, SQLITE_INTEGER, [](sqlite3_stmt* st) {
        const auto v = sqlite3_column_int64(st, 1);
        // setBool writes only 0 and 1, so any other number counts as damage.
        if (v != 0 && v != 1) {
            throw std::runtime_error("not a boolean");
        }
        return v == 1;
    });
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    return read<std::int64_t>(key, kTypeInteger, SQLITE_INTEGER,
                              [](sqlite3_stmt* st) { return static_cast<std::int64_t>(sqlite3_column_int64(st, 1)); });
}

std::optional<double> UserDefaults::doubleValue(std::string_view key) const {
    return read<double>(key, kTypeDouble, SQLITE_FLOAT,
                        [](sqlite3_stmt* st) { return sqlite3_column_double(st, 1); });
}

std::optional<std::vector<std::string>> UserDefaults::stringArray(std::string_view key) const {
    return read<std::vector<std::string>>(key, kTypeStringArray, SQLITE_TEXT, [](sqlite3_stmt* st) {
        const nlohmann::json array = parseJSON(st, &nlohmann::json::is_array);
        std::vector<std::string> out;
        out.reserve(array.size());
        for (const auto& item : array) {
            out.push_back(item.get<std::string>());  // throws when not a string
        }
        return out;
    });
}

std::optional<nlohmann::json> UserDefaults::dictionary(std::string_view key) const {
    return read<nlohmann::json>(key, kTypeDictionary, SQLITE_TEXT,
                                [](sqlite3_stmt* st) { return parseJSON(st, &nlohmann::json::is_object); });
}

void UserDefaults::setString(std::string_view key, std::string_view value) {
    // Capturing the view without copying is enough, because `write` runs the binder before it
    // returns.
    write(key, kTypeString, {[value](Statement& st, int i) { st.bindText(i, value); }});
}

void UserDefaults::setData(std::string_view key, std::span<const std::uint8_t> value) {
    write(key, kTypeData, {[value](Statement& st, int i) {
              if (value.empty()) {
                  sqlite3_bind_zeroblob(st.get(), i, 0);  // a null pointer would bind SQL NULL
              } else {
                  sqlite3_bind_blob64(st.get(), i, value.data(), value.size(), SQLITE_TRANSIENT);
              }
          }});
}

void UserDefaults::setDate(std::string_view key, Date value) {
    const double seconds = value.timeIntervalSince1970();
    // Bound as a double even for whole seconds, since `date` accepts only the float storage class.
    write(key, kTypeDate, {[seconds](Statement& st, int i) { sqlite3_bind_double(st.get(), i, seconds); }});
}

void UserDefaults::setBool(std::string_view key, bool value) {
    write(key, kTypeBool, {[value](Statement& st, int i) { sqlite3_bind_int64(st.get(), i, value ? 1 : 0); }});
}

void UserDefaults::setInteger(std::string_view key, std::int64_t value) {
    write(key, kTypeInteger, {[value](Statement& st, int i) { sqlite3_bind_int64(st.get(), i, value); }});
}

void UserDefaults::setDouble(std::string_view key, double value) {
    // SQLite would store NaN as NULL, which a later read would report as damaged.
    if (std::isnan(value)) {
        fail(Code::invalidValue, "not-a-number cannot be stored as the default " + quoted(key));
    }
    write(key, kTypeDouble, {[value](Statement& st, int i) { sqlite3_bind_double(st.get(), i, value); }});
}

namespace {

// Called before `write`, so a value that cannot be serialised leaves the stored one as it was.
std::string dumpJSON(const nlohmann::json& value, std::string_view key) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        fail(Code::invalidValue, "the default " + quoted(key) + " holds text that is not valid UTF-8");
    }
}

}  // namespace

void UserDefaults::setStringArray(std::string_view key, const std::vector<std::string>& value) {
    const std::string text = dumpJSON(nlohmann::json(value), key);
    write(key, kTypeStringArray, {[&text](Statement& st, int i) { st.bindText(i, text); }});
}

void UserDefaults::setDictionary(std::string_view key, const nlohmann::json& value) {
    // `dictionary` accepts only a JSON object, so an array stored here would read back as damaged.
    if (!value.is_object()) {
        fail(Code::invalidValue, "the default " + quoted(key) + " is not a dictionary");
    }
    const std::string text = dumpJSON(value, key);
    write(key, kTypeDictionary, {[&text](Statement& st, int i) { st.bindText(i, text); }});
}

// Removing an absent key succeeds too, since DELETE finishes with SQLITE_DONE whether or not a row
// matched. The key is the only parameter, so the binder has nothing to do.
void UserDefaults::remove(std::string_view key) {
    change("DELETE FROM defaults WHERE key = ?1", key, "remove", {[](Statement&, int) {}});
}

}  // namespace foundation
