/*
 * Keeps, in one SQLite database, what a file provider service knows of its domains and items: the
 * state the extension reported and, beside it, local changes still to be handed over. Reported
 * items enter through upsert(), which leaves fields marked in pendingFields alone. Local edits set
 * those bits, `dirty` and a new changeOrder, and pendingChanges() reads them back in that order.
 * The finish and undo methods then clear the marks or restore the remote values. Public methods
 * hold mutex_, methods with dependent steps also open a Transaction, and the helpers named
 * ...Locked rely on the caller's lock.
 */
#include "Platform/FileProvider/System/ServiceStore.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/FileProvider/Framework/ContentType.h"
#include "Platform/FileProvider/Framework/ItemCapabilities.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Unicode.h"

namespace fileprovider {
namespace {

// Reports a SQLite failure as EIO whatever `rc` was; what went wrong survives in the text only.
// sqlite3_errmsg() speaks of the connection's latest call, so this has to run before anything else
// uses `db`. Pass a null `db` when the message has been taken already, as exec() does.
[[noreturn]] void fail(sqlite3* db, int rc, const std::string& what) {
    std::string text = what + ": " + sqlite3_errstr(rc);
    if (db) text += std::string(" (") + sqlite3_errmsg(db) + ")";
    throw foundation::Error(foundation::NSPOSIXErrorDomain, EIO, foundation::localizedUserInfo(text));
}

// A name as the service keeps it: in NFC.  Bytes that are not UTF-8 stand
// for themselves.
std::string normalName(const std::string& name) {
    // A composed e-acute and an e followed by a combining acute accent give the same bytes here,
    // so the two spellings compare equal. The filename column keeps the name as given; this form
    // serves comparison only.
    try {
        return foundation::normalizedNFC(name);
    } catch (const foundation::UnicodeError&) {
        return name;
    }
}

// normalName() in SQL, so that names that differ only by normalisation meet
// in one index.
void normalNameFunction(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    // The text is fetched before its length: sqlite3_value_text() may convert the value to UTF-8,
    // and the byte count must be that of the converted text. Passing the length keeps NUL bytes
    // inside the name.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
    const std::string name(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
    // SQLite calls this from C, through which an exception must not unwind. Running out of memory
    // therefore becomes an SQLite error, which makes the calling statement fail.
    try {
        const std::string normal = normalName(name);
        // SQLITE_TRANSIENT makes SQLite take its own copy, since `normal` is gone when this block
        // ends.
        sqlite3_result_text64(context, normal.data(), normal.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
    }
}

// Seconds since the epoch of Date's clock, with the fraction kept, as the REAL date columns hold
// them.
double seconds(const Date& date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

// Runs at each opening, so its statements must do nothing when the tables exist. An existing table
// gains no columns from it: a new column of `items` also needs an entry in kAddedItemColumns, and
// an index over such a column belongs in migrate(), after the column is there. `parent` and
// `filename` are what local users see, while `remoteParent` and `remoteFilename` are what the
// service last reported and what the undo methods go back to.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS domains (
    position INTEGER PRIMARY KEY AUTOINCREMENT,
    identifier TEXT NOT NULL UNIQUE,
    displayName TEXT NOT NULL,
    extensionPath TEXT NOT NULL,
    disconnected INTEGER NOT NULL DEFAULT 0,
    disconnectReason TEXT NOT NULL DEFAULT '',
    temporary INTEGER NOT NULL DEFAULT 0,
    anchor BLOB
);
CREATE TABLE IF NOT EXISTS items (
    domain TEXT NOT NULL,
    identifier TEXT NOT NULL,
    parent TEXT NOT NULL,
    filename TEXT NOT NULL,
    contentType TEXT NOT NULL,
    capabilities INTEGER,
    documentSize INTEGER,
    creationDate REAL,
    contentModificationDate REAL,
    contentVersion BLOB,
    metadataVersion BLOB,
    decorations TEXT NOT NULL,
    userInfo TEXT NOT NULL,
    downloaded INTEGER NOT NULL DEFAULT 0,
    downloadedVersion BLOB,
    dirty INTEGER NOT NULL DEFAULT 0,
    contentsPath TEXT,
    childrenListed INTEGER NOT NULL DEFAULT 0,
    pendingFields INTEGER NOT NULL DEFAULT 0,
    createdLocally INTEGER NOT NULL DEFAULT 0,
    deletedLocally INTEGER NOT NULL DEFAULT 0,
    changeOrder INTEGER NOT NULL DEFAULT 0,
    remoteParent TEXT,
    remoteFilename TEXT,
    PRIMARY KEY (domain, identifier)
);
CREATE INDEX IF NOT EXISTS itemsByName ON items (domain, parent, filename, identifier);
CREATE TABLE IF NOT EXISTS aliases (
    domain TEXT NOT NULL,
    local TEXT NOT NULL,
    identifier TEXT NOT NULL,
    PRIMARY KEY (domain, local)
);
CREATE INDEX IF NOT EXISTS aliasesByIdentifier ON aliases (domain, identifier);
)sql";

// Columns later versions added, for databases made before them.
constexpr const char* kAddedItemColumns[][2] = {
    {"pendingFields", "INTEGER NOT NULL DEFAULT 0"}, {"createdLocally", "INTEGER NOT NULL DEFAULT 0"},
    {"deletedLocally", "INTEGER NOT NULL DEFAULT 0"}, {"changeOrder", "INTEGER NOT NULL DEFAULT 0"},
    {"remoteParent", "TEXT"},                         {"remoteFilename", "TEXT"},
};

// The bits of ItemFields the store keeps pending.
constexpr std::int64_t kContentsBit = static_cast<std::int64_t>(ItemField::contents);
// The SQL below spells these bits as numbers: 1 for contents, 2 for filename, 4 for parent, and 6
// for the last two together. A change of the ItemField values would have to be made there too, and
// in the databases already written.
constexpr std::int64_t kFilenameBit = static_cast<std::int64_t>(ItemField::filename);
constexpr std::int64_t kParentBit = static_cast<std::int64_t>(ItemField::parentItemIdentifier);
// The mask applied to field sets from callers, so that other ItemFields never reach pendingFields,
// where they would keep an item dirty with nothing here to clear them.
constexpr std::int64_t kLocalBits = kContentsBit | kFilenameBit | kParentBit;

// For refusals that a caller can tell apart by code, such as ENOENT or EEXIST, unlike fail(),
// which has EIO for everything.
foundation::Error posixError(int code, const std::string& what) {
    return foundation::Error(foundation::NSPOSIXErrorDomain, code,
                             foundation::localizedUserInfo(what + ": " + std::strerror(code)));
}

// An item without capabilities allows everything. That covers the rows createLocal() makes, which
// have none until the service reports the item.
bool allows(const ItemRecord& record, ItemCapability capability) {
    return !record.capabilities ||
           ItemCapabilities::fromRawValue(static_cast<std::uint64_t>(*record.capabilities)).contains(capability);
}

// Statement::itemRecord() reads these columns by position, so the order here and the indexes there
// must change together. New columns go at the end.
constexpr const char* kItemColumns =
    "identifier, parent, filename, contentType, capabilities, documentSize, creationDate, "
    "contentModificationDate, contentVersion, metadataVersion, decorations, userInfo, downloaded, "
    "downloadedVersion, dirty, contentsPath, childrenListed, pendingFields, createdLocally, deletedLocally, "
    "changeOrder";

// The item and everything below it, as the rows of `sub`.  Statements over
// it that also test `dirty` name the primary key's index, so that the rows
// are found by identifier and not among every clean item of the domain.
constexpr const char* kSubtree =
    "WITH RECURSIVE sub(id) AS (SELECT ?2 UNION SELECT items.identifier FROM items JOIN sub "
    "ON items.domain = ?1 AND items.parent = sub.id AND items.identifier <> sub.id) ";

}  // namespace

// Tells whether the name can stand as one component of a path. "a.txt" and "..." pass; "", ".",
// "..", "a/b" and a name with a NUL byte in it do not.
bool isPlaceableName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool ItemRecord::isFolder() const { return contentType == ContentType::folder().identifier(); }

// Takes over the reported side of an item only. The local state, such as `dirty`, `contentsPath`
// and `pendingFields`, keeps the record's defaults, and upsert() does not write it.
ItemRecord ItemRecord::from(const Item& item) {
    ItemRecord record;
    record.identifier = item.itemIdentifier().rawValue();
    record.parent = item.parentItemIdentifier().rawValue();
    record.filename = item.filename();
    // The column is NOT NULL, so an item without a type is stored as plain data, which also makes
    // it a file to isFolder().
    record.contentType = item.contentType().value_or(ContentType::data()).identifier();
    if (auto capabilities = item.capabilities()) record.capabilities = static_cast<std::int64_t>(capabilities->rawValue());
    record.documentSize = item.documentSize();
    if (auto date = item.creationDate()) record.creationDate = seconds(*date);
    if (auto date = item.contentModificationDate()) record.contentModificationDate = seconds(*date);
    // Both versions come together or not at all; without them the columns become NULL, which is
    // distinct from an empty version.
    if (auto version = item.itemVersion()) {
        record.contentVersion = version->contentVersion();
        record.metadataVersion = version->metadataVersion();
    }
    // With error_handler_t::replace, bytes that are not UTF-8 become replacement characters. The
    // default handler would throw, and one bad string would stop the whole item from being stored.
    record.decorations = nlohmann::json(item.decorations().value_or(std::vector<ItemDecoration>{}))
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    nlohmann::json userInfo = nlohmann::json::object();
    for (const auto& [key, value] : item.userInfo().value_or(ItemUserInfo{})) {
        // The variant's own alternative is assigned, so numbers stay numbers in the JSON and do
        // not turn into strings. `key` is captured through an initialiser because it is a
        // structured binding.
        std::visit([&, &key = key](const auto& v) { userInfo[key] = v; }, value);
    }
    record.userInfo = userInfo.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return record;
}

// Owns one prepared statement and turns SQLite's result codes into exceptions. Parameters count
// from 1 and columns from 0. Values are copied when bound, so temporaries may be passed, and
// text() and blob() return copies that outlive the next step().
class ServiceStore::Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
        if (rc != SQLITE_OK) fail(db, rc, "prepare");
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text) {
        check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    // Without this overload a string literal would go to bind(int, bool), since pointer to bool is
    // a standard conversion and beats the one to std::string, and 1 would be stored.
    Statement& bind(int index, const char* text) { return bind(index, std::string(text)); }
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
    Statement& bind(int index, double value) {
        check(sqlite3_bind_double(stmt_, index, value));
        return *this;
    }
    Statement& bind(int index, const Bytes& bytes) {
        // A null pointer would bind NULL whatever the length. An empty vector may have a null
        // data(), so "" stands in for it and an empty blob stays distinct from NULL.
        check(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : static_cast<const void*>(bytes.data()),
                                  bytes.size(), SQLITE_TRANSIENT));
        return *this;
    }
    // Forwards to the overload for the value inside, or binds NULL. A nested optional has to be
    // unwrapped once by the caller, as replaceChildren() does with its anchor.
    template <typename T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (!value) {
            check(sqlite3_bind_null(stmt_, index));
            return *this;
        }
        return bind(index, *value);
    }

    // True while there is a row.
    bool step() {
        // A code other than ROW or DONE throws, including a busy database once the busy timeout
        // has passed. fail() does not return, so no value is needed after it.
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, rc, "step");
    }
    void run() {
        while (step()) {
        }
    }

    bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::string text(int column) const {
        // The text is asked for before its size, because the call may convert the value and the
        // size must be that of the result. NULL gives an empty string; where the difference
        // counts, use optionalText().
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    double real(int column) const { return sqlite3_column_double(stmt_, column); }
    Bytes blob(int column) const {
        // SQLite returns a null pointer for a blob of length zero as well as for NULL, so only
        // optionalBlob(), which tests the column's type first, tells the two apart.
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
        return p ? Bytes(p, p + sqlite3_column_bytes(stmt_, column)) : Bytes();
    }
    std::optional<std::int64_t> optionalInteger(int column) const {
        return isNull(column) ? std::nullopt : std::optional(integer(column));
    }
    std::optional<double> optionalReal(int column) const {
        return isNull(column) ? std::nullopt : std::optional(real(column));
    }
    std::optional<Bytes> optionalBlob(int column) const {
        return isNull(column) ? std::nullopt : std::optional(blob(column));
    }
    std::optional<std::string> optionalText(int column) const {
        return isNull(column) ? std::nullopt : std::optional(text(column));
    }

    // Needs a statement that selects kItemColumns from column 0 on, and a step() that returned
    // true.
    ItemRecord itemRecord() const {
        ItemRecord r;
        r.identifier = text(0);
        r.parent = text(1);
        r.filename = text(2);
        r.contentType = text(3);
        r.capabilities = optionalInteger(4);
        r.documentSize = optionalInteger(5);
        r.creationDate = optionalReal(6);
        r.contentModificationDate = optionalReal(7);
        r.contentVersion = optionalBlob(8);
        r.metadataVersion = optionalBlob(9);
        r.decorations = text(10);
        r.userInfo = text(11);
        r.downloaded = integer(12) != 0;
        r.downloadedVersion = optionalBlob(13);
        r.dirty = integer(14) != 0;
        r.contentsPath = optionalText(15);
        r.childrenListed = integer(16) != 0;
        r.pendingFields = ItemFields::fromRawValue(static_cast<std::uint64_t>(integer(17)));
        r.createdLocally = integer(18) != 0;
        r.deletedLocally = integer(19) != 0;
        r.changeOrder = integer(20);
        return r;
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) fail(db_, rc, "bind");
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when left without commit().
class ServiceStore::Transaction {
public:
    // IMMEDIATE takes the write lock before the first read, so what a method checks still holds
    // when it writes, even with another connection on the file. SQLite does not nest BEGIN: a
    // helper called inside a transaction must not open its own. Declare this after the lock guard,
    // so that the rollback runs before mutex_ is released.
    explicit Transaction(ServiceStore& store) : store_(store) { store_.exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
        // Early returns and exceptions end up here. The result is ignored, because a destructor
        // must not throw.
        if (!committed_) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        store_.exec("COMMIT");
        // Set only once COMMIT has succeeded. If it throws, the destructor still rolls back and
        // the connection is not left inside a transaction.
        committed_ = true;
    }

private:
    ServiceStore& store_;
    bool committed_ = false;
};

ServiceStore::ServiceStore(const std::filesystem::path& file) {
    const int rc = sqlite3_open_v2(file.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = "Cannot open " + file.string() + ": " + sqlite3_errstr(rc);
        // SQLite may hand out a handle even when opening fails, and it has to be closed all the
        // same. Closing a null handle does nothing.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw foundation::Error(foundation::NSPOSIXErrorDomain, EIO, foundation::localizedUserInfo(text));
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 10000);
    // An expression index accepts deterministic functions only, hence SQLITE_DETERMINISTIC.
    // SQLITE_INNOCUOUS keeps the function usable from the schema when the connection does not
    // trust schemas. A connection without this function cannot write to `items`, as
    // itemsByNormalName calls it.
    const int named = sqlite3_create_function_v2(db_, "normalName", 1,
                                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                                 normalNameFunction, nullptr, nullptr, nullptr);
    try {
        if (named != SQLITE_OK) fail(db_, named, "normalName");
        exec("PRAGMA journal_mode=WAL");
        // In WAL mode, FULL syncs the log at each commit, so a change that was reported as stored
        // survives a loss of power.
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
        exec(kSchema);
        migrate();
    } catch (...) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

ServiceStore::~ServiceStore() { sqlite3_close_v2(db_); }

namespace {

// Called by SQLite as a statement starts. It notes the SQL with its placeholders, not the bound
// values, so a statement run a thousand times with different arguments is one entry in the set.
int noteStatement(unsigned, void* context, void* statement, void*) {
    auto& recorded = *static_cast<std::set<std::string>*>(context);
    if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement))) recorded.insert(sql);
    return 0;
}

}  // namespace

