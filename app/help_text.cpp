// Usage text and help listing.
#include "app/help_text.hpp"

namespace tessary::install {

// This text is written by hand, not derived from the option table, so a change to a command or
// option has to be repeated here. With an empty argv0 the command lines simply start with three
// spaces.
std::string usage_text(std::string_view argv0) {
    const std::string a(argv0);
    std::string out;
    out += "Tessary package installer 0.1.0\n\n";
    out += "Usage:\n";
    out += "  " + a + " install <package-name> [options]\n";
    out += "  " + a + " uninstall <package-name> [options]\n";
    out += "  " + a + " upgrade <package-name> [options]\n";
    out += "  " + a + " plan <package-name> [options]\n";
    out += "  " + a + " update [options]\n";
    out += "  " + a + " list [--installed | --available] [options]\n\n";
    out += "Root is dirname(exe). Prefix is {root}/shared or {root}/static.\n";
    out += "  --vshared         use {root}/shared (default)\n";
    out += "  --vstatic         use {root}/static\n";
    out += "  --repo=URL        override CDN URL for the selected tree\n";
    out += "  --dryrun          plan only, no download or unpack\n";
    out += "  --yes / -y        do not prompt\n";
    out += "  --help / -h       show help\n";
    return out;
}

// Built from the options that `parsed` carries, unlike usage_text. run_installer calls it only
// after parsing has left no error.
std::string help_listing(std::string_view argv0, const program_options& parsed) {
    return argvine::help_text(argv0, parsed);
}

}  // namespace tessary::install
