// Per-test private folders for the file-provider framework's tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace fileprovider::testing {

// A fresh $XDG_DATA_HOME for one test, removed afterwards.
class PrivateDataHome {
public:
    PrivateDataHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fp-test.XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    }
    ~PrivateDataHome() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

}  // namespace fileprovider::testing