void ServiceStore::setChangeObserver(ChangeObserver observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// Expects mutex_ to be held, and the observer runs under it. Callers with a Transaction call this
// before commit(), so the observer should take the identifiers as a notice to look again later,
// not read the new state from within the call.
void ServiceStore::tell(const std::string& domain, const std::vector<std::string>& identifiers) {
    if (observer_ && !identifiers.empty()) observer_(domain, identifiers);
}

// Starts collecting the SQL that runs on this connection, until recordedQueryPlans() stops it.
// Together they show which index each statement uses.
void ServiceStore::recordStatements() {
    std::lock_guard lock(mutex_);
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, noteStatement, &recorded_);
}

std::map<std::string, std::vector<std::string>> ServiceStore::recordedQueryPlans() {
    std::lock_guard lock(mutex_);
    // Tracing stops first; otherwise the EXPLAIN statements prepared below would be recorded into
    // the very set the loop walks.
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    std::map<std::string, std::vector<std::string>> plans;
    for (const auto& sql : recorded_) {
        auto& lines = plans[sql];
        // The statement is explained and not executed, so its parameters can stay unbound. Column
        // 3 of the result holds the readable line of the plan.
        Statement st(db_, "EXPLAIN QUERY PLAN " + sql);
        while (st.step()) lines.push_back(st.text(3));
    }
    recorded_.clear();
    return plans;
}

