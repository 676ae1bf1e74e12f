/*
 * Drives HTTP transfers for a session on one thread that owns a libcurl multi handle, and delivers
 * their results through a second thread. A resumed transfer is queued under a mutex, picked up by
 * the transfer loop, given an easy handle, and kept in a map until it finishes, is cancelled or
 * idles too long. The libcurl callbacks collect headers and body, feed the request body and report
 * progress through the per-transfer struct. All endings meet in completeTransfer, where the first
 * outcome wins. Shutdown stops the transfer thread before the callback queue, so the last
 * completions can still be queued.
 */
#include "Platform/Foundation/URLSessionEngine.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "Platform/Foundation/URLError.h"

namespace foundation::detail {
namespace {

// Shared by all engines in the process, so identifiers are unique across sessions and not just
// within one. Counting starts at 1.
std::atomic<std::uint64_t> nextTaskIdentifier{1};

// Runs at the start of each engine's construction. The function-local static makes the first
// caller do the work while concurrent callers wait for it.
void ensureCurlInitialised() {
    // Thread-safe in the libcurl this project builds with; done once anyway.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

Error cancelledError() { return makeURLError(NSURLErrorCancelled, "The transfer was cancelled."); }

// True when some interface other than loopback is up with an address: the
// one way to tell "no network at all" from "this host is unreachable".
bool hasNetworkInterface() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return true;  // unknown: do not claim offline
    bool found = false;
    for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        // getifaddrs lists interfaces without an address too, and their ifa_addr is null, so it
        // must be tested before sa_family is read.
        if (entry->ifa_addr == nullptr) continue;
        const int family = entry->ifa_addr->sa_family;
        const unsigned flags = entry->ifa_flags;
        // An interface must be both configured up and running: a network card with its cable
        // pulled can be up yet not running, and does not count.
        found = (family == AF_INET || family == AF_INET6) && (flags & IFF_UP) && (flags & IFF_RUNNING) &&
                !(flags & IFF_LOOPBACK);
    }
    freeifaddrs(list);
    return found;
}

// Lets transportError skip the offline check for local servers: they need no outside interface, so
// a refused connection to one is reported as that even on a machine without a network. The IPv6
// form has no brackets because URL::host() strips them.
bool isLoopbackHost(std::string_view host) {
    return host == "localhost" || host == "::1" || host.substr(0, 4) == "127.";
}

using SteadyClock = std::chrono::steady_clock;

// A day is more than any caller means by "idle", and keeps deadlines far
// from overflowing.
constexpr double kLongestIdleSeconds = 24 * 3600.0;

// The transfer thread wakes at least this often even when nothing happens.
constexpr int kLongestPollMilliseconds = 1000;

// Transfers above this number stay in the multi handle waiting for a connection, and their idle
// time runs meanwhile.
constexpr long kMaximumConnectionsPerHost = 6;

// The hosts never sent through a proxy: loopback, plus what the environment
// lists.  Setting CURLOPT_NOPROXY replaces libcurl's reading of no_proxy, so
// the environment's list is read here.  Never destroyed: a transfer thread of
// a session that lives to the end of the process may still read it while
// the exit handlers run.
const std::string& noProxyList() {
    static const std::string& list = *new std::string([] {
        std::string hosts = "localhost,127.0.0.1,::1";
        const char* environment = std::getenv("no_proxy");
        // The lower-case variable wins; an empty one counts as unset and falls through to the
        // upper-case name.
        if (environment == nullptr || *environment == '\0') environment = std::getenv("NO_PROXY");
        // libcurl takes "*" as "no proxy for any host" when it is the whole list, so it must not
        // be appended to the loopback names.
        if (environment != nullptr && std::string_view(environment) == "*") return std::string("*");
        if (environment != nullptr && *environment != '\0') hosts.append(",").append(environment);
        return hosts;
    }());
    return list;
}

}  // namespace

// --- The libcurl side of one transfer (transfer thread only) --------------

struct CurlTransfer {
    // Owns the handle, descriptors and temporary file of one transfer. libcurl is given the
    // address of this object and of its error buffer, so it must stay in place for as long as the
    // easy handle exists; hence it lives behind a pointer and cannot be copied.
    explicit CurlTransfer(TransferState& owner) : state(owner) {}
    ~CurlTransfer() {
        // The easy handle goes first because it still points to the header list, which libcurl
        // does not copy. A handle added to the multi handle must have been removed from it before
        // this runs; finish() does so.
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (headerList != nullptr) curl_slist_free_all(headerList);
        if (bodyFd >= 0) ::close(bodyFd);
        if (downloadFd >= 0) ::close(downloadFd);
        // A non-empty path means the download was not handed on, so a failed or cancelled transfer
        // leaves no partial file behind.
        if (!downloadPath.empty()) ::unlink(downloadPath.c_str());
    }
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    // The state owns this object, so the reference stays valid for its whole life.
    TransferState& state;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    // libcurl writes its detailed message here. It stays empty when libcurl has none, and
    // describe() then falls back to the generic text for the code.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Request body: memory, or a file read in pieces.
    std::span<const std::uint8_t> memoryBody;
    // Negative means the body, if there is one, comes from memoryBody; onRead and onSeek choose
    // their source by this.
    int bodyFd = -1;
    // The length announced to the server. The offset stays between 0 and this size, which onRead
    // relies on when it subtracts the two.
    std::int64_t bodySize = 0;
    std::int64_t bodyOffset = 0;
    // Tells a failed body read apart from a cancellation: both reach transportError as
    // CURLE_ABORTED_BY_CALLBACK.
    bool readFailed = false;

