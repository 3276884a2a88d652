#pragma once
// Records hold their scalars as views; a pool owns the texts that the
// publisher makes up itself (digests, sizes, names) while a record is written.
#include <cstdint>
#include <deque>
#include <string>

#include "maplume/value.hpp"

namespace tessary::install::repo {

class value_pool {
public:
    maplume::value_t text(std::string value);
    maplume::value_t number(std::uint64_t value);

private:
    std::deque<std::string> held_;  // a deque never moves its elements
};

}  // namespace tessary::install::repo
