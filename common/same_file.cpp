/*
 * Reduces a path to a key, so that asking whether two paths are one file becomes comparing keys. A
 * key is the file's identity when the file system gives one, else text built from the normalised
 * path, name by name, under the chosen matching rules. The set applies the same rules in two
 * stages: the last names of the expected paths are gathered first, then inserted paths are
 * filtered by them, and only those that pass cost a file-system lookup.
 */
#include "common/same_file.hpp"

#include <array>
#include <functional>
#include <optional>

#include "common/path_parts.hpp"

namespace tessary::install {
namespace {

// Bytes outside A to Z pass unchanged, so UTF-8 sequences stay whole whatever the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string path_bytes(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

std::string name_key(std::string_view name, name_matching matching) {
    std::string key(name);
    if (matching == name_matching::exact) return key;
    while (!key.empty() && (key.back() == '.' || key.back() == ' ')) key.pop_back();
    for (char& c : key) c = ascii_lower(c);
    return key;
}

std::string relative_key(std::string_view path, name_matching matching) {
    std::string key;
    for (const std::string_view part : split_path(path)) {
        if (part.empty() || part == ".") continue;
        // ".." skips name_key, which under the Windows rules would strip it to nothing and turn
        // "a/../b" into "a/b".
        std::string name = part == ".." ? std::string(part) : name_key(part, matching);
        // "..." is "." to Windows once its dots are dropped.
        if (name.empty()) continue;
        if (!key.empty()) key += '/';
        key += name;
    }
    return key;
}

// "Aux .txt" is cut to "Aux ", which name_key makes "aux": a device. "com10" is none, since its
// size is 5 and its fourth character is no superscript.
bool is_windows_device_name(std::string_view name) {
    // The part before the first dot decides, trailing spaces dropped.
    std::string base = name_key(name.substr(0, name.find('.')), name_matching::windows);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    static constexpr std::array<std::string_view, 3> plain{"con", "prn", "aux"};
    for (const std::string_view device : plain) {
        if (base == device) return true;
    }
    if (base == "nul") return true;
    if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' && base[3] <= '9')
        return true;
    // COM and LPT with a superscript digit (U+00B9, U+00B2, U+00B3) are devices too.
    if (base.size() == 5 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] == '\xC2' &&
        (base[4] == '\xB9' || base[4] == '\xB2' || base[4] == '\xB3'))
        return true;
    return false;
}

std::size_t file_key_hash::operator()(const file_key& key) const noexcept {
    if (const file_identity* id = std::get_if<file_identity>(&key)) return file_identity_hash{}(*id);
    return std::hash<std::string>{}(std::get<std::string>(key));
}

file_key key_of(const std::filesystem::path& path, name_matching matching) {
    std::optional<file_identity> identity;
    // identify returns a true value on failure; then, or when it finds no identity, the text key
    // below is used. An identity never equals a text key, so a key taken while a file exists no
    // longer matches one taken after its removal.
    if (!identify(path, identity) && identity) return *identity;
    const std::filesystem::path normal = path.lexically_normal();
    const std::string root = path_bytes(normal.root_path());
    // The root is keyed apart from the names: under exact matching "/opt/x/../a" normalises to
    // "/opt/a" and gives "/" + "opt/a".
    std::string key = name_key(root, matching) + relative_key(path_bytes(normal.relative_path()), matching);
    return key;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b, name_matching matching) {
    return key_of(a, matching) == key_of(b, matching);
}

namespace {

// The last name of a path text, "." and empty names skipped.
std::string_view last_name(std::string_view path) {
    // Walks back from the end: in "a/b/." the first name is ".", so end moves to 3 and the next is
    // "b".
    std::size_t end = path.size();
    while (end > 0) {
        const std::size_t cut = path.find_last_of("/\\", end - 1);
        const std::size_t begin = cut == std::string_view::npos ? 0 : cut + 1;
        const std::string_view name = path.substr(begin, end - begin);
        if (!name.empty() && name != ".") return name;
        if (cut == std::string_view::npos) break;
        end = cut;
    }
    return {};
}

std::string last_name_key(const std::filesystem::path& path, name_matching matching) {
    const std::string key = relative_key(path_bytes(path.relative_path()), matching);
    const std::size_t slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

}  // namespace

// A '~' only marks a possible 8.3 alias; a false match costs one lookup, not a wrong answer.
bool same_file_set::may_be_short_name(std::string_view name) const {
    return matching_ == name_matching::windows && name.find('~') != std::string_view::npos;
}

void same_file_set::expect(const std::filesystem::path& path) {
    const std::string last = last_name_key(path, matching_);
    if (may_be_short_name(last)) {
        // The name the file is stored under is the one others list.
        std::filesystem::path real;
        if (!real_path(path, real)) last_names_.insert(last_name_key(real, matching_));
    }
    // The name as given is kept too, for when real_path fails or others list the alias itself.
    last_names_.insert(last);
}

void same_file_set::insert(const std::filesystem::path& base, std::string_view relative) {
    // The last name is found in the text; only a candidate becomes a path.
    const std::string_view last = last_name(relative);
    const std::string key = last == ".." ? std::string(last) : name_key(last, matching_);
    // An alias can't be matched by its text, so it goes on to key_of, where the identity decides.
    if (!last_names_.contains(key) && !may_be_short_name(key)) return;
    keys_.insert(key_of(base / std::filesystem::path(std::u8string(relative.begin(), relative.end())), matching_));
}

bool same_file_set::contains(const std::filesystem::path& path) const {
    // With nothing inserted, the lookup in key_of is spared.
    return !keys_.empty() && keys_.contains(key_of(path, matching_));
}

}  // namespace tessary::install