    // Response.
    std::vector<HTTPHeaderFields::Field> headers;
    std::vector<std::uint8_t> received;
    // Negative for data and upload tasks, whose answer is gathered in `received`; onWrite and
    // finish() branch on it.
    int downloadFd = -1;
    std::filesystem::path downloadPath;  // removed on destruction unless handed on
    bool writeFailed = false;

    // Last values passed to Progress, so that it is touched only on a change. Starting at -1 makes
    // even a first value of 0 count as one.
    std::int64_t reportedTotal = -1;
    std::int64_t reportedCompleted = -1;
    std::int64_t reportedUpload = 0;

    // Idle timeout: the transfer fails once no byte has moved for `idle`.
    SteadyClock::duration idle{};
    // Set in prepare() before the transfer joins the multi handle, then moved forward by the
    // callbacks as bytes pass.
    SteadyClock::time_point lastActivity{};
    void noteActivity() { lastActivity = SteadyClock::now(); }
    SteadyClock::time_point deadline() const { return lastActivity + idle; }
};

namespace {

// Called by libcurl once per header line. The buffer is not NUL-terminated, so the length bounds
// all reading. Each path returns the full length, since a different value would make libcurl fail
// the transfer.
std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* userData) {
    auto& transfer = *static_cast<CurlTransfer*>(userData);
    const std::size_t length = size * count;
    transfer.noteActivity();
    std::string_view line(buffer, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // A new response (after a redirect or an interim 1xx) starts afresh.
        transfer.headers.clear();
        return length;
    }
    // The blank line that ends a header block carries no field.
    if (line.empty()) return length;
    // A line starting with a blank continues the previous field: its text is joined to that value
    // with a single space.
    if ((line.front() == ' ' || line.front() == '\t') && !transfer.headers.empty()) {
        auto start = line.find_first_not_of(" \t");
        if (start != std::string_view::npos) transfer.headers.back().second.append(" ").append(line.substr(start));
        return length;
    }
    auto colon = line.find(':');
    // A line without a colon is skipped and does not fail the transfer.
    if (colon == std::string_view::npos) return length;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // "Content-Type:  text/html " is stored as the pair "Content-Type" and "text/html". Repeated
    // names are kept as separate entries in arrival order.
    transfer.headers.emplace_back(std::string(name), std::string(value));
    return length;
}

// Takes a piece of the response body, either into memory or into the download file. Returning less
// than the given length makes libcurl stop with CURLE_WRITE_ERROR.
std::size_t onWrite(char* buffer, std::size_t size, std::size_t count, void* userData) {
    auto& transfer = *static_cast<CurlTransfer*>(userData);
    const std::size_t length = size * count;
    transfer.noteActivity();
    if (transfer.downloadFd < 0) {
        transfer.received.insert(transfer.received.end(), buffer, buffer + length);
        return length;
    }
    std::size_t written = 0;
    // write() may accept part of the data, so the loop goes on from what was stored: if 4096 of
    // 16384 bytes are taken, the next call offers the remaining 12288.
    while (written < length) {
        ssize_t n = ::write(transfer.downloadFd, buffer + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The flag lets transportError report a file problem; without it the same libcurl code
            // ends as an unknown error.
            transfer.writeFailed = true;
            return 0;
        }
        written += static_cast<std::size_t>(n);
    }
    return length;
}

// libcurl's largest upload buffer.
constexpr long kLargeUploadBuffer = 2L * 1024 * 1024;

// Fills libcurl's buffer with the next piece of the body. Returning 0 means the body is complete,
// so a failure needs the separate abort code.
std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* userData) {
    auto& transfer = *static_cast<CurlTransfer*>(userData);
    const std::size_t room = size * count;
    const auto remaining = static_cast<std::size_t>(transfer.bodySize - transfer.bodyOffset);
    // Capped by what is left of the announced size, so bytes appended to a file after it was
    // opened are not sent. With a size of 100 and an offset of 90, at most 10 bytes are read.
    const std::size_t wanted = std::min(room, remaining);
    if (wanted == 0) return 0;
    if (transfer.bodyFd < 0) {
        std::memcpy(buffer, transfer.memoryBody.data() + transfer.bodyOffset, wanted);
        transfer.bodyOffset += static_cast<std::int64_t>(wanted);
        return wanted;
    }
    for (;;) {
        ssize_t n = ::read(transfer.bodyFd, buffer, wanted);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A read error, or the file shrank below the length announced
            // in Content-Length: the request cannot be completed.
            transfer.readFailed = true;
            return CURL_READFUNC_ABORT;
        }
        // A short read is fine: the offset moves by what was actually read and libcurl calls again
        // for the rest.
        transfer.bodyOffset += n;
        return static_cast<std::size_t>(n);
    }
}

