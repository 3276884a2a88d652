#include "archive/recorded_files.hpp"

#include <optional>
#include <utility>

#include "archive/file_list.hpp"
#include "common/path_text.hpp"
#include "common/same_file.hpp"

namespace tessary::install {
namespace {

std::string last_name(const std::filesystem::path& file) {
    return name_key(path_text(file.filename()), native_name_matching);
}

bool may_be_alias(const std::string& name) {
    return native_name_matching == name_matching::windows && name.find('~') != std::string::npos;
}

// Where a listed line lands, lexically; what lies outside the tree is no one's.
std::optional<std::filesystem::path> in_tree(const std::filesystem::path& tree, const std::string& line) {
    std::filesystem::path file = (tree / std::filesystem::path(std::u8string(line.begin(), line.end()))).lexically_normal();
    if (!file.has_filename()) file = file.parent_path();
    const std::filesystem::path relative = file.lexically_relative(tree);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    return file;
}

}  // namespace

recorded_files::recorded_files(std::filesystem::path tree, installed_list records)
    : tree_(std::move(tree)), records_(std::move(records)) {}

void recorded_files::read_lists() {
    read_ = true;
    for (std::size_t r = 0; r < records_.size(); ++r) {
        const result<std::vector<std::string>> files =
            installed_file_list(tree_, records_[r].path, records_[r].sha256);
        if (!files) continue;  // a list that cannot be read claims nothing
        for (const std::string& line : *files) {
            std::optional<std::filesystem::path> file = in_tree(tree_, line);
            if (!file) continue;
            const std::string name = last_name(*file);
            if (may_be_alias(name)) {
                aliases_.emplace_back(r, std::move(*file));
            } else {
                by_name_.emplace(name, std::make_pair(r, std::move(*file)));
            }
        }
    }
}

std::vector<std::string> recorded_files::sharing(const std::vector<std::string>& files) {
    if (records_.empty()) return {};
    if (!read_) read_lists();
    std::vector<bool> shares(records_.size(), false);
    for (const std::string& line : files) {
        const std::optional<std::filesystem::path> file = in_tree(tree_, line);
        if (!file) continue;
        const auto check = [&](const std::pair<std::size_t, std::filesystem::path>& theirs) {
            if (!shares[theirs.first] && same_file(*file, theirs.second)) shares[theirs.first] = true;
        };
        const std::string name = last_name(*file);
        if (may_be_alias(name)) {
            for (const auto& [key, theirs] : by_name_) check(theirs);
        } else {
            const auto [first, last] = by_name_.equal_range(name);
            for (auto at = first; at != last; ++at) check(at->second);
        }
        for (const auto& theirs : aliases_) check(theirs);
    }
    std::vector<std::string> archives;
    for (std::size_t r = 0; r < records_.size(); ++r) {
        if (shares[r]) archives.push_back(records_[r].path);
    }
    return archives;
}

}  // namespace tessary::install
