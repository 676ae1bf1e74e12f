// URL loading over HTTP and HTTPS: a session makes tasks (URLSessionTask.h)
// and runs them on one libcurl multi handle, so that its tasks share
// connections (a second request to the same server reuses the first one's
// connection when it is free) and many transfers run at once on one thread.
//
// Two forms of each operation:
//  - completion style: `dataTask`, `downloadTask`, `uploadTask` make a
//    suspended task; `resume()` starts it; its handler runs once on the
//    session's callback thread (see URLSessionTask.h for the exact rules).
//  - blocking: `data`, `download`, `upload` run one task and return its
//    answer, or throw its error (a `foundation::Error` in NSURLErrorDomain).
//    They honour the current foundation Task's cancellation: when that task
//    is cancelled -- before or during the call -- the transfer stops and the
//    call throws NSURLErrorCancelled (-999), the URL error every caller
//    already handles for a cancelled transfer, not CancellationError.
//
// Only http and https URLs are loaded (others fail with
// NSURLErrorUnsupportedURL); redirects are followed (at most 16) to http and
// https only.  TLS always verifies the peer's certificate chain and host
// name against the system's trust store; there is no way to turn that off.
// A request's timeout interval is an idle timeout (NSURLErrorTimedOut).
// Proxies are taken from the environment (http_proxy, https_proxy,
// no_proxy); localhost, 127.0.0.1 and ::1 are always reached directly.  At
// most 6 connections per server are open at once; further tasks wait for one.
//
// DOWNLOADS are written to a new file (mode 0600) in the session's download
// directory, by default the system's temporary directory.  The completion
// handler gets its path and may move (rename) it elsewhere; when the handler
// returns, the file is removed if it is still there.  The blocking form hands
// the file over as a `DownloadedFile`, which removes it when destroyed unless
// it was moved away or released.  Callers that rename the file into a
// directory of their own should give the session a download directory on the
// same file system.
//
// Nothing here logs; errors carry no query, header field or body.
//
// THREAD-SAFETY:
//  1. One session may be used from any number of threads at once: making,
//     resuming and cancelling tasks and the blocking calls are all safe
//     concurrently.
//  2. The session's transfer thread runs libcurl; no caller code runs on it.
//     Completion handlers run on one callback thread per session, one at a
//     time, with no lock held.
//  3. Destroying the session cancels its running tasks, runs every handler
//     still due (with -999 for the cancelled ones) and then returns; tasks
//     resumed afterwards complete with -999 at once.  Do not destroy a
//     session while a blocking call on it is in progress on another thread.
//
// EXAMPLE USAGE:
//   foundation::URLSession session;
//   foundation::URLRequest request(foundation::URL("https://example.org/api"));
//   request.setValue("Bearer " + token, "Authorization");
//   auto [body, response] = session.data(request);       // may throw Error
//
//   auto task = session.downloadTask(request, [](auto file, auto response, auto error) {
//       if (!error) std::filesystem::rename(*file, destination);
//   });
//   parent->addChild(task->progress(), 100);
//   task->resume();
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/HTTPURLResponse.h"
#include "Platform/Foundation/URLRequest.h"
#include "Platform/Foundation/URLSessionTask.h"

namespace foundation {

namespace detail {
class SessionEngine;
}

class URLSession {
public:
    using DataCompletion = std::function<void(std::vector<std::uint8_t> data,
                                              std::optional<HTTPURLResponse> response,
                                              std::optional<Error> error)>;
    using DownloadCompletion = std::function<void(std::optional<std::filesystem::path> location,
                                                  std::optional<HTTPURLResponse> response,
                                                  std::optional<Error> error)>;

    // A downloaded file owned by the caller: removed on destruction unless
    // moved away with moveTo() or given up with release().
    class DownloadedFile {
    public:
        explicit DownloadedFile(std::filesystem::path path) : path_(std::move(path)) {}
        DownloadedFile(DownloadedFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
        DownloadedFile& operator=(DownloadedFile&& other) noexcept;
        ~DownloadedFile();

        // Empty after moveTo() or release().
        const std::filesystem::path& path() const { return path_; }
        // Renames the file to `destination` (replacing a file there); throws
        // std::filesystem::filesystem_error when that fails, the file staying
        // owned here.
        void moveTo(const std::filesystem::path& destination);
        // Gives up ownership: the file stays where it is.
        std::filesystem::path release();

    private:
        std::filesystem::path path_;
    };

    struct DataResult {
        std::vector<std::uint8_t> data;
        HTTPURLResponse response;
    };
    struct DownloadResult {
        DownloadedFile file;
        HTTPURLResponse response;
    };

    // Downloads go to the system's temporary directory.
    URLSession();
    // Downloads go to `downloadDirectory`, which must exist.
    explicit URLSession(std::filesystem::path downloadDirectory);
    ~URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    // --- Completion style: suspended tasks -------------------------------

    std::shared_ptr<URLSessionTask> dataTask(const URLRequest& request, DataCompletion completion);
    std::shared_ptr<URLSessionTask> dataTask(const URL& url, DataCompletion completion);
    std::shared_ptr<URLSessionTask> downloadTask(const URLRequest& request, DownloadCompletion completion);
    std::shared_ptr<URLSessionTask> downloadTask(const URL& url, DownloadCompletion completion);
    // Sends `request` with the contents of `file` as its body, read in small
    // pieces while sending.  A file that cannot be opened fails the task with
    // NSURLErrorFileDoesNotExist or NSURLErrorNoPermissionsToReadFile.
    std::shared_ptr<URLSessionTask> uploadTask(const URLRequest& request, const std::filesystem::path& file,
                                               DataCompletion completion);

    // --- Blocking: one task each; throw Error ----------------------------

    DataResult data(const URLRequest& request);
    DownloadResult download(const URLRequest& request);
    DataResult upload(const URLRequest& request, const std::filesystem::path& file);

private:
    std::shared_ptr<detail::SessionEngine> engine_;
};

}  // namespace foundation