// libcurl calls this to send the body again from an earlier point, for example after a redirect or
// when a reused connection turned out to be dead.
int onSeek(void* userData, curl_off_t offset, int origin) {
    auto& transfer = *static_cast<CurlTransfer*>(userData);
    if (origin != SEEK_SET || offset < 0 || offset > transfer.bodySize) return CURL_SEEKFUNC_CANTSEEK;
    // The file position must move along with bodyOffset, or the resent body would start in the
    // wrong place. A memory body needs just the new offset.
    if (transfer.bodyFd >= 0 && ::lseek(transfer.bodyFd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return CURL_SEEKFUNC_FAIL;
    transfer.bodyOffset = offset;
    return CURL_SEEKFUNC_OK;
}

// libcurl calls this regularly during a transfer, even when no bytes move, so it doubles as a
// cancellation check. A non-zero return aborts with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* userData, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t, curl_off_t uploadNow) {
    auto& transfer = *static_cast<CurlTransfer*>(userData);
    TransferState& state = transfer.state;
    if (state.cancelRequested.load(std::memory_order_acquire)) return 1;
    // An upload task's progress follows the bytes sent. Other kinds, including a data task with a
    // request body, follow the bytes received.
    const bool sending = state.kind == URLSessionTask::Kind::upload;
    const std::int64_t total = sending ? transfer.bodySize : downloadTotal;
    const std::int64_t completed = sending ? uploadNow : downloadNow;
    // Bytes sent count as activity only once they left: libcurl reads ahead.
    if (uploadNow != transfer.reportedUpload) {
        transfer.reportedUpload = uploadNow;
        transfer.noteActivity();
    }
    if (total != transfer.reportedTotal) {
        transfer.reportedTotal = total;
        state.progress->setTotalUnitCount(total);
    }
    if (completed != transfer.reportedCompleted) {
        transfer.reportedCompleted = completed;
        state.progress->setCompletedUnitCount(completed);
    }
    return 0;
}

// The error for a file that cannot be sent.
Error bodyFileError(int error) {
    // Permission problems get their own code; other errno values, such as ENOENT, share the "does
    // not exist" code, with the system's text in the description.
    if (error == EACCES || error == EPERM)
        return makeURLError(NSURLErrorNoPermissionsToReadFile, "The file to send cannot be read.");
    return makeURLError(NSURLErrorFileDoesNotExist,
                        std::string("The file to send cannot be opened (") + std::strerror(error) + ").");
}

// Opens `path` as the body; none on success.
std::optional<Error> openBodyFile(CurlTransfer& transfer, const std::filesystem::path& path) {
    // Close-on-exec keeps the descriptor out of child processes started while the transfer runs.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bodyFileError(errno);
    struct stat info {};
    // Only a regular file is accepted, because its st_size is used as the exact body length; a
    // pipe or device gives no such length.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(fd);
        return bodyFileError(error);
    }
    // From here the transfer owns the descriptor and closes it in its destructor. The size is
    // fixed at this moment, and a file that shrinks later makes onRead fail.
    transfer.bodyFd = fd;
    transfer.bodySize = info.st_size;
    return std::nullopt;
}

// Joins the fixed sentence with libcurl's detail in parentheses, preferring the message specific
// to this transfer over the general one for the code.
std::string describe(const char* sentence, const CurlTransfer& transfer, CURLcode code) {
    const char* detail = transfer.errorBuffer[0] != '\0' ? transfer.errorBuffer : curl_easy_strerror(code);
    return std::string(sentence) + " (" + detail + ")";
}

