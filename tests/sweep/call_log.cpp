/*
 * Turns logged file calls into lines of tab-separated text and reads them back. The first field
 * tags the line: C for a call, S for the call a run stopped before, T for the total and V for a
 * size after a volume flush. C and S lines share one layout, written by call_fields and read by
 * position in parse_call, so the two must change together. Reading is strict, except that an
 * unfinished last line is dropped.
 */
#include "tests/sweep/call_log.hpp"

#include <charconv>
#include <stdexcept>

namespace tessary::install::sweep {
namespace {

// Paths are logged as UTF-8 on every platform, whatever the native encoding; from_utf8 is the way
// back.
std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Keeps empty fields, since an empty saved or destination must still hold its place: "a", tab,
// tab, "b" gives three fields. Even an empty line gives one, so f[0] exists for every line. The
// views point into the caller's text and must not outlive it.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0;;) {
        const std::size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
        if (tab == std::string_view::npos) return out;
        at = tab + 1;
    }
}

// The whole field must be digits that fit 64 bits: "12x" stops before the end and throws, as do an
// empty field and an overflow.
std::uint64_t number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size())
        throw std::runtime_error("call log: not a number: " + std::string(text));
    return value;
}

std::string call_fields(const logged_call& c) {
    std::string line = std::to_string(c.seq) + '\t' + std::to_string(c.counted) + '\t' + c.operation + '\t' +
                       (c.truncate ? "t" : "-");
    for (const path_state& s : {c.at, c.at_destination}) {
        // The tab and the kind are appended separately, because adding two chars would give an
        // integer.
        line += '\t';
        line += s.kind;
        line += '\t' + std::to_string(s.inode) + '\t' + std::to_string(s.size);
    }
    return line + '\t' + c.saved + '\t' + utf8(c.path) + '\t' + utf8(c.destination) + '\n';
}

logged_call parse_call(const std::vector<std::string_view>& f) {
    // The tag, four fields of the call itself, three for each of the two path states, then saved
    // and the two paths: 1 + 4 + 6 + 3 = 14.
    if (f.size() != 14) throw std::runtime_error("call log: a call line of " + std::to_string(f.size()) + " fields");
    logged_call c;
    c.seq = number(f[1]);
    c.counted = number(f[2]);
    c.operation = f[3];
    c.truncate = f[4] == "t";
    c.at = {f[5].empty() ? 'n' : f[5][0], number(f[6]), number(f[7])};
    c.at_destination = {f[8].empty() ? 'n' : f[8][0], number(f[9]), number(f[10])};
    c.saved = f[11];
    c.path = from_utf8(f[12]);
    c.destination = from_utf8(f[13]);
    return c;
}

}  // namespace

bool changes_disk(const file_call& call) {
    switch (call.operation) {
        case file_operation::create:
        case file_operation::write:
        case file_operation::flush:
        case file_operation::rename:
        case file_operation::remove:
        case file_operation::make_directory:
        case file_operation::flush_volume:
            return true;
        case file_operation::open:
            // An open counts only when it is for writing, so read-only opens don't shift the stop
            // numbers.
            return call.for_writing;
        default:
            return false;
    }
}

std::string_view operation_name(file_operation operation) {
    switch (operation) {
        case file_operation::create: return "create";
        case file_operation::write: return "write";
        case file_operation::flush: return "flush";
        case file_operation::close: return "close";
        case file_operation::rename: return "rename";
        case file_operation::remove: return "remove";
        case file_operation::read_link: return "read_link";
        case file_operation::status: return "status";
        case file_operation::open: return "open";
        case file_operation::read: return "read";
        case file_operation::make_directory: return "make_directory";
        case file_operation::list: return "list";
        case file_operation::flush_volume: return "flush_volume";
    }
    return "?";
}

std::string format_call(const logged_call& call) { return "C\t" + call_fields(call); }
std::string format_stop(const logged_call& call) { return "S\t" + call_fields(call); }
std::string format_total(std::uint64_t total) { return "T\t" + std::to_string(total) + '\n'; }
std::string format_durable(const durable_size& size) {
    return "V\t" + std::to_string(size.after_seq) + '\t' + std::to_string(size.inode) + '\t' +
           std::to_string(size.size) + '\n';
}

call_log parse_call_log(const std::string& text) {
    call_log log;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        // A line cut short was being written when the run stopped.
        if (end == std::string::npos) break;
        const std::vector<std::string_view> f = fields(std::string_view(text).substr(at, end - at));
        at = end + 1;
        if (f[0] == "C") {
            log.calls.push_back(parse_call(f));
        } else if (f[0] == "S") {
            log.stopped_at = parse_call(f);
        } else if (f[0] == "T" && f.size() == 2) {
            log.total = number(f[1]);
        } else if (f[0] == "V" && f.size() == 4) {
            // The line has the flush's number first, but durable_size has it last, hence f[1] at
            // the end.
            log.volume_flushed.push_back({number(f[2]), number(f[3]), number(f[1])});
        } else {
            throw std::runtime_error("call log: unknown line");
        }
    }
    return log;
}

}  // namespace tessary::install::sweep
