// fileproviderctl's commands that the running file-provider service
// answers (domain ..., signal, evict, reimport, visible-url, identifier-for,
// items); the service is started when none answers.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fileproviderctl {

struct ServiceCommand {
    const char* name;
    const char* arguments;  // for the usage text
    // Takes the command's arguments and the --extension option; prints JSON
    // lines through `print`.  Throws a foundation::Error.
    std::function<void(const std::vector<std::string>& arguments,
                       const std::optional<std::filesystem::path>& extension,
                       const std::function<void(const nlohmann::ordered_json&)>& print)>
        run;
};

const std::vector<ServiceCommand>& serviceCommands();

}  // namespace fileproviderctl