// The NSURLErrorDomain error of a failed transfer.
Error transportError(CURLcode code, const CurlTransfer& transfer) {
    // Used to decide whether a failed lookup or connection may be blamed on the machine being
    // offline.
    const std::string& host = transfer.state.request.url().host();
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        return makeURLError(NSURLErrorUnsupportedURL, describe("The URL is not supported.", transfer, code));
    case CURLE_URL_MALFORMAT:
        return makeURLError(NSURLErrorBadURL, describe("The URL is malformed.", transfer, code));
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        if (!isLoopbackHost(host) && !hasNetworkInterface())
            return makeURLError(NSURLErrorNotConnectedToInternet,
                                describe("The computer is not connected to a network.", transfer, code));
        return makeURLError(NSURLErrorCannotFindHost,
                            describe("A server with the specified host name could not be found.", transfer, code));
    case CURLE_COULDNT_CONNECT:
        if (!isLoopbackHost(host) && !hasNetworkInterface())
            return makeURLError(NSURLErrorNotConnectedToInternet,
                                describe("The computer is not connected to a network.", transfer, code));
        return makeURLError(NSURLErrorCannotConnectToHost,
                            describe("Could not connect to the server.", transfer, code));
    // The engine's own idle timeout does not come this way: finish() reports it directly. This
    // code comes from a time limit inside libcurl, such as the one on connecting.
    case CURLE_OPERATION_TIMEDOUT:
        return makeURLError(NSURLErrorTimedOut, describe("The request timed out.", transfer, code));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return makeURLError(NSURLErrorServerCertificateUntrusted,
                            describe("The certificate for this server is invalid.", transfer, code));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CLIENTCERT:
        return makeURLError(NSURLErrorSecureConnectionFailed,
                            describe("A secure connection to the server cannot be made.", transfer, code));
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return makeURLError(NSURLErrorNetworkConnectionLost,
                            describe("The network connection was lost.", transfer, code));
    case CURLE_WEIRD_SERVER_REPLY:
        return makeURLError(NSURLErrorBadServerResponse,
                            describe("The server's answer could not be understood.", transfer, code));
    case CURLE_BAD_CONTENT_ENCODING:
        return makeURLError(NSURLErrorCannotDecodeContentData,
                            describe("The server's answer could not be decoded.", transfer, code));
    case CURLE_TOO_MANY_REDIRECTS:
        return makeURLError(NSURLErrorHTTPTooManyRedirects,
                            describe("Too many redirects were followed.", transfer, code));
    // Without the flag the cause was not the download file, so the case falls out to the general
    // error below.
    case CURLE_WRITE_ERROR:
        if (transfer.writeFailed)
            return makeURLError(NSURLErrorCannotWriteToFile,
                                describe("The downloaded data could not be written.", transfer, code));
        break;
    // An abort without readFailed can only come from onProgress seeing the cancel flag. The other
    // codes in this group mean the body could not be read or rewound.
    case CURLE_READ_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_ABORTED_BY_CALLBACK:
        if (code != CURLE_ABORTED_BY_CALLBACK || transfer.readFailed)
            return makeURLError(NSURLErrorRequestBodyStreamExhausted,
                                describe("The body could not be read to its end.", transfer, code));
        return cancelledError();
    default:
        break;
    }
    return makeURLError(NSURLErrorUnknown, describe("The transfer failed.", transfer, code));
}

