// The service's exported object: one per accepted connection.
//
// A request (`unarchive`) returns at once; the extraction runs on a
// background task and replies exactly once from there.  It creates the
// destination folder beside the archive (ArchivePaths.h) and extracts into
// it with the tar engine over the POSIX operation set.  Replies: 0 and the
// folder's URL at the end of the archive; 11 when the destination exists;
// 9 when it cannot be created; 16 when the extraction cannot start, among
// others when the archive path names no regular file (the empty folder
// stays); 240 after a cancel (the folder is removed with what
// was extracted); the engine's code otherwise (the folder and what was
// extracted stay).  Every failure but the cancel is logged as "error: " and
// the code.
//
// Progress: after each data chunk the engine calls back; the requester is
// sent `unarchiveProgress:` with the bytes consumed when 0.1 s or more has
// passed since the last message of that request, and always for its first
// chunk.  Each request keeps its own progress state, so requests on one
// connection do not disturb each other's throttle.
//
// Cancellation: `cancelUnarchive` sets the object's cancel flag, which the
// running extraction reads after its current chunk and before each entry;
// each new request clears it.  A cancel that arrives when nothing runs only sets the flag.
//
// An extraction whose connection goes away runs to its end all the same;
// its progress messages and reply then go nowhere.  It holds an
// XPCTransaction, so the service process waits for it.
//
// THREAD-SAFETY: the messages arrive on the connection's thread; the
// extractions run on their own threads; the cancel flag is the only state
// they share, under its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Common/AppLog.h"
#include "OrvaneUnarchiver/Sources/OperationSet.h"
#include "OrvaneUnarchiver/Sources/OrvaneUnarchiverProtocol.h"
#include "OrvaneUnarchiver/Sources/TarContext.h"
#include "Platform/Foundation/XPC/XPCConnection.h"

namespace orvane {

class OrvaneUnarchiver final : public OrvaneUnarchiverProtocol,
                               public std::enable_shared_from_this<OrvaneUnarchiver> {
public:
    // Seconds on a monotonic clock; replaceable in tests.
    using Clock = std::function<double()>;
    static Clock systemClock();

    // The least time between two progress messages of a request.
    static constexpr double progressInterval = 0.1;

    explicit OrvaneUnarchiver(Clock clock = systemClock());

    void unarchive(const std::string& atPath, Completion completion) override;
    void cancelUnarchive() override;

    // The connection that carries this object (it owns the object).
    std::weak_ptr<foundation::XPCConnection> connection;

private:
    struct Request;

    std::pair<std::optional<foundation::URL>, std::int32_t> extract(const std::string& archivePath,
                                                                 Request& request);
    bool isCancelled();
    static int progress(TarContext* context, void* user);

    const AppLog logger{"OrvaneUnarchiver"};
    bool _isCancelled = false;  // guarded by _isCancelledLock
    std::mutex _isCancelledLock;
    const OperationSet* const ops;
    const Clock clock_;
};

}  // namespace orvane
