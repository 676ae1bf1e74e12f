// orvane-fileproviderd: the per-user file-provider system service.
//
//   orvane-fileproviderd [--extension PATH]
//
// Serves the file-provider domains of the user on the socket
// $XDG_RUNTIME_DIR/Orvane/fileproviderd.socket (see FileProviderService.h
// and Platform/FileProvider/README.md).  `--extension` names the plug-in of
// domains added without one; by default it is libOrvaneFileProvider.so beside
// the program, or the one the build made.  A domain whose extension refuses
// for want of the user gets its authentication sheet through
// orvane-fileprovider-ui and libOrvaneFileProviderAction.so (beside the
// program, else the ones the build made).  A second instance for the same
// user leaves at once (status 0); SIGTERM and SIGINT end the service.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "Platform/FileProvider/Folder/FuseFolders.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/Framework/ServiceProtocol.h"
#include "Platform/FileProvider/System/FileProviderService.h"
#include "Platform/FileProvider/System/ServiceEndpoint.h"
#include "Platform/FileProvider/System/PluginLoader.h"

namespace {

std::filesystem::path defaultExtensionPath() {
    return fileprovider::PluginLoader::besideProgram("libOrvaneFileProvider.so", ORVANE_BUILT_EXTENSION_PATH);
}

// The private runtime folder: made 0700 when missing; refused when it is
// not ours or others may enter it.
void preparePrivateFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot make " + folder.string() + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
        throw std::runtime_error(folder.string() + " is not a private folder of this user");
    }
}

int run(int argc, char** argv) {
    fileprovider::FileProviderService::Options options;
    options.defaultExtension = defaultExtensionPath();
    // The UI process and the action extension beside the program, else the
    // ones the build made.
    options.actionUIProgram =
        fileprovider::PluginLoader::besideProgram("orvane-fileprovider-ui", ORVANE_BUILT_ACTION_UI_PATH);
    options.defaultActionExtension =
        fileprovider::PluginLoader::besideProgram("libOrvaneFileProviderAction.so", ORVANE_BUILT_ACTION_EXTENSION_PATH);
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--extension" && i + 1 < argc) {
            options.defaultExtension = argv[++i];
        } else {
            std::cerr << "usage: orvane-fileproviderd [--extension PATH]\n";
            return 2;
        }
    }

    // Signals are taken by sigwait below, never by another thread.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const auto folder = fileprovider::systemServiceRuntimeDirectory();
    preparePrivateFolder(folder);
    const auto lockPath = folder / "fileproviderd.lock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) throw std::runtime_error("cannot open " + lockPath.string() + ": " + std::strerror(errno));
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::cerr << "orvane-fileproviderd: already running for this user\n";
        return 0;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock, 0) == 0) {
        [[maybe_unused]] const auto written = ::write(lock, pid.data(), pid.size());
    }

    auto service = fileprovider::FileProviderService::make(options);
    // Each connected domain's folder is mounted at its user-visible root.
    auto folders = std::make_shared<fileprovider::FuseFolders>(service, fileprovider::FuseFolders::Options{});
    service->setFrontEnd(folders);
    service->start();
    const auto socket = fileprovider::systemServiceSocketPath();
    auto listener = foundation::XPCListener::named(socket.string(), ::geteuid());
    listener->setDelegate(std::make_shared<fileprovider::ServiceListenerDelegate>(service));
    listener->resume();
    std::cerr << "orvane-fileproviderd: listening on " << socket.string() << std::endl;

    int received = 0;
    while (sigwait(&stopping, &received) != 0) {
    }
    listener->invalidate();
    service->stop();
    folders->stop();
    std::cerr << "orvane-fileproviderd: stopped" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    try {
        status = run(argc, argv);
    } catch (...) {
        std::cerr << "orvane-fileproviderd: " << fileprovider::describe(foundation::toError(std::current_exception()))
                  << '\n';
        status = 1;
    }
    std::cerr.flush();
    // Extensions may still run work of their own; their state is committed.
    std::_Exit(status);
}