// Sets up the easy handle of a resumed transfer; none on success.
std::optional<Error> prepare(TransferState& state, const std::filesystem::path& downloadDirectory) {
    const URLRequest& request = state.request;
    const URL& url = request.url();
    if (url.scheme() != "http" && url.scheme() != "https")
        return makeURLError(NSURLErrorUnsupportedURL, "Only http and https URLs are loaded.");

    // Created before anything is acquired, so that an early error return leaks nothing: begin()
    // resets state.curl, and the destructor releases whatever was opened by then.
    state.curl = std::make_unique<CurlTransfer>(state);
    CurlTransfer& transfer = *state.curl;

    // Separates an empty body from no body at all: a body of 0 bytes still goes through the upload
    // path and announces a length of 0.
    bool hasBody = true;
    // The order sets the precedence: an upload task's file wins over the request's own file, which
    // wins over a body in memory.
    if (state.uploadFile) {
        if (auto error = openBodyFile(transfer, *state.uploadFile)) return error;
    } else if (request.httpBodyFile()) {
        if (auto error = openBodyFile(transfer, *request.httpBodyFile())) return error;
    } else if (auto body = request.httpBody()) {
        // A view, not a copy: the bytes belong to the request held in the state, which outlives
        // the transfer.
        transfer.memoryBody = *body;
        transfer.bodySize = static_cast<std::int64_t>(body->size());
    } else {
        hasBody = false;
    }

    if (state.kind == URLSessionTask::Kind::download) {
        std::string pattern = (downloadDirectory / "download-XXXXXX").string();
        // mkostemp replaces the six X characters in the string itself, so the pattern must be
        // writable and holds the real file name afterwards. It creates the file exclusively, which
        // keeps concurrent downloads from sharing one.
        int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
            return makeURLError(NSURLErrorCannotCreateFile,
                                std::string("The download file cannot be created (") + std::strerror(errno) + ").");
        transfer.downloadFd = fd;
        // Set only once the file exists, since a non-empty path makes the destructor delete it.
        transfer.downloadPath = pattern;
    }

    transfer.easy = curl_easy_init();
    if (transfer.easy == nullptr) return makeURLError(NSURLErrorUnknown, "The transfer cannot be set up.");
    CURL* easy = transfer.easy;

    float priority = URLSessionTask::defaultPriority;
    {
        // Other threads may change the priority, so it is copied under the lock, which is released
        // before the longer setup below.
        std::lock_guard lock(state.mutex);
        priority = state.priority;
    }
    // A timeout of 1,000,000 seconds, for example, becomes 86,400. The cap also keeps the
    // conversion to clock ticks in range.
    const double idle = std::min(request.timeoutInterval(), kLongestIdleSeconds);

    curl_easy_setopt(easy, CURLOPT_URL, url.absoluteString().c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves TLS: an https request may only be redirected to
    // https, so headers meant for a verified peer never travel in the clear.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, url.scheme() == "https" ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
    // Keeps libcurl from using signals for its timeouts, as those act on the whole process and do
    // not suit a program with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Proxies come from the environment as usual, but this machine's own
    // servers are always reached directly.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxyList().c_str());
    // Peer and host verification: libcurl's defaults, set explicitly and
    // never changed anywhere.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host being contacted.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.usesFreshConnection()) {
        // libcurl resends a request on its own only over a reused connection.
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    // The idle timeout is watched by the transfer thread (Impl::run), from
    // now on: waiting for a connection and connecting count as idle.
    transfer.idle = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(idle));
    // Must come before the transfer enters the active map: with lastActivity still at its initial
    // value, the deadline could already have passed.
    transfer.noteActivity();
    // Maps priority to the HTTP/2 weight range of 1 to 256: 0 gives 1, 0.5 gives 1 + 128 = 129,
    // and 1 gives 256.
    curl_easy_setopt(easy, CURLOPT_STREAM_WEIGHT, 1L + std::lround(priority * 255.0f));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &state);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    // Progress callbacks are off by default in libcurl. Without this line onProgress would not
    // run, and a long upload would look idle because its sent bytes would not be noted.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    const std::string& method = request.httpMethod();
    // These methods take the upload path even without a body, so a bare POST announces a length of
    // 0 and not a missing one.
    const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
        // Makes libcurl expect no response body. A body set on a HEAD request is not sent.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (hasBody || bodyMethod) {
        // Every body goes through the read callback, so memory and file
        // bodies take one path and a Content-Length is always sent.
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(transfer.bodySize));
        // A large file body is read and sent in blocks of libcurl's largest
        // upload buffer, not of its default 64 KiB.
        if (transfer.bodyFd >= 0 && transfer.bodySize > kLargeUploadBuffer)
            curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBuffer);
        // Upload mode already sends PUT; for other methods this changes the method name while
        // keeping the upload behaviour.
        if (method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const HTTPHeaderFields& fields = request.allHTTPHeaderFields();
    auto append = [&](const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old list intact, so the pointer
        // is replaced only on success; overwriting it would lose the list and leak it.
        if (curl_slist* list = curl_slist_append(transfer.headerList, line.c_str())) transfer.headerList = list;
    };
    // libcurl reads "Name:" as a request to remove that header and "Name;" as a header with an
    // empty value. An empty X-Note is therefore passed as "X-Note;" and sent as "X-Note:".
    for (const auto& [name, value] : fields) append(value.empty() ? name + ";" : name + ": " + value);
    // No "Expect: 100-continue" round trip before a body unless asked for.
    if (!fields.contains("Expect")) append("Expect:");
    // libcurl keeps this pointer without copying the list, so the list is set once complete and
    // freed only after the easy handle.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);

    // Gives observers the upload's size before the first byte leaves.
    if (state.kind == URLSessionTask::Kind::upload) state.progress->setTotalUnitCount(transfer.bodySize);
    return std::nullopt;
}

// A successful transfer's progress ends finished (total positive, reached).
void finishProgress(Progress& progress) {
    // The floor of 1 keeps an empty answer from ending at 0 of 0. A download of unknown length
    // with total 0 and 5000 bytes received ends at 5000 of 5000; an empty one ends at 1 of 1.
    std::int64_t total = std::max<std::int64_t>({progress.totalUnitCount(), progress.completedUnitCount(), 1});
    progress.setTotalUnitCount(total);
    progress.setCompletedUnitCount(total);
}

// Fixes the outcome of `state` once and runs its handler as its delivery says.
void completeTransfer(const std::shared_ptr<TransferState>& state, TransferOutcome outcome) {
    TransferCompletion handler;
    bool dropped = false;
    {
        std::lock_guard lock(state->mutex);
        // Two paths can race to end a transfer, such as a cancel of a suspended task and a resume
        // on another thread. The lock lets one through; the other's outcome is dropped along with
        // any file it carried.
        if (state->phase == URLSessionTask::State::completed) {
            dropped = true;
        } else {
            // A cancellation that arrives after libcurl finished but before this point still wins:
            // the good result is discarded and its file removed, so the caller sees the cancelled
            // error.
            if (state->cancelRequested.load() && !outcome.error) {
                if (outcome.file) {
                    std::error_code ignored;
                    std::filesystem::remove(*outcome.file, ignored);
                }
                outcome = TransferOutcome{};
                outcome.error = cancelledError();
            }
            state->phase = URLSessionTask::State::completed;
            // Moved out under the lock so that it can run once and without the lock held. Clearing
            // the member also frees what the handler captured, which may include the task itself.
            handler = std::move(state->completion);
            state->completion = nullptr;
        }
    }
    if (dropped) {
        if (outcome.file) {
            std::error_code ignored;
            std::filesystem::remove(*outcome.file, ignored);
        }
        return;
    }
    // Done before the handler is queued, so the handler finds the progress finished. A failed
    // transfer keeps the last values it reported.
    if (!outcome.error) finishProgress(*state->progress);

    // Carries everything the handler needs, so it no longer depends on the state and can run on
    // another thread later.
    auto run = [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        if (handler) {
            try {
                handler(outcome);
            } catch (...) {
                // A handler's exception has nowhere to go: the transfer is over.
            }
        }
        // Runs after the handler, also when it threw. If the handler renamed the file, nothing is
        // left at this path and the removal does nothing.
        if (outcome.file) {
            std::error_code ignored;
            std::filesystem::remove(*outcome.file, ignored);
        }
    };
    // Immediate delivery runs on whichever thread ended the transfer. Otherwise the callback queue
    // is used, and if the engine is already gone the handler runs here and is not lost.
    if (state->delivery == Delivery::immediate) {
        run();
    } else if (auto engine = state->engine.lock()) {
        engine->post(std::move(run));
    } else {
        run();
    }
}

