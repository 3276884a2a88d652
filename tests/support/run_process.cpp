// What both platforms' run_process share: the child's environment and
// copying a program into a scratch directory.
#include "tests/support/run_process.hpp"

#include <cstdlib>
#include <map>

#ifndef _WIN32
extern char** environ;  // <stdlib.h> declares it on Windows
#endif

namespace tessary::install::testing {

// The map answers lookups while order remembers when names were first seen, so the child gets its
// variables in the caller's order and not sorted.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::map<std::string, std::string> env;
    std::vector<std::string> order;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq);
        // If the caller's environment repeats a name, the first value is kept.
        if (env.emplace(name, entry.substr(eq + 1)).second) order.push_back(name);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            if (env.emplace(name, *value).second) {
                order.push_back(name);
            } else {
                env[name] = *value;
            }
        } else {
            // The name stays in order; the final loop skips names no longer in the map.
            env.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const std::string& name : order) {
        auto it = env.find(name);
        if (it != env.end()) out.push_back(name + "=" + it->second);
    }
    return out;
}

std::optional<std::string> crlf_to_lf(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a CR only right before an LF: "a\r\nb" becomes "a\nb", while a CR elsewhere is
        // kept as content. The LF test below looks at the input, not the output, so it still sees
        // the dropped CR.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return std::nullopt;
        out += text[i];
    }
    return out;
}

std::filesystem::path copy_executable_to(const std::filesystem::path& program, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path target = dir / program.filename();
    // A copy left from an earlier call is replaced. Failures here throw filesystem_error.
    std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::status(program).permissions());
    return target;
}

}  // namespace tessary::install::testing