// Brings a database of any earlier layout up to date, and changes nothing in a current one.
// Everything from the new columns to the version number is in one transaction, so an interrupted
// upgrade starts again from the old state.
void ServiceStore::migrate() {
    std::set<std::string> columns;
    {
        // The scope finalises the statement before the table is altered. Column 1 of table_info is
        // the column's name.
        Statement st(db_, "PRAGMA table_info(items)");
        while (st.step()) columns.insert(st.text(1));
    }
    Transaction transaction(*this);
    for (const auto& [name, type] : kAddedItemColumns) {
        if (!columns.count(name)) exec(("ALTER TABLE items ADD COLUMN " + std::string(name) + " " + type).c_str());
    }
    std::int64_t version = 0;
    {
        Statement st(db_, "PRAGMA user_version");
        if (st.step()) version = st.integer(0);
    }
    // user_version guards the step that must run once. A new database also starts at 0, but has no
    // rows to update. The step needs the columns added above, and the 1 it writes is the contents
    // bit.
    if (version < 1) {
        // Dirty items of earlier versions had new contents only.
        exec("UPDATE items SET pendingFields = 1 WHERE dirty = 1 AND pendingFields = 0 AND createdLocally = 0 "
             "AND deletedLocally = 0");
        exec("PRAGMA user_version = 1");
    }
    // These indexes are made here and not in kSchema because in an older table changeOrder exists
    // only after the loop above.
    exec("CREATE INDEX IF NOT EXISTS itemsByChange ON items (domain, dirty, changeOrder, identifier)");
    // The folders listed, so that forgetting every listing visits those only.
    exec("CREATE INDEX IF NOT EXISTS itemsListed ON items (domain) WHERE childrenListed = 1");
    // Replaced by itemsByName, which also orders a folder's same-named children.
    exec("DROP INDEX IF EXISTS itemsByParent");
    // Serves the search for a taken name in createLocal() and moveLocal(). Their queries must
    // spell the expression exactly as normalName(filename) for SQLite to use it.
    exec("CREATE INDEX IF NOT EXISTS itemsByNormalName ON items (domain, parent, normalName(filename))");
    transaction.commit();
}

void ServiceStore::exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : "";
        sqlite3_free(message);
        // The connection is left out because `text` already holds its message; passing it would
        // print the message twice.
        fail(nullptr, rc, std::string("exec: ") + text);
    }
}

namespace {

// Reads by position the columns that kDomainColumns lists, so both must keep the same order.
// `auto` lets it take ServiceStore's private Statement without naming it.
DomainRecord domainRecord(const auto& st) {
    DomainRecord r;
    r.identifier = st.text(0);
    r.displayName = st.text(1);
    r.extensionPath = st.text(2);
    r.disconnected = st.integer(3) != 0;
    r.disconnectReason = st.text(4);
    r.temporary = st.integer(5) != 0;
    r.anchor = st.optionalBlob(6);
    return r;
}

constexpr const char* kDomainColumns =
    "identifier, displayName, extensionPath, disconnected, disconnectReason, temporary, anchor";

}  // namespace

std::vector<DomainRecord> ServiceStore::domains() {
    std::lock_guard lock(mutex_);
    // `position` grows with each insertion, so the domains come in the order they were added.
    Statement st(db_, std::string("SELECT ") + kDomainColumns + " FROM domains ORDER BY position");
    std::vector<DomainRecord> records;
    while (st.step()) records.push_back(domainRecord(st));
    return records;
}

std::optional<DomainRecord> ServiceStore::domain(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    Statement st(db_, std::string("SELECT ") + kDomainColumns + " FROM domains WHERE identifier = ?1");
    st.bind(1, identifier);
    if (!st.step()) return std::nullopt;
    return domainRecord(st);
}

// Adds the domain and its root item together, so that a stored domain has a container for its top
// level. For an identifier already present it returns false and leaves the stored record as it is,
// even where the other fields differ.
bool ServiceStore::addDomain(const DomainRecord& record) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    Statement st(db_,
                 "INSERT OR IGNORE INTO domains (identifier, displayName, extensionPath, disconnected, "
                 "disconnectReason, temporary, anchor) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    st.bind(1, record.identifier).bind(2, record.displayName).bind(3, record.extensionPath);
    st.bind(4, record.disconnected).bind(5, record.disconnectReason).bind(6, record.temporary).bind(7, record.anchor);
    st.run();
    // The count is that of the latest INSERT, UPDATE or DELETE, so it has to be read before the
    // next one runs. Zero means that the identifier was taken and OR IGNORE skipped the row.
    if (sqlite3_changes(db_) == 0) return false;
    // The root container: the parent of the top level, itself its own parent.
    const std::string root(kRootContainerRawValue);
    // Since ?2 is both identifier and parent, a search for the root's children would find the root
    // itself. The queries for children therefore add "identifier <> ?2".
    Statement(db_, "INSERT OR IGNORE INTO items (domain, identifier, parent, filename, contentType, decorations, "
                   "userInfo) VALUES (?1, ?2, ?2, '', ?3, '[]', '{}')")
        .bind(1, record.identifier)
        .bind(2, root)
        .bind(3, ContentType::folder().identifier())
        .run();
    transaction.commit();
    return true;
}

// The tables declare no foreign keys, so nothing is removed by cascade and each table is cleared
// here. A new table with a `domain` column needs its own DELETE. Contents files are not touched,
// nor are their paths returned.
void ServiceStore::removeDomain(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    Statement(db_, "DELETE FROM items WHERE domain = ?1").bind(1, identifier).run();
    Statement(db_, "DELETE FROM aliases WHERE domain = ?1").bind(1, identifier).run();
    Statement(db_, "DELETE FROM domains WHERE identifier = ?1").bind(1, identifier).run();
    transaction.commit();
}

void ServiceStore::setConnection(const std::string& identifier, bool disconnected, const std::string& reason,
                                 bool temporary) {
    std::lock_guard lock(mutex_);
    Statement st(db_, "UPDATE domains SET disconnected = ?2, disconnectReason = ?3, temporary = ?4 WHERE identifier = ?1");
    st.bind(1, identifier).bind(2, disconnected).bind(3, reason).bind(4, temporary).run();
}