TransferOutcome failure(Error error) {
    TransferOutcome outcome;
    outcome.error = std::move(error);
    return outcome;
}

// Runs completion handlers one at a time on a thread of its own.  Shared
// with that thread, so it outlives an engine destroyed from a handler.
class CallbackQueue : public std::enable_shared_from_this<CallbackQueue> {
public:
    // Separate from construction because shared_from_this() needs a shared_ptr that already owns
    // the queue. The captured pointer keeps the queue alive until run() returns.
    void startThread() {
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
    }

    // False once the thread has stopped: the caller runs `job` itself.
    bool post(std::function<void()>& job) {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        // The job is moved from only when accepted; on a false return it is intact, and
        // SessionEngine::post runs it.
        jobs_.push_back(std::move(job));
        wake_.notify_one();
        return true;
    }

    // Runs what is queued, then stops the thread.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_one();
        }
        // Makes a repeated stop() harmless: after a join or detach the thread is no longer
        // joinable.
        if (!thread_.joinable()) return;
        // A thread cannot join itself. The detached thread finishes the current job, drains the
        // queue and ends, using the queue it co-owns.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // destroyed from one of its own handlers
        else
            thread_.join();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Reached empty only when stopping, so queued jobs run first. Setting stopped_ under
            // the same lock leaves no gap in which post() could accept a job that nobody runs.
            if (jobs_.empty()) {
                stopped_ = true;
                return;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // Handlers run unlocked so that they can start or cancel transfers, which may post
            // further jobs, without deadlock.
            lock.unlock();
            job();
            // Destroys the handler's captures while still unlocked, because their destructors may
            // call back into this queue, even to stop it.
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    bool stopping_ = false;                   // guarded by mutex_
    bool stopped_ = false;                    // guarded by mutex_
    std::thread thread_;
};

}  // namespace

// --- TransferState ---------------------------------------------------------

TransferState::TransferState(URLSessionTask::Kind kind, URLRequest request,
                             std::optional<std::filesystem::path> uploadFile, std::weak_ptr<SessionEngine> engine,
                             TransferCompletion completion, Delivery delivery)
    : kind(kind),
      request(std::move(request)),
      uploadFile(std::move(uploadFile)),
      identifier(nextTaskIdentifier.fetch_add(1)),
      progress(Progress::create(0)),
      engine(std::move(engine)),
      delivery(delivery),
      completion(std::move(completion)) {}

// Defined here because CurlTransfer is a complete type at this point, which deleting the owned
// `curl` object requires.
TransferState::~TransferState() = default;

std::shared_ptr<TransferState> makeTransfer(URLSessionTask::Kind kind, URLRequest request,
                                            std::optional<std::filesystem::path> uploadFile,
                                            const std::shared_ptr<SessionEngine>& engine,
                                            TransferCompletion completion, Delivery delivery) {
    auto state = std::make_shared<TransferState>(kind, std::move(request), std::move(uploadFile), engine,
                                                 std::move(completion), delivery);
    // The state owns the progress and the progress owns this handler, so a strong pointer would
    // form a cycle and neither would be freed.
    std::weak_ptr<TransferState> weak = state;
    state->progress->setCancellationHandler([weak] {
        if (auto transfer = weak.lock()) cancelTransfer(transfer);
    });
    return state;
}

// Moves a suspended transfer to running exactly once; further calls, and calls after completion,
// do nothing. With the engine gone the transfer completes at once as cancelled.
void resumeTransfer(const std::shared_ptr<TransferState>& state) {
    {
        std::lock_guard lock(state->mutex);
        if (state->phase != URLSessionTask::State::suspended) return;
        state->phase = URLSessionTask::State::running;
    }
    if (auto engine = state->engine.lock())
        engine->start(state);
    else
        completeTransfer(state, failure(cancelledError()));
}

