/*
 * Stores each text in the pool and returns a value that views it, usable only while the pool
 * lives.
 */
#include "repo/value_pool.hpp"

namespace tessary::install::repo {

maplume::value_t value_pool::text(std::string value) {
    held_.push_back(std::move(value));
    return {held_.back(), maplume::value_kind::string};
}

maplume::value_t value_pool::number(std::uint64_t value) {
    held_.push_back(std::to_string(value));
    return {held_.back(), maplume::value_kind::integer};
}

}  // namespace tessary::install::repo