namespace {

// Stores what the service reports without losing local changes. A field whose bit is set in
// pendingFields keeps its local value: with 2 set and a local name "b.txt", a report of "a.txt"
// leaves `filename` alone and goes to `remoteFilename`. The contents bit protects size and
// modification date in the same way. Columns not named here, such as `dirty`, `contentsPath`,
// `downloadedVersion` and `deletedLocally`, keep their values on conflict. The bits must be up to
// date before the call, as the CASE expressions read them from the row.
void upsert(sqlite3* db, const std::string& domain, const ItemRecord& r, auto& makeStatement) {
    auto st = makeStatement(
        "INSERT INTO items (domain, identifier, parent, filename, contentType, capabilities, documentSize, "
        "creationDate, contentModificationDate, contentVersion, metadataVersion, decorations, userInfo, "
        "remoteParent, remoteFilename) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?3, ?4) "
        "ON CONFLICT (domain, identifier) DO UPDATE SET "
        "parent = CASE WHEN items.pendingFields & 4 THEN items.parent ELSE excluded.parent END, "
        "filename = CASE WHEN items.pendingFields & 2 THEN items.filename ELSE excluded.filename END, "
        "contentType = excluded.contentType, capabilities = excluded.capabilities, "
        "documentSize = CASE WHEN items.pendingFields & 1 THEN items.documentSize ELSE excluded.documentSize END, "
        "creationDate = excluded.creationDate, "
        "contentModificationDate = CASE WHEN items.pendingFields & 1 THEN items.contentModificationDate "
        "ELSE excluded.contentModificationDate END, contentVersion = excluded.contentVersion, "
        "metadataVersion = excluded.metadataVersion, decorations = excluded.decorations, "
        "userInfo = excluded.userInfo, remoteParent = excluded.parent, remoteFilename = excluded.filename");
    (void)db;
    // Parameters ?3 and ?4 are used twice, as the new row's own parent and name and as its remote
    // ones, so a new row starts with both sides equal.
    st->bind(1, domain).bind(2, r.identifier).bind(3, r.parent).bind(4, r.filename).bind(5, r.contentType);
    st->bind(6, r.capabilities).bind(7, r.documentSize).bind(8, r.creationDate).bind(9, r.contentModificationDate);
    st->bind(10, r.contentVersion).bind(11, r.metadataVersion).bind(12, r.decorations).bind(13, r.userInfo);
    st->run();
}

}  // namespace

// Stores a batch of remote changes with the anchor that follows it. One transaction holds both, so
// the anchor cannot run ahead of the items. Returns the contents paths of the rows removed; the
// files themselves are left to the caller.
std::vector<std::string> ServiceStore::applyChanges(const std::string& domain, const std::vector<ItemRecord>& updates,
                                                    const std::vector<std::string>& deletions,
                                                    const std::optional<Bytes>& anchor) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    auto make = [&](const char* sql) { return std::make_unique<Statement>(db_, sql); };
    // Updates go before deletions. An item reported as moved out of a folder that the same batch
    // deletes has its new parent by the time the folder's subtree is walked, and so is not removed
    // with it.
    for (const auto& update : updates) upsert(db_, domain, update, make);
    std::vector<std::string> removedContents;
    for (const auto& deleted : deletions) {
        {
            // The paths are read while the rows still exist, under the same conditions as the
            // DELETE that follows, so the list matches what goes. INDEXED BY makes the prepare
            // fail if that index does not exist.
            Statement files(db_, std::string(kSubtree) +
                                     "SELECT contentsPath FROM items INDEXED BY sqlite_autoindex_items_1 WHERE domain = ?1 "
                                     "AND identifier IN sub AND dirty = 0 AND contentsPath IS NOT NULL");
            files.bind(1, domain).bind(2, deleted);
            while (files.step()) removedContents.push_back(files.text(0));
        }
        // Only clean rows go. An item with a change not yet handed over stays, though the service
        // has deleted it or a folder above it.
        Statement st(db_, std::string(kSubtree) + "DELETE FROM items INDEXED BY sqlite_autoindex_items_1 WHERE domain = ?1 AND identifier IN sub AND dirty = 0");
        st.bind(1, domain).bind(2, deleted).run();
    }
    // Without an anchor the stored one stays. To clear it, use setAnchor(), which writes NULL for
    // an empty optional.
    if (anchor) Statement(db_, "UPDATE domains SET anchor = ?2 WHERE identifier = ?1").bind(1, domain).bind(2, anchor).run();
    std::vector<std::string> told(deletions);
    for (const auto& update : updates) {
        told.push_back(update.identifier);
        told.push_back(update.parent);  // its listing changes too
    }
    tell(domain, told);
    transaction.commit();
    return removedContents;
}

// Only this column of the root changes. An empty optional writes NULL, which allows() takes as
// permission for everything.
void ServiceStore::setRootCapabilities(const std::string& domain, const std::optional<std::int64_t>& capabilities) {
    std::lock_guard lock(mutex_);
    Statement st(db_, "UPDATE items SET capabilities = ?3 WHERE domain = ?1 AND identifier = ?2");
    st.bind(1, domain).bind(2, std::string(kRootContainerRawValue)).bind(3, capabilities).run();
    tell(domain, {std::string(kRootContainerRawValue)});
}

// Makes the stored children of `parent` match a full listing: upserts those listed, removes clean
// ones that are missing, and marks the folder as listed. Children in `keep` are neither
// overwritten nor taken as missing. `children` must be the complete listing, since a child left
// out counts as gone. Returns the contents paths of the removed rows.
std::vector<std::string> ServiceStore::replaceChildren(const std::string& domain, const std::string& parent,
                                                       const std::vector<ItemRecord>& children,
                                                       const std::optional<std::optional<Bytes>>& anchor,
                                                       const std::set<std::string>& keep) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    auto make = [&](const char* sql) { return std::make_unique<Statement>(db_, sql); };
    std::set<std::string> kept(keep);
    for (const auto& child : children) {
        if (keep.count(child.identifier)) continue;
        upsert(db_, domain, child, make);
        // A listed item that names another parent is stored but gives no claim to a place in this
        // folder.
        if (child.parent == parent) kept.insert(child.identifier);
    }
    std::vector<std::string> gone;
    {
        // Runs after the upserts, so it sees children that have just moved in or out. Dirty rows
        // are passed over: an item created here that the service does not know yet would otherwise
        // count as gone. The identifiers are collected first, so that no row is deleted under an
        // open cursor.
        Statement st(db_, "SELECT identifier FROM items WHERE domain = ?1 AND parent = ?2 AND identifier <> ?2 AND dirty = 0");
        st.bind(1, domain).bind(2, parent);
        while (st.step()) {
            if (!kept.count(st.text(0))) gone.push_back(st.text(0));
        }
    }
    std::vector<std::string> removedContents;
    for (const auto& identifier : gone) {
        {
            Statement files(db_, std::string(kSubtree) +
                                     "SELECT contentsPath FROM items INDEXED BY sqlite_autoindex_items_1 WHERE domain = ?1 "
                                     "AND identifier IN sub AND dirty = 0 AND contentsPath IS NOT NULL");
            files.bind(1, domain).bind(2, identifier);
            while (files.step()) removedContents.push_back(files.text(0));
        }
        Statement(db_, std::string(kSubtree) + "DELETE FROM items INDEXED BY sqlite_autoindex_items_1 WHERE domain = ?1 AND identifier IN sub AND dirty = 0")
            .bind(1, domain)
            .bind(2, identifier)
            .run();
    }
    Statement(db_, "UPDATE items SET childrenListed = 1 WHERE domain = ?1 AND identifier = ?2")
        .bind(1, domain)
        .bind(2, parent)
        .run();
    // The outer optional says whether to touch the anchor, the inner one what to write: no outer
    // value leaves it alone, an outer value with nothing inside stores NULL.
    if (anchor) Statement(db_, "UPDATE domains SET anchor = ?2 WHERE identifier = ?1").bind(1, domain).bind(2, *anchor).run();
    std::vector<std::string> told(gone);
    told.push_back(parent);
    for (const auto& child : children) told.push_back(child.identifier);
    tell(domain, told);
    transaction.commit();
    return removedContents;
}

// The items stay; only the mark goes. The test for childrenListed = 1 looks redundant but is what
// lets SQLite use the partial index itemsListed in place of a scan of the domain.
void ServiceStore::forgetListings(const std::string& domain) {
    std::lock_guard lock(mutex_);
    Statement(db_, "UPDATE items SET childrenListed = 0 WHERE domain = ?1 AND childrenListed = 1").bind(1, domain).run();
}

void ServiceStore::setAnchor(const std::string& domain, const std::optional<Bytes>& anchor) {
    std::lock_guard lock(mutex_);
    Statement(db_, "UPDATE domains SET anchor = ?2 WHERE identifier = ?1").bind(1, domain).bind(2, anchor).run();
}