// Sets a flag and leaves the rest to others: a suspended transfer is completed here, while a
// running one is ended by the transfer thread, since easy handles belong to that thread.
void cancelTransfer(const std::shared_ptr<TransferState>& state) {
    bool wasSuspended = false;
    {
        std::lock_guard lock(state->mutex);
        if (state->phase == URLSessionTask::State::completed || state->cancelRequested.load()) return;
        state->cancelRequested.store(true, std::memory_order_release);
        // The phase of a suspended transfer is left alone, as completeTransfer sets it. A resume
        // slipping in between is harmless: begin() sees the flag, and the second completion is
        // dropped.
        wasSuspended = state->phase == URLSessionTask::State::suspended;
        if (!wasSuspended) state->phase = URLSessionTask::State::canceling;
    }
    if (wasSuspended) {
        completeTransfer(state, failure(cancelledError()));
    } else if (auto engine = state->engine.lock()) {
        // Without the wake-up the transfer thread might sleep through its current poll before
        // noticing the flag.
        engine->wake();
    }
}

// --- SessionEngine ---------------------------------------------------------

struct SessionEngine::Impl {
    // Used by the transfer thread while it runs; other threads may only call curl_multi_wakeup on
    // it, which libcurl allows from any thread.
    CURLM* multi = nullptr;
    std::thread transferThread;
    std::shared_ptr<CallbackQueue> callbacks = std::make_shared<CallbackQueue>();

    std::mutex mutex;
    // Hands resumed transfers from the callers' threads to the transfer thread, which takes the
    // whole list at once.
    std::vector<std::shared_ptr<TransferState>> starting;  // guarded by mutex
    bool stopping = false;                                 // guarded by mutex

    // Transfer thread only.
    std::unordered_map<CURL*, std::shared_ptr<TransferState>> active;

    void run(const std::filesystem::path& downloadDirectory);
    void begin(const std::shared_ptr<TransferState>& state, const std::filesystem::path& downloadDirectory);
    // How a transfer ended: libcurl's result, or stopped by the engine.
    enum class End { result, cancelled, timedOut };
    void finish(CURL* easy, CURLcode code, End end);
    // Milliseconds until the nearest idle deadline, at most the longest poll.
    int pollMilliseconds() const;
};

// Ends in one of two ways: the transfer is in `active` and finish() will complete it, or it has
// been completed here with an error.
void SessionEngine::Impl::begin(const std::shared_ptr<TransferState>& state,
                                const std::filesystem::path& downloadDirectory) {
    if (state->cancelRequested.load()) {
        completeTransfer(state, failure(cancelledError()));
        return;
    }
    if (auto error = prepare(*state, downloadDirectory)) {
        // Releases the handles and the temporary file before the handler can run. The easy handle
        // is not in the multi handle yet, so no removal is needed.
        state->curl.reset();
        completeTransfer(state, failure(std::move(*error)));
        return;
    }
    CURL* easy = state->curl->easy;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        state->curl.reset();
        completeTransfer(state, failure(makeURLError(NSURLErrorUnknown, "The transfer cannot be started.")));
        return;
    }
    active.emplace(easy, state);
}

void SessionEngine::Impl::finish(CURL* easy, CURLcode code, End end) {
    auto found = active.find(easy);
    if (found == active.end()) return;
    // Takes the reference out of the map before erasing the entry, since that may be the last one
    // keeping the state alive.
    std::shared_ptr<TransferState> state = std::move(found->second);
    active.erase(found);
    curl_multi_remove_handle(multi, easy);

    CurlTransfer& transfer = *state->curl;
    TransferOutcome outcome;
    // Cancellation is tested first, so it outranks both a timeout and a result from libcurl.
    if (end == End::cancelled || state->cancelRequested.load()) {
        outcome.error = cancelledError();
    } else if (end == End::timedOut) {
        outcome.error = makeURLError(NSURLErrorTimedOut, "The request timed out.");
    } else if (code != CURLE_OK) {
        outcome.error = transportError(code, transfer);
    } else {
        // Any complete HTTP answer is a success here, so a 404 reaches the caller as a response
        // with that status and not as an error.
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        // The effective URL is the last one after redirects. Its text belongs to the easy handle,
        // so it is parsed into a URL of its own before the handle is freed; the request's URL
        // stands in if there is none.
        std::optional<URL> answered = effective != nullptr ? URL::parse(effective) : std::nullopt;
        if (transfer.downloadFd >= 0) {
            int fd = transfer.downloadFd;
            // Cleared before closing, so the destructor does not close the same number again,
            // which might by then belong to another file.
            transfer.downloadFd = -1;
            // Some file systems report a delayed write error only at close, so a failure here
            // means the file may be incomplete. The path is kept, and the reset below deletes the
            // file.
            if (::close(fd) != 0) {
                transfer.writeFailed = true;
                outcome.error = makeURLError(NSURLErrorCannotWriteToFile, "The downloaded data could not be written.");
            } else {
                outcome.file = transfer.downloadPath;
                // Passes ownership of the file to the outcome; with the path left in place, the
                // reset below would delete the finished download.
                transfer.downloadPath.clear();
            }
        } else {
            outcome.data = std::move(transfer.received);
        }
        if (!outcome.error)
            outcome.response.emplace(answered.value_or(state->request.url()), static_cast<int>(status),
                                     HTTPHeaderFields::received(std::move(transfer.headers)));
    }
    state->curl.reset();
    completeTransfer(state, std::move(outcome));
}

