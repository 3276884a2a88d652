#pragma once
// The fetch step of install and upgrade: after the index and the embedded
// all-dependency lists agree on every digest, downloads the archives the
// package cache lacks or holds with a wrong digest.
#include <string>
#include <vector>

#include "app/install_engine.hpp"
#include "index/schema.hpp"

namespace tessary::install {

// 0 when every listed archive is in the cache afterwards. Otherwise the
// message is on standard error and the result is 1 (digests disagree; nothing
// was requested) or 20 (no repository URL, index or download failure).
int fetch_missing(install_engine& engine, const std::vector<repository_entry>& entries,
                  const std::vector<std::string>& archives);

}  // namespace tessary::install