std::optional<ItemRecord> ServiceStore::item(const std::string& domain, const std::string& identifier) {
    std::lock_guard lock(mutex_);
    return itemLocked(domain, identifier);
}

// Like item(), but also accepts the local identifier of an item that finishCreate() has since
// renamed.
std::optional<ItemRecord> ServiceStore::resolvedItem(const std::string& domain, const std::string& identifier) {
    std::lock_guard lock(mutex_);
    return itemLocked(domain, resolveLocked(domain, identifier));
}

// Needs mutex_. It looks up the exact identifier and returns tombstones too, so callers that want
// a live item pass the result to requireLive().
std::optional<ItemRecord> ServiceStore::itemLocked(const std::string& domain, const std::string& identifier) {
    Statement st(db_, std::string("SELECT ") + kItemColumns + " FROM items WHERE domain = ?1 AND identifier = ?2");
    st.bind(1, domain).bind(2, identifier);
    if (!st.step()) return std::nullopt;
    return st.itemRecord();
}

// Compares the name byte for byte, unlike the check for taken names in createLocal(). The service
// may report several children of one name; the smallest identifier is chosen, so that repeated
// lookups agree.
std::optional<ItemRecord> ServiceStore::childNamed(const std::string& domain, const std::string& parent,
                                                   const std::string& filename) {
    std::lock_guard lock(mutex_);
    Statement st(db_, std::string("SELECT ") + kItemColumns +
                          " FROM items WHERE domain = ?1 AND parent = ?2 AND filename = ?3 AND deletedLocally = 0 "
                          "AND identifier <> ?2 ORDER BY identifier LIMIT 1");
    // A parent's local identifier finds its children also once the
    // extension's identifier has replaced it.
    st.bind(1, domain).bind(2, resolveLocked(domain, parent)).bind(3, filename);
    if (!st.step()) return std::nullopt;
    return st.itemRecord();
}

// Lists live children only. It does not tell whether the service's listing has been stored; an
// empty result may also mean a folder with childrenListed still 0.
std::vector<ItemRecord> ServiceStore::children(const std::string& domain, const std::string& parent) {
    std::lock_guard lock(mutex_);
    Statement st(db_, std::string("SELECT ") + kItemColumns +
                          " FROM items WHERE domain = ?1 AND parent = ?2 AND identifier <> ?2 AND deletedLocally = 0 "
                          "ORDER BY filename, identifier");
    st.bind(1, domain).bind(2, resolveLocked(domain, parent));
    std::vector<ItemRecord> records;
    while (st.step()) records.push_back(st.itemRecord());
    return records;
}

// One page of live items in identifier order. Passing the last identifier of a page as `after`
// gives the next one, and items added or removed in between do not shift it as an offset would.
std::vector<ItemRecord> ServiceStore::items(const std::string& domain, const std::string& after, std::size_t limit) {
    std::lock_guard lock(mutex_);
    Statement st(db_, std::string("SELECT ") + kItemColumns +
                          " FROM items WHERE domain = ?1 AND identifier > ?2 AND deletedLocally = 0 ORDER BY identifier LIMIT ?3");
    st.bind(1, domain).bind(2, after).bind(3, static_cast<std::int64_t>(limit));
    std::vector<ItemRecord> records;
    while (st.step()) records.push_back(st.itemRecord());
    return records;
}

// Returns the item and what lies below it, tombstones included, in identifier order and not
// parents first. In kSubtree, UNION drops identifiers already found, so the walk ends even if
// parents form a loop.
std::vector<ItemRecord> ServiceStore::subtree(const std::string& domain, const std::string& identifier) {
    std::lock_guard lock(mutex_);
    Statement st(db_, std::string(kSubtree) + "SELECT " + kItemColumns +
                          " FROM items WHERE domain = ?1 AND identifier IN sub ORDER BY identifier");
    st.bind(1, domain).bind(2, identifier);
    std::vector<ItemRecord> records;
    while (st.step()) records.push_back(st.itemRecord());
    return records;
}

// Items that have contents or a creation to hand over. One that was only renamed or moved is dirty
// but left out, and so is a tombstone; pendingChanges() returns those as well.
std::vector<ItemRecord> ServiceStore::dirtyItems(const std::string& domain) {
    std::lock_guard lock(mutex_);
    Statement st(db_, std::string("SELECT ") + kItemColumns +
                          " FROM items INDEXED BY itemsByChange WHERE domain = ?1 AND dirty = 1 AND deletedLocally = 0 "
                          "AND (createdLocally = 1 OR pendingFields & 1) ORDER BY identifier");
    st.bind(1, domain);
    std::vector<ItemRecord> records;
    while (st.step()) records.push_back(st.itemRecord());
    return records;
}

// Replaces the three download columns together, so an empty optional clears its column. It leaves
// pendingFields and `dirty` alone: contents fetched from the service are no local change, whereas
// keepContents() is for those that are. The identifier is not resolved through the aliases.
void ServiceStore::setContents(const std::string& domain, const std::string& identifier, bool downloaded,
                               const std::optional<Bytes>& downloadedVersion,
                               const std::optional<std::string>& contentsPath) {
    std::lock_guard lock(mutex_);
    Statement st(db_, "UPDATE items SET downloaded = ?3, downloadedVersion = ?4, contentsPath = ?5 "
                      "WHERE domain = ?1 AND identifier = ?2");
    st.bind(1, domain).bind(2, identifier).bind(3, downloaded).bind(4, downloadedVersion).bind(5, contentsPath).run();
    tell(domain, {identifier});
}

// --- local changes ---

namespace {

// What keeps an item dirty, in SQL.
constexpr const char* kRecomputeDirty =
    "UPDATE items SET dirty = (pendingFields <> 0 OR createdLocally = 1 OR deletedLocally = 1) "
    "WHERE domain = ?1 AND identifier = ?2";

}  // namespace

// Needs mutex_. An identifier without an alias comes back unchanged, whether or not such an item
// exists, so callers can pass both kinds. It follows one step only, as finishCreate() points an
// alias straight at the final identifier.
std::string ServiceStore::resolveLocked(const std::string& domain, const std::string& identifier) {
    Statement st(db_, "SELECT identifier FROM aliases WHERE domain = ?1 AND local = ?2");
    st.bind(1, domain).bind(2, identifier);
    return st.step() ? st.text(0) : identifier;
}

std::string ServiceStore::resolve(const std::string& domain, const std::string& identifier) {
    std::lock_guard lock(mutex_);
    return resolveLocked(domain, identifier);
}

// Needs mutex_ and, for the number to stay unused until it is written, the caller's transaction.
// If clean items reach 7 and dirty ones 9, the result is 10; in a domain without changes it is 1.
// The coalesce is needed because max() with several arguments is NULL as soon as one of them is.
// Clean items count because they keep the number of their last change.
std::int64_t ServiceStore::nextChangeOrder(const std::string& domain) {
    // The largest of the clean and of the dirty items, each read at one end
    // of the change index.
    Statement st(db_, "SELECT max(coalesce((SELECT max(changeOrder) FROM items WHERE domain = ?1 AND dirty = 0), 0), "
                      "coalesce((SELECT max(changeOrder) FROM items WHERE domain = ?1 AND dirty = 1), 0)) + 1");
    st.bind(1, domain);
    st.step();
    return st.integer(0);
}

namespace {

// The live item (not a tombstone), or ENOENT.
ItemRecord requireLive(const std::optional<ItemRecord>& record, const std::string& identifier) {
    // A tombstone counts as missing, so an item deleted locally cannot be changed again while its
    // deletion waits. The message names the identifier as the caller gave it.
    if (!record || record->deletedLocally) throw posixError(ENOENT, "No item " + identifier);
    return *record;
}

void requirePlaceable(const std::string& filename) {
    if (!isPlaceableName(filename)) throw posixError(EINVAL, "Cannot name an item \"" + filename + "\"");
}

}  // namespace