int SessionEngine::Impl::pollMilliseconds() const {
    auto wait = std::chrono::milliseconds(kLongestPollMilliseconds);
    const auto now = SteadyClock::now();
    for (const auto& [easy, state] : active) {
        // Rounded up so that a remaining 0.4 ms becomes 1 ms; rounding down would give 0 and make
        // the loop spin until the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(state->curl->deadline() - now);
        // A deadline already passed gives 0. Otherwise the smallest wait is kept: with 2500 ms and
        // 300 ms left, the result goes from 1000 to 300.
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    return static_cast<int>(wait.count());
}

void SessionEngine::Impl::run(const std::filesystem::path& downloadDirectory) {
    for (;;) {
        std::vector<std::shared_ptr<TransferState>> batch;
        bool stop = false;
        {
            std::lock_guard lock(mutex);
            // Swapping keeps the lock short and leaves it free during begin(), which can run
            // handlers that start further transfers.
            batch.swap(starting);
            stop = stopping;
        }
        // Transfers not yet begun and those in progress all complete as cancelled. Since start()
        // checks `stopping` under the same mutex, nothing can be queued after this last swap.
        if (stop) {
            for (auto& state : batch) completeTransfer(state, failure(cancelledError()));
            // Handles are collected first because finish() erases from `active`, which would
            // invalidate the loop's iterator.
            std::vector<CURL*> handles;
            for (auto& [easy, state] : active) handles.push_back(easy);
            for (CURL* easy : handles) finish(easy, CURLE_OK, End::cancelled);
            return;
        }
        for (auto& state : batch) begin(state, downloadDirectory);

        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            // Both values are copied out before finish(), because removing the handle from the
            // multi handle invalidates the message.
            CURL* easy = message->easy_handle;
            CURLcode result = message->data.result;
            finish(easy, result, End::result);
        }

        // Cancelled and idle transfers end here, after libcurl had its chance
        // to move bytes (which would have counted as activity).
        const auto now = SteadyClock::now();
        // Gathered in a list for the same reason as at shutdown: finish() changes the map being
        // walked.
        std::vector<std::pair<CURL*, End>> ending;
        for (auto& [easy, state] : active) {
            if (state->cancelRequested.load(std::memory_order_acquire))
                ending.emplace_back(easy, End::cancelled);
            else if (now >= state->curl->deadline())
                ending.emplace_back(easy, End::timedOut);
        }
        for (auto [easy, end] : ending) finish(easy, CURLE_OK, end);

        // Sleeps until a socket is ready, the nearest deadline comes or another thread calls
        // curl_multi_wakeup. A wake-up sent before the poll begins makes it return at once, so a
        // start or cancel in that gap is not missed.
        curl_multi_poll(multi, nullptr, 0, pollMilliseconds(), nullptr);
    }
}

SessionEngine::SessionEngine(std::filesystem::path downloadDirectory)
    : impl_(std::make_unique<Impl>()), downloadDirectory_(std::move(downloadDirectory)) {
    ensureCurlInitialised();
    impl_->multi = curl_multi_init();
    if (impl_->multi == nullptr) throw std::runtime_error("cannot create a libcurl multi handle");
    // As many connections per server as the platform's URL loading opens by
    // default; further transfers wait for one of them to become free.
    curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaximumConnectionsPerHost);
    // Started before the transfer thread, which may post completions to it as soon as it runs.
    impl_->callbacks->startThread();
    // The raw pointer is enough because shutdown() joins this thread before the Impl is destroyed.
    // The directory is copied into the thread's own closure.
    impl_->transferThread = std::thread([impl = impl_.get(), directory = downloadDirectory_] { impl->run(directory); });
}

SessionEngine::~SessionEngine() {
    shutdown();
    // Allowed only after shutdown(): by then the transfer thread has ended and all easy handles
    // have been removed from the multi handle.
    curl_multi_cleanup(impl_->multi);
}

void SessionEngine::start(const std::shared_ptr<TransferState>& state) {
    {
        // The check and the push share one lock, so a transfer is either seen by the loop's last
        // pass or refused here and completed as cancelled.
        std::lock_guard lock(impl_->mutex);
        if (!impl_->stopping) {
            impl_->starting.push_back(state);
            curl_multi_wakeup(impl_->multi);
            return;
        }
    }
    completeTransfer(state, failure(cancelledError()));
}

void SessionEngine::wake() { curl_multi_wakeup(impl_->multi); }

void SessionEngine::post(std::function<void()> job) {
    // Once the callback thread has stopped, the job runs on the calling thread, so the handler
    // still gets its call.
    if (!impl_->callbacks->post(job)) job();
}

// The order matters: the transfer thread ends first and may still queue cancelled completions,
// then the callback queue runs what it holds and stops. A second call finds nothing left to join.
void SessionEngine::shutdown() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    curl_multi_wakeup(impl_->multi);
    if (impl_->transferThread.joinable()) impl_->transferThread.join();
    impl_->callbacks->stop();
}

}  // namespace foundation::detail
