#pragma once
// The six commands and the parsed option values handed to the engine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::install {

enum class command : int {
    install = 0,
    uninstall = 1,
    upgrade = 2,
    plan = 3,
    update = 4,
    list = 5,
};

// "install", "uninstall", "upgrade", "plan", "update", "list".
std::string_view to_string(command c) noexcept;

// The command for exactly one of the six texts (case-sensitive, whole text).
std::optional<command> command_from_text(std::string_view text) noexcept;

// One member per option except help, in declaration order. Each holds the
// option's effective value: the value given on the command line, else the
// default, else nothing. connections is always present (6 unless given).
struct global_options {
    std::optional<command> cmd;
    std::optional<std::string> package;
    std::optional<std::string> repo;
    std::optional<bool> vshared;
    std::optional<bool> vstatic;
    std::optional<bool> dryrun;
    std::optional<bool> json;
    std::optional<bool> yes;
    std::optional<bool> force;
    std::optional<bool> verbose;
    std::optional<std::uint64_t> connections = 6;
    std::optional<bool> installed;
    std::optional<bool> available;
};

// A boolean option counts as set only when present and true
// (--vstatic=false is present but not set).
inline bool is_set(const std::optional<bool>& flag) noexcept { return flag.has_value() && *flag; }

}  // namespace tessary::install
