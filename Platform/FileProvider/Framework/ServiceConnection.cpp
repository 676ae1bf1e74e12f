/*
 * Turns calls about domains and items into blocking XPC requests to the file-provider service. The
 * public members hand a lambda to request(), which takes the connection from connection(), sends
 * through a proxy and sleeps on a Waiter until the connection's callbacks deliver a reply or a
 * failure. connection() keeps one shared connection under mutex_; when that is not usable it
 * probes the socket, launches the service if nothing listens, and polls until something does. A
 * reply is a pair of strings, result JSON and encoded error: a non-empty error is thrown, and
 * fields missing from the result read as empty or default.
 */
#include "Platform/FileProvider/Framework/ServiceConnection.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/Foundation/XPC/XPCConnection.h"
#include "Platform/Foundation/XPC/XPCServiceDirectory.h"

// POSIX leaves this declaration to the program; launchService() passes it to execve, so the
// service inherits this process's environment.
extern char** environ;

namespace fileprovider {
namespace {

using namespace std::chrono_literals;

// How long a starting service may take to listen, and a call to be answered
// (a signal waits for the enumeration it asked for).
constexpr auto kStartTimeout = 60s;
constexpr auto kReplyTimeout = 30min;

// The one error for every way of failing to find or start the service, so callers can test a
// single code and leave the cause to the text.
foundation::Error serviceNotFound(const std::string& why) {
    return foundation::Error(foundation::NSFileProviderErrorDomain, kErrorProviderNotFound,
                             foundation::localizedUserInfo(why));
}

// Probes by really connecting and closing again: a socket file left by a dead service still exists
// on disk, but connecting to it is refused.
bool answers(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    // A path that exactly fills sun_path is refused too, which leaves room for the terminating
    // null that the zeroed address supplies.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int status = 0;
    do {
        status = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (status != 0 && errno == EINTR);
    ::close(fd);
    return status == 0;
}

std::filesystem::path serviceExecutable() {
    // Read anew on each start and returned without checking that it exists; a wrong path shows up
    // in launchService() as the exec's errno. An empty value counts as unset.
    if (const char* configured = std::getenv("ORVANE_FILEPROVIDERD"); configured && *configured) {
        return configured;
    }
    static std::once_flag registered;
    std::call_once(registered, [] {
        foundation::XPCServiceDirectory::registerService(kSystemServiceExecutable, kSystemServiceExecutable);
    });
    // With an error code, exists() answers false instead of throwing, so an unreadable folder just
    // moves the search on to the next place.
    std::error_code error;
    if (auto found = foundation::XPCServiceDirectory::executablePath(kSystemServiceExecutable);
        found && std::filesystem::exists(*found, error)) {
        return *found;
    }
#ifdef ORVANE_BUILT_FILEPROVIDERD_PATH
    if (std::filesystem::exists(ORVANE_BUILT_FILEPROVIDERD_PATH, error)) return ORVANE_BUILT_FILEPROVIDERD_PATH;
#endif
    throw serviceNotFound(std::string("The file-provider service ") + kSystemServiceExecutable +
                          " cannot be found.");
}

// Starts the service detached from this process: its own session, no
// descriptor of ours but /dev/null on the standard three, reaped by init.
// Answers the service's process id; a program that cannot be started (not
// found, not executable) throws at once: the exec's failure comes back over
// a pipe that closes at a successful exec.
pid_t launchService(const std::filesystem::path& executable) {
    // Prepared before the fork because allocating memory in the child of a multithreaded process
    // could deadlock on a heap lock that another thread held.
    std::string program = executable.string();
    char* argv[] = {program.data(), nullptr};
    rlimit limit{};
    int highest = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // Bounds the child's closing loop: a soft limit of 4096 closes up to descriptor 4095, a
        // limit of a million is cut to 65536, and an unlimited or unreadable one leaves 1024.
        highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw serviceNotFound(std::string("The file-provider service cannot be started: ") + std::strerror(errno));
    }
    const pid_t child = ::fork();
    if (child < 0) {
        // Kept before the closes below, which may overwrite errno.
        const int cause = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw serviceNotFound(std::string("The file-provider service cannot be started: ") + std::strerror(cause));
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        // The second fork leaves the service without its session's leadership, so opening a
        // terminal cannot give it a controlling one. Only the middle process learns the service's
        // id, hence the write to the pipe.
        const pid_t service = ::fork();
        if (service != 0) {
            // The service's id, or the fork's failure (-1), for the caller.
            [[maybe_unused]] const ssize_t written = ::write(report[1], &service, sizeof service);
            ::_exit(0);
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // Also closes the extra /dev/null descriptor when it is 3 or above. The pipe's write end
        // must stay open to report a failed exec; its close-on-exec flag closes it when the exec
        // succeeds.
        for (int fd = 3; fd < highest; ++fd) {
            if (fd != report[1]) ::close(fd);
        }
        ::execve(argv[0], argv, environ);
        const int cause = errno;
        [[maybe_unused]] const ssize_t written = ::write(report[1], &cause, sizeof cause);
        ::_exit(127);
    }
    ::close(report[1]);
    // Reaps the middle process, which exits right after its write, so no zombie stays behind in
    // this process.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // First the service's id from the middle process, then, only when the
    // exec failed, its errno.
    pid_t service = -1;
    int cause = 0;
    // Collects exactly `size` bytes, going on after short reads and interrupted calls; false means
    // the pipe ended or failed first.
    const auto readAll = [&](void* into, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = ::read(report[0], static_cast<char*>(into) + done, size - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    };
    const bool haveService = readAll(&service, sizeof service);
    // With this process's write end closed and the middle process gone, a successful exec closes
    // the last one, so this read meets the end of the pipe and answers false. Bytes arriving here
    // are the errno of a failed exec.
    const bool execFailed = haveService && service > 0 && readAll(&cause, sizeof cause);
    ::close(report[0]);
    if (!haveService || service <= 0) {
        throw serviceNotFound("The file-provider service " + program + " cannot be started.");
    }
    if (execFailed) {
        throw serviceNotFound("The file-provider service " + program + " cannot be started: " + std::strerror(cause));
    }
    return service;
}

// Whether the process still runs (it may have ended at once, an exec'd
// program that failed early): gone or a zombie is ended.
bool stillRuns(pid_t process) {
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The program name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one is sought. In "42 (a) b) Z 1" the state letter is two
    // characters after it. A line without that shape counts as running.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// One reply, handed over from the connection's thread.
struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::pair<std::string, std::string>> reply;
    std::optional<foundation::Error> failure;

    // The first outcome wins: once a reply or a failure is stored, later ones are dropped, so the
    // waiting thread never sees both or a changed one.
    void answer(std::string result, std::string error) {
        std::lock_guard lock(mutex);
        if (reply || failure) return;
        reply.emplace(std::move(result), std::move(error));
        done.notify_all();
    }
    void fail(const foundation::Error& error) {
        std::lock_guard lock(mutex);
        if (reply || failure) return;
        failure = error;
        done.notify_all();
    }
};

// A JSON null or any other non-string gives none, not an empty path.
std::optional<std::filesystem::path> optionalPath(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    return std::filesystem::path(value.get<std::string>());
}

// Gives an empty string for a missing key, a non-string value or a `json` that is no object, such
// as the null that request() returns for an empty result. Callers cannot tell these from a field
// that is really empty.
std::string text(const nlohmann::json& json, const char* key) {
    auto found = json.find(key);
    return found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

ServiceConnection::~ServiceConnection() {
    std::lock_guard lock(mutex_);
    if (connection_) connection_->invalidate();
}

std::shared_ptr<foundation::XPCConnection> ServiceConnection::connection(
    std::chrono::steady_clock::duration* idleFor) const {
    // Held through the whole start and wait, so threads calling together share one launch and one
    // connection; the others may block here for as long as the start takes.
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (idleFor) *idleFor = std::chrono::steady_clock::duration::zero();
    if (connection_ && !connection_->isInvalidated()) {
        // Must be computed before lastUsed_ moves on. The time runs from one handing out to the
        // next: uses at 0 s and 120 s give 120 s.
        if (idleFor) *idleFor = now - lastUsed_;
        lastUsed_ = now;
        return connection_;
    }
    lastUsed_ = now;
    // Dropped before the start, so if anything below throws, the next call finds no connection and
    // tries from the beginning.
    connection_.reset();
    const auto socket = systemServiceSocketPath();
    if (!answers(socket)) {
        const auto executable = serviceExecutable();
        const pid_t process = launchService(executable);
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        // Tries about every 20 ms. Any listener on the socket ends the wait, even if it is not the
        // process launched here.
        while (!answers(socket)) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw serviceNotFound("The file-provider service did not start.");
            }
            // One that ended without listening will not listen (unless
            // another start of it does meanwhile).
            if (!stillRuns(process) && !answers(socket)) {
                throw serviceNotFound("The file-provider service " + executable.string() +
                                      " ended before it listened.");
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    // The interface is set before resume(), and the connection is stored only once it is ready, so
    // no other thread can receive a half-prepared one.
    auto connection = foundation::XPCConnection::makeSocketConnection(socket.string());
    connection->setRemoteObjectInterface(FileProviderServiceProtocol::xpcInterface());
    connection->resume();
    connection_ = connection;
    return connection;
}

namespace {
// A little less than the service's idle timeout (XPCListener).
constexpr auto kIdleRetryAfter = std::chrono::seconds(100);
}  // namespace

// Sends one call and blocks for its outcome. The handlers share ownership of the waiter, so an
// answer that comes after a timeout still writes to a living object. Returns JSON null when the
// service answers with an empty result.
nlohmann::json ServiceConnection::request(const Send& send) const {
    auto waiter = std::make_shared<Waiter>();
    for (int attempt = 0;; ++attempt) {
        // Each attempt needs its own waiter; the old one already holds a failure and would refuse
        // the second attempt's reply.
        waiter = std::make_shared<Waiter>();
        std::chrono::steady_clock::duration idleFor{};
        auto connection = this->connection(&idleFor);
        auto proxy = connection->remoteObjectProxyWithErrorHandler<FileProviderServiceProtocol>(
            [waiter](const foundation::Error& error) { waiter->fail(error); });
        send(*proxy,
             [waiter](std::string result, std::string error) { waiter->answer(std::move(result), std::move(error)); });
        std::unique_lock lock(waiter->mutex);
        // The predicate also covers an answer delivered before the wait begins, which would
        // otherwise be a missed notification.
        if (!waiter->done.wait_for(lock, kReplyTimeout, [&] { return waiter->reply || waiter->failure; })) {
            throw foundation::Error(foundation::NSFileProviderErrorDomain, kErrorServerUnreachable,
                                    foundation::localizedUserInfo("The file-provider service did not answer in time."));
        }
        // A connection kept unused for about as long as the service keeps
        // idle ones may have been closed just as the request went: it never
        // reached the service, and goes once more on a new connection.
        if (waiter->failure && attempt == 0 && idleFor >= kIdleRetryAfter &&
            waiter->failure->code() == foundation::NSXPCConnectionInvalid) {
            // Happens at most once. After 120 s idle, an invalid-connection failure on attempt 0
            // comes here; after 5 s idle, or on attempt 1, the same failure is thrown, because the
            // service may already have acted on the call and repeating it could do the work twice.
            continue;
        }
        break;
    }
    std::unique_lock lock(waiter->mutex);
    if (waiter->failure) {
        // Keeps the domain and code, which callers can test, and replaces only the text.
        throw foundation::Error(waiter->failure->domain(), waiter->failure->code(),
                                foundation::localizedUserInfo("The connection to the file-provider service ended."));
    }
    // The error is checked before the result, so a result sent along with an error is ignored.
    if (!waiter->reply->second.empty()) throw decodeError(waiter->reply->second);
    if (waiter->reply->first.empty()) return nullptr;
    // Parsing without exceptions turns malformed text into a discarded value, reported below as a
    // Cocoa error instead of a JSON library exception.
    auto json = nlohmann::json::parse(waiter->reply->first, nullptr, false);
    if (json.is_discarded()) {
        throw foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSXPCConnectionReplyInvalid);
    }
    return json;
}

// Asks the service anew each time and compares identifiers only. A service that cannot be reached
// throws; it does not read as false. The cast is needed because domainRecords() is not const,
// though request() is.
bool ServiceConnection::servesDomain(const Domain& domain) const {
    auto records = const_cast<ServiceConnection*>(this)->domainRecords();
    for (const auto& record : records) {
        if (text(record, "identifier") == domain.identifier()) return true;
    }
    return false;
}

std::filesystem::path ServiceConnection::temporaryDirectory(const Domain& domain) {
    return text(request([&](auto& p, auto reply) { p.temporaryDirectory(domain.identifier(), std::move(reply)); }),
                "path");
}

void ServiceConnection::signalEnumerator(const Domain& domain, const ItemIdentifier& container) {
    // Drops a failure of the pass itself; failures of the request still throw.
    signalEnumeratorReportingPass(domain, container);
}

std::optional<foundation::Error> ServiceConnection::signalEnumeratorReportingPass(const Domain& domain,
                                                                                  const ItemIdentifier& container) {
    const auto result = request(
        [&](auto& p, auto reply) { p.signalEnumerator(domain.identifier(), container.rawValue(), std::move(reply)); });
    // The pass's failure travels inside a successful reply, encoded like a request's error, and is
    // returned to the caller instead of thrown.
    const std::string failure = text(result, "passFailure");
    if (failure.empty()) return std::nullopt;
    return decodeError(failure);
}

std::filesystem::path ServiceConnection::userVisibleURL(const Domain& domain, const ItemIdentifier& identifier) {
    return text(request([&](auto& p, auto reply) {
                    p.userVisibleURL(domain.identifier(), identifier.rawValue(), std::move(reply));
                }),
                "path");
}

std::pair<ItemIdentifier, std::string> ServiceConnection::identifierForUserVisibleFile(
    const std::filesystem::path& path) {
    const auto json =
        request([&](auto& p, auto reply) { p.identifierForUserVisibleFile(path.string(), std::move(reply)); });
    // Fields the reply lacks come back as an empty identifier and an empty domain.
    return {ItemIdentifier(text(json, "identifier")), text(json, "domain")};
}

void ServiceConnection::waitForChangesOnItemsBelowItem(const Domain& domain, const ItemIdentifier& identifier) {
    request([&](auto& p, auto reply) {
        p.waitForChangesOnItemsBelowItem(domain.identifier(), identifier.rawValue(), std::move(reply));
    });
}

void ServiceConnection::addDomain(const Domain& domain, const std::string& extensionPath) {
    request([&](auto& p, auto reply) {
        p.addDomain(domain.identifier(), domain.displayName(), extensionPath, std::move(reply));
    });
}

std::optional<std::filesystem::path> ServiceConnection::removeDomain(const Domain& domain, DomainRemovalMode mode) {
    const auto json = request([&](auto& p, auto reply) {
        p.removeDomain(domain.identifier(), static_cast<std::int32_t>(mode), std::move(reply));
    });
    // None when the reply is no object, has no "preserved" entry, or holds a non-string there.
    return json.is_object() && json.contains("preserved") ? optionalPath(json["preserved"]) : std::nullopt;
}

std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> ServiceConnection::removeAllDomains() {
    const auto json = request([&](auto& p, auto reply) { p.removeAllDomains(std::move(reply)); });
    std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> removed;
    // A reply that is not an array is treated as no domains removed.
    for (const auto& record : json.is_array() ? json : nlohmann::json::array()) {
        removed.emplace_back(text(record, "identifier"),
                             record.contains("preserved") ? optionalPath(record["preserved"]) : std::nullopt);
    }
    return removed;
}

nlohmann::json ServiceConnection::domainRecords() {
    auto json = request([&](auto& p, auto reply) { p.domains(std::move(reply)); });
    // Always an array, so callers can loop over it without checking its type.
    return json.is_array() ? json : nlohmann::json::array();
}

std::vector<Domain> ServiceConnection::domains() {
    std::vector<Domain> domains;
    for (const auto& record : domainRecords()) {
        Domain domain(text(record, "identifier"), text(record, "displayName"));
        // A record without the field counts as connected.
        domain.setDisconnected(record.value("disconnected", false));
        domains.push_back(std::move(domain));
    }
    return domains;
}

void ServiceConnection::disconnect(const Domain& domain, const std::string& reason,
                                   DomainDisconnectionOptions options) {
    request([&](auto& p, auto reply) {
        // Only the `temporary` option is sent on, as a flag.
        p.disconnect(domain.identifier(), reason, options.contains(DomainDisconnectionOption::temporary),
                     std::move(reply));
    });
}

void ServiceConnection::reconnect(const Domain& domain) {
    request([&](auto& p, auto reply) { p.reconnect(domain.identifier(), std::move(reply)); });
}

void ServiceConnection::evictItem(const Domain& domain, const ItemIdentifier& identifier) {
    request([&](auto& p, auto reply) { p.evictItem(domain.identifier(), identifier.rawValue(), std::move(reply)); });
}

void ServiceConnection::reimportItems(const Domain& domain, const ItemIdentifier& identifier) {
    request([&](auto& p, auto reply) { p.reimportItems(domain.identifier(), identifier.rawValue(), std::move(reply)); });
}

UbiquitousResourceValues ServiceConnection::resourceValues(const std::filesystem::path& path) {
    const auto json = request([&](auto& p, auto reply) { p.resourceValues(path.string(), std::move(reply)); });
    UbiquitousResourceValues values;
    // A reply that is no object leaves the struct's defaults: not downloaded, uploaded, not
    // uploading.
    if (!json.is_object()) return values;
    values.isDirectory = json.value("isDirectory", false);
    values.downloadingStatus = json.value("downloadingStatus", values.downloadingStatus);
    values.isUploaded = json.value("isUploaded", true);
    values.isUploading = json.value("isUploading", false);
    if (json.contains("uploadingError") && json["uploadingError"].is_string()) {
        values.uploadingError = json["uploadingError"].get<std::string>();
    }
    return values;
}

std::vector<nlohmann::json> ServiceConnection::items(const std::string& domainIdentifier) {
    std::vector<nlohmann::json> items;
    // Identifier of the last item received; the empty string asks for the first page.
    std::string after;
    for (;;) {
        // Pages of up to 200: with 450 items, the second and third requests start after the 200th
        // and 400th, and the third, bringing 50 without "more", ends the loop.
        const auto page = request([&](auto& p, auto reply) { p.items(domainIdentifier, after, 200, std::move(reply)); });
        if (!page.is_object() || !page.contains("items") || !page["items"].is_array()) break;
        for (const auto& item : page["items"]) items.push_back(item);
        // Without a "last" to continue from, the next request would start over at the first page
        // and the loop might never end.
        if (!page.value("more", false) || text(page, "last").empty()) break;
        after = text(page, "last");
    }
    return items;
}

}  // namespace fileprovider