// Adds an item the service does not know yet, under an identifier chosen by the caller, and
// returns the record as stored. It throws ENOENT, ENOTDIR, EINVAL, EACCES or EEXIST before
// anything is written. An identifier already in use in the domain breaks the primary key and comes
// out as EIO.
ItemRecord ServiceStore::createLocal(const std::string& domain, const std::string& parent,
                                     const std::string& filename, bool folder, const std::string& identifier,
                                     const std::optional<std::string>& contentsPath, double now) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    const auto container = requireLive(itemLocked(domain, resolveLocked(domain, parent)), parent);
    if (!container.isFolder()) throw posixError(ENOTDIR, container.filename);
    requirePlaceable(filename);
    if (!allows(container, ItemCapability::allowsAddingSubItems)) {
        throw posixError(EACCES, "Cannot add items to " + container.filename);
    }
    {
        // Taken also by a sibling whose name differs only by normalisation:
        // the service would take both for one.
        Statement taken(db_, "SELECT 1 FROM items WHERE domain = ?1 AND parent = ?2 AND normalName(filename) = ?3 "
                             "AND deletedLocally = 0 AND identifier <> ?2");
        // The container's own identifier is bound and not `parent`, which may be a local one that
        // has since been replaced. Tombstones do not count, so a name is free again as soon as its
        // item is deleted here.
        taken.bind(1, domain).bind(2, container.identifier).bind(3, normalName(filename));
        if (taken.step()) throw posixError(EEXIST, filename);
    }
    ItemRecord record;
    record.identifier = identifier;
    record.parent = container.identifier;
    record.filename = filename;
    record.contentType = (folder ? ContentType::folder() : ContentType::data()).identifier();
    if (!folder) record.documentSize = 0;
    record.creationDate = now;
    record.contentModificationDate = now;
    record.dirty = true;
    record.contentsPath = folder ? std::nullopt : contentsPath;
    // A new folder counts as listed from the start, because the service has no children for it
    // that could be fetched.
    record.childrenListed = folder;
    record.createdLocally = true;
    // A new file has contents to send, even if they are empty. Name and parent need no bits, since
    // createdLocally already has the whole item handed over.
    if (!folder) record.pendingFields = ItemField::contents;
    record.changeOrder = nextChangeOrder(domain);
    // Writes by hand what `record` holds, so the two must be kept alike. remoteParent and
    // remoteFilename stay NULL until the service reports the item.
    Statement st(db_,
                 "INSERT INTO items (domain, identifier, parent, filename, contentType, documentSize, creationDate, "
                 "contentModificationDate, decorations, userInfo, dirty, contentsPath, childrenListed, pendingFields, "
                 "createdLocally, changeOrder) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, '[]', '{}', 1, ?8, ?9, ?10, 1, ?11)");
    st.bind(1, domain).bind(2, record.identifier).bind(3, record.parent).bind(4, record.filename);
    st.bind(5, record.contentType).bind(6, record.documentSize).bind(7, now).bind(8, record.contentsPath);
    st.bind(9, record.childrenListed).bind(10, static_cast<std::int64_t>(record.pendingFields.rawValue()));
    st.bind(11, record.changeOrder).run();
    transaction.commit();
    return record;
}

// Moves, renames or does both, optionally over an existing item. Nothing changes unless every
// check passes, since a throw rolls back even the deletion of the replaced item. A rename in place
// needs no permission of the folder, and a move under the same name needs none for renaming.
void ServiceStore::moveLocal(const std::string& domain, const std::string& identifier, const std::string& newParent,
                             const std::string& newFilename, const std::optional<std::string>& replacing) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    const std::string root(kRootContainerRawValue);
    const auto item = requireLive(itemLocked(domain, resolveLocked(domain, identifier)), identifier);
    std::optional<ItemRecord> replaced;
    if (replacing) replaced = requireLive(itemLocked(domain, resolveLocked(domain, *replacing)), *replacing);
    if (item.identifier == root) throw posixError(EACCES, "Cannot move the root");
    const auto target = requireLive(itemLocked(domain, resolveLocked(domain, newParent)), newParent);
    if (!target.isFolder()) throw posixError(ENOTDIR, target.filename);
    requirePlaceable(newFilename);
    const bool moved = target.identifier != item.parent;
    const bool renamed = newFilename != item.filename;
    // Comes after the checks that the items exist, so a request that changes nothing still fails
    // for a missing item. It also ends the case of an item replacing itself where it stands.
    if (!moved && !renamed) return;
    if (moved) {
        if (!allows(item, ItemCapability::allowsReparenting)) throw posixError(EACCES, "Cannot move " + item.filename);
        if (!allows(target, ItemCapability::allowsAddingSubItems)) {
            throw posixError(EACCES, "Cannot add items to " + target.filename);
        }
        // The subtree includes the item itself, so this refuses a move into itself as well as into
        // a descendant. Either would cut the branch off from the root.
        Statement below(db_, std::string(kSubtree) + "SELECT 1 FROM sub WHERE id = ?3");
        below.bind(1, domain).bind(2, item.identifier).bind(3, target.identifier);
        if (below.step()) throw posixError(EINVAL, "Cannot move " + item.filename + " below itself");
    }
    if (renamed && !allows(item, ItemCapability::allowsRenaming)) {
        throw posixError(EACCES, "Cannot rename " + item.filename);
    }
    {
        // The moved item is excluded, so a rename that changes only the normalisation of its name
        // does not collide with itself. The item to be replaced is excluded too.
        Statement taken(db_, "SELECT 1 FROM items WHERE domain = ?1 AND parent = ?2 AND normalName(filename) = ?3 "
                             "AND deletedLocally = 0 AND identifier <> ?2 AND identifier <> ?4 AND identifier <> ?5");
        taken.bind(1, domain).bind(2, target.identifier).bind(3, normalName(newFilename)).bind(4, item.identifier);
        // With nothing to replace, the item's own identifier is bound again. NULL would not do:
        // "identifier <> NULL" is never true, and no taken name would be found.
        taken.bind(5, replaced ? replaced->identifier : item.identifier);
        if (taken.step()) throw posixError(EEXIST, newFilename);
    }
    if (replaced) {
        // The item to replace must sit at exactly the target place, byte for byte. Otherwise the
        // move would delete an item somewhere else.
        if (replaced->parent != target.identifier || replaced->filename != newFilename) {
            throw posixError(EINVAL, replaced->filename + " is not at " + newFilename);
        }
        // The deletion takes its order number before the move does. If the largest so far is 7,
        // the deletion gets 8 and the move 9, so pendingChanges() yields the deletion first and
        // the name is free when the move is handed over.
        deleteLocalLocked(domain, *replaced);
    }
    // A move with a rename gives 4 | 2 = 6. The UPDATE adds this to what is pending: an item with
    // new contents, at 1, goes to 7.
    const std::int64_t bits = (moved ? kParentBit : 0) | (renamed ? kFilenameBit : 0);
    Statement st(db_, "UPDATE items SET parent = ?3, filename = ?4, pendingFields = pendingFields | ?5, dirty = 1, "
                      "changeOrder = ?6 WHERE domain = ?1 AND identifier = ?2");
    st.bind(1, domain).bind(2, item.identifier).bind(3, target.identifier).bind(4, newFilename).bind(5, bits);
    st.bind(6, nextChangeOrder(domain)).run();
    transaction.commit();
}

void ServiceStore::deleteLocal(const std::string& domain, const std::string& identifier) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    deleteLocalLocked(domain, requireLive(itemLocked(domain, resolveLocked(domain, identifier)), identifier));
    transaction.commit();
}

// Needs mutex_ and the caller's transaction. The row stays as a tombstone until finishDelete()
// removes it or undoDelete() revives it. Items below keep their own rows and flags unchanged.
void ServiceStore::deleteLocalLocked(const std::string& domain, const ItemRecord& item) {
    if (item.identifier == std::string(kRootContainerRawValue) || !allows(item, ItemCapability::allowsDeleting)) {
        throw posixError(EACCES, "Cannot delete " + item.filename);
    }
    Statement st(db_, "UPDATE items SET deletedLocally = 1, dirty = 1, changeOrder = ?3 WHERE domain = ?1 AND identifier = ?2");
    st.bind(1, domain).bind(2, item.identifier).bind(3, nextChangeOrder(domain)).run();
}

// Records new local contents for a file and returns the path the row held before, so that the
// caller can deal with the old file. The item goes to the end of the change order even when
// contents were already pending.
std::optional<std::string> ServiceStore::keepContents(const std::string& domain, const std::string& identifier,
                                                      const std::string& contentsPath, std::int64_t size,
                                                      double modified) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    const auto item = requireLive(itemLocked(domain, resolveLocked(domain, identifier)), identifier);
    if (item.isFolder()) throw posixError(EISDIR, item.filename);
    Statement st(db_, "UPDATE items SET contentsPath = ?3, documentSize = ?4, contentModificationDate = ?5, "
                      "pendingFields = pendingFields | 1, dirty = 1, changeOrder = ?6 "
                      "WHERE domain = ?1 AND identifier = ?2");
    st.bind(1, domain).bind(2, item.identifier).bind(3, contentsPath).bind(4, size).bind(5, modified);
    st.bind(6, nextChangeOrder(domain)).run();
    transaction.commit();
    return item.contentsPath;
}

// Returns true if the date was stored, and false for a folder or a date that is already the same.
// An item without a date compares unequal to any, so it gets one.
bool ServiceStore::setModificationDate(const std::string& domain, const std::string& identifier, double modified) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    const auto item = requireLive(itemLocked(domain, resolveLocked(domain, identifier)), identifier);
    if (item.isFolder() || item.contentModificationDate == modified) return false;
    if (!item.hasLocalContents()) {
        // The service takes a date with contents only: its own go again.
        if (!allows(item, ItemCapability::allowsWriting)) throw posixError(EACCES, "Cannot change " + item.filename);
        // The contents go up with the date, so they must be here and current. With
        // downloadedVersion v1 and contentVersion v2, sending would put v1 back over v2. EAGAIN
        // tells the caller that the call can succeed once the present contents are stored.
        if (!item.contentsPath || !item.downloaded || item.downloadedVersion != item.contentVersion) {
            throw posixError(EAGAIN, "The contents of " + item.filename + " are not kept");
        }
    }
    // The date has no bit of its own: the contents bit marks it, and upsert() then protects it
    // from the service's older date.
    Statement st(db_, "UPDATE items SET contentModificationDate = ?3, pendingFields = pendingFields | 1, dirty = 1, "
                      "changeOrder = ?4 WHERE domain = ?1 AND identifier = ?2");
    st.bind(1, domain).bind(2, item.identifier).bind(3, modified).bind(4, nextChangeOrder(domain)).run();
    transaction.commit();
    return true;
}

std::vector<ItemRecord> ServiceStore::pendingChanges(const std::string& domain, std::int64_t afterOrder,
                                                     const std::string& afterIdentifier, std::size_t limit) {
    std::lock_guard lock(mutex_);
    // Pages by the pair, so a page may end between items with equal numbers: after (7, "b") come
    // (7, "c") and then (8, "a"). Equal numbers do occur, as items from before the column was
    // added share 0. Tombstones are included, since deletions have to be handed over too.
    Statement st(db_, std::string("SELECT ") + kItemColumns +
                          " FROM items WHERE domain = ?1 AND dirty = 1 AND (changeOrder, identifier) > (?2, ?3) "
                          "ORDER BY changeOrder, identifier LIMIT ?4");
    st.bind(1, domain).bind(2, afterOrder).bind(3, afterIdentifier).bind(4, static_cast<std::int64_t>(limit));
    std::vector<ItemRecord> records;
    while (st.step()) records.push_back(st.itemRecord());
    return records;
}

namespace {

// The fields of `sent` that changed again in `current` since it was sent.
std::int64_t changedSince(const ItemRecord& sent, const ItemRecord& current, std::int64_t sentBits) {
    // Compares values, not flags, because a field that was pending when sent still has its bit set
    // and the bit cannot show a second change. Fields outside `sentBits` are not looked at. A name
    // changed and then changed back counts as unchanged.
    std::int64_t bits = 0;
    if ((sentBits & kFilenameBit) && current.filename != sent.filename) bits |= kFilenameBit;
    if ((sentBits & kParentBit) && current.parent != sent.parent) bits |= kParentBit;
    // A new file or a new modification date means newer contents, as keepContents() and
    // setModificationDate() leave at least one of them different when they change something.
    if ((sentBits & kContentsBit) && (current.contentsPath != sent.contentsPath ||
                                      current.contentModificationDate != sent.contentModificationDate)) {
        bits |= kContentsBit;
    }
    return bits;
}

}  // namespace

// Settles a creation the service has accepted: moves the row to the service's identifier, stores
// the reported state, and keeps pending what is not yet handed over. If the file was sent as
// "a.txt" and renamed to "b.txt" meanwhile, 2 stays pending, "b.txt" remains the name and "a.txt"
// becomes the remote one. An item deleted meanwhile keeps its tombstone and stays dirty. Returns
// the final identifier, or nothing if the item is gone or already settled.
std::optional<std::string> ServiceStore::finishCreate(const std::string& domain, const ItemRecord& sent,
                                                      const ItemRecord& created, ItemFields pending) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    const auto current = itemLocked(domain, sent.identifier);
    if (!current || !current->createdLocally) return std::nullopt;
    const std::string& local = sent.identifier;
    const std::string& identifier = created.identifier;
    // What was sent was created; what changed since, or is handed back
    // pending, is still to be handed over.
    const std::int64_t sentBits = kFilenameBit | kParentBit | (sent.isFolder() ? 0 : kContentsBit);
    // The last term keeps pending bits that were not part of what was sent. For a file that leaves
    // none, as name, parent and contents all went; for a folder it is the contents bit.
    const std::int64_t bits = changedSince(sent, *current, sentBits) |
                              (static_cast<std::int64_t>(pending.rawValue()) & kLocalBits) |
                              (static_cast<std::int64_t>(current->pendingFields.rawValue()) & ~sentBits & kLocalBits);
    if (identifier != local) {
        // The working set may have told of the new item already.
        Statement(db_, "DELETE FROM items WHERE domain = ?1 AND identifier = ?2").bind(1, domain).bind(2, identifier).run();
        // Needs the DELETE before it: with a second row under the new identifier, the primary key
        // would refuse the change.
        Statement(db_, "UPDATE items SET identifier = ?3 WHERE domain = ?1 AND identifier = ?2")
            .bind(1, domain).bind(2, local).bind(3, identifier).run();
        // Items put into a new folder before the service answered still name its local identifier
        // as parent, and children() would no longer find them.
        Statement(db_, "UPDATE items SET parent = ?3 WHERE domain = ?1 AND parent = ?2")
            .bind(1, domain).bind(2, local).bind(3, identifier).run();
        // Callers may go on using the local identifier; resolveLocked() leads them to the new one.
        Statement(db_, "INSERT OR REPLACE INTO aliases (domain, local, identifier) VALUES (?1, ?2, ?3)")
            .bind(1, domain).bind(2, local).bind(3, identifier).run();
    }
    // Must come before the upsert, which reads pendingFields to decide which local values to
    // spare. With the old bits, the service's size and date would be ignored.
    Statement(db_, "UPDATE items SET createdLocally = 0, pendingFields = ?3 WHERE domain = ?1 AND identifier = ?2")
        .bind(1, domain).bind(2, identifier).bind(3, bits).run();
    auto make = [&](const char* sql) { return std::make_unique<Statement>(db_, sql); };
    upsert(db_, domain, created, make);
    // Follows the upsert, so contentVersion is the one the service gave to what was sent, and the
    // local file is marked as that version. If the contents changed again, the file is no longer
    // what the service has.
    if (!(bits & kContentsBit) && !sent.isFolder()) {
        Statement(db_, "UPDATE items SET downloaded = 1, downloadedVersion = contentVersion WHERE domain = ?1 AND identifier = ?2")
            .bind(1, domain).bind(2, identifier).run();
    }
    Statement(db_, kRecomputeDirty).bind(1, domain).bind(2, identifier).run();
    tell(domain, {sent.identifier, created.identifier});
    transaction.commit();
    return identifier;
}

// Takes back a creation the service refused. Returns the removed records, the item itself first,
// so that the caller can deal with their contents; the result is empty if the item is missing or
// no longer createdLocally.
std::vector<ItemRecord> ServiceStore::undoCreate(const std::string& domain, const std::string& identifier) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    std::vector<ItemRecord> removed;
    auto top = itemLocked(domain, identifier);
    if (!top || !top->createdLocally) return removed;
    // Items created below it go with it; other items were moved in and go
    // back (with what is below them).
    std::vector<ItemRecord> work{*top};
    while (!work.empty() && removed.size() < 1000000) {
        auto record = std::move(work.back());
        work.pop_back();
        Statement children(db_, std::string("SELECT ") + kItemColumns +
                                    " FROM items WHERE domain = ?1 AND parent = ?2 AND identifier <> ?2");
        children.bind(1, domain).bind(2, record.identifier);
        while (children.step()) {
            auto child = children.itemRecord();
            if (child.createdLocally) {
                work.push_back(std::move(child));
            } else {
                // Goes back to where the service has it, with the bits for name and parent
                // cleared: pendingFields 7 becomes 1, so new contents stay pending. The coalesce
                // keeps the current value in rows that have no remote one recorded. Whatever lies
                // below follows by itself, as its parent is still this item.
                Statement(db_, "UPDATE items SET parent = coalesce(remoteParent, parent), "
                               "filename = coalesce(remoteFilename, filename), pendingFields = pendingFields & ~6 "
                               "WHERE domain = ?1 AND identifier = ?2")
                    .bind(1, domain).bind(2, child.identifier).run();
                Statement(db_, kRecomputeDirty).bind(1, domain).bind(2, child.identifier).run();
            }
        }
        Statement(db_, "DELETE FROM items WHERE domain = ?1 AND identifier = ?2").bind(1, domain).bind(2, record.identifier).run();
        removed.push_back(std::move(record));
    }
    std::vector<std::string> told{identifier};
    for (const auto& item : removed) told.push_back(item.identifier);
    tell(domain, told);
    transaction.commit();
    return removed;
}

// Settles a modification the service has accepted. Suppose contents and name were sent, 3, and the
// item was renamed again meanwhile: the bits sent are dropped, the newer name brings back 2, and
// the item stays dirty for that alone. Fields handed back in `pending` are kept as well. Does
// nothing if the item no longer exists.
void ServiceStore::finishModify(const std::string& domain, const ItemRecord& sent, ItemFields sentFields,
                                const std::optional<ItemRecord>& updated, ItemFields pending) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    const auto current = itemLocked(domain, sent.identifier);
    if (!current) return;
    const std::int64_t sentBits = static_cast<std::int64_t>(sentFields.rawValue()) & kLocalBits;
    const std::int64_t bits = (static_cast<std::int64_t>(current->pendingFields.rawValue()) & ~sentBits & kLocalBits) |
                              changedSince(sent, *current, sentBits) |
                              (static_cast<std::int64_t>(pending.rawValue()) & kLocalBits);
    // Written before the upsert, so that fields now settled take the service's values while the
    // rest keep the local ones.
    Statement(db_, "UPDATE items SET pendingFields = ?3 WHERE domain = ?1 AND identifier = ?2")
        .bind(1, domain).bind(2, sent.identifier).bind(3, bits).run();
    if (updated && updated->identifier == sent.identifier) {
        auto make = [&](const char* sql) { return std::make_unique<Statement>(db_, sql); };
        upsert(db_, domain, *updated, make);
    }
    // Only when contents were sent and none are pending is the local file the version the service
    // has. The upsert has stored that version by now, if one was reported.
    if ((sentBits & kContentsBit) && !(bits & kContentsBit)) {
        Statement(db_, "UPDATE items SET downloaded = 1, downloadedVersion = contentVersion WHERE domain = ?1 AND identifier = ?2")
            .bind(1, domain).bind(2, sent.identifier).run();
    }
    Statement(db_, kRecomputeDirty).bind(1, domain).bind(2, sent.identifier).run();
    tell(domain, {sent.identifier});
    transaction.commit();
}

// Takes back a refused rename or move. Pending contents are left as they are, since there is no
// earlier local file on record to return to.
void ServiceStore::undoModify(const std::string& domain, const ItemRecord& sent, ItemFields sentFields) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    const auto current = itemLocked(domain, sent.identifier);
    if (!current) return;
    // A name or parent changed again since is a newer change: it stays.
    const std::int64_t sentBits = static_cast<std::int64_t>(sentFields.rawValue()) & (kFilenameBit | kParentBit);
    // If name and parent were sent, 6, and the name was changed again since, changedSince() gives
    // 2 and only the parent, 4, is undone.
    const std::int64_t undo = sentBits & ~changedSince(sent, *current, sentBits);
    if (undo & kFilenameBit) {
        Statement(db_, "UPDATE items SET filename = coalesce(remoteFilename, filename), pendingFields = pendingFields & ~2 "
                       "WHERE domain = ?1 AND identifier = ?2")
            .bind(1, domain).bind(2, sent.identifier).run();
    }
    if (undo & kParentBit) {
        Statement(db_, "UPDATE items SET parent = coalesce(remoteParent, parent), pendingFields = pendingFields & ~4 "
                       "WHERE domain = ?1 AND identifier = ?2")
            .bind(1, domain).bind(2, sent.identifier).run();
    }
    Statement(db_, kRecomputeDirty).bind(1, domain).bind(2, sent.identifier).run();
    tell(domain, {sent.identifier});
    transaction.commit();
}

// Removes a deleted item with everything below it, dirty items included, unlike applyChanges(),
// which spares those. Returns the contents paths of the removed rows.
std::vector<std::string> ServiceStore::finishDelete(const std::string& domain, const std::string& identifier) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    std::vector<std::string> removedContents;
    {
        Statement files(db_, std::string(kSubtree) +
                                 "SELECT contentsPath FROM items WHERE domain = ?1 AND identifier IN sub "
                                 "AND contentsPath IS NOT NULL");
        files.bind(1, domain).bind(2, identifier);
        while (files.step()) removedContents.push_back(files.text(0));
    }
    // The aliases go before the items, because the subtree is found through the rows of `items`;
    // afterwards only the top identifier would match.
    Statement(db_, std::string(kSubtree) + "DELETE FROM aliases WHERE domain = ?1 AND identifier IN sub")
        .bind(1, domain).bind(2, identifier).run();
    Statement(db_, std::string(kSubtree) + "DELETE FROM items WHERE domain = ?1 AND identifier IN sub")
        .bind(1, domain).bind(2, identifier).run();
    tell(domain, {identifier});
    transaction.commit();
    return removedContents;
}

void ServiceStore::undoDelete(const std::string& domain, const std::string& identifier) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    Statement(db_, "UPDATE items SET deletedLocally = 0 WHERE domain = ?1 AND identifier = ?2")
        .bind(1, domain).bind(2, identifier).run();
    // The item may have been renamed or edited before it was deleted. The flag is worked out again
    // and not simply cleared, so such changes are still handed over.
    Statement(db_, kRecomputeDirty).bind(1, domain).bind(2, identifier).run();
    tell(domain, {identifier});
    transaction.commit();
}

// Drops the record of local contents for all the items or for none: one dirty item makes it return
// false, and the items already handled are rolled back. Unknown identifiers are passed over. The
// paths are cleared and not returned, so a caller that needs them must read them beforehand.
bool ServiceStore::evict(const std::string& domain, const std::vector<std::string>& identifiers) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    for (const auto& identifier : identifiers) {
        Statement check(db_, "SELECT dirty FROM items WHERE domain = ?1 AND identifier = ?2");
        check.bind(1, domain).bind(2, identifier);
        // A dirty item may hold the only copy of its contents, so its path must not be forgotten.
        if (check.step() && check.integer(0) != 0) return false;
        Statement(db_, "UPDATE items SET downloaded = 0, downloadedVersion = NULL, contentsPath = NULL "
                       "WHERE domain = ?1 AND identifier = ?2")
            .bind(1, domain)
            .bind(2, identifier)
            .run();
    }
    tell(domain, identifiers);
    transaction.commit();
    return true;
}

}  // namespace fileprovider
