#pragma once
// The fetch step of install and upgrade: after the index and the embedded
// all-dependency lists agree on every digest, downloads the archives the
// package cache lacks or holds with a wrong digest.
#include <functional>
#include <string>
#include <vector>

#include "app/install_engine.hpp"
#include "sevenz/archive_arrivals.hpp"
#include "index/schema.hpp"

namespace tessary::install {

// Told of each listed archive once it is in the cache with its digest checked,
// on the thread that runs fetch_missing: the archives already there when the
// downloads begin, then each one as its download completes.
using cached_callback = std::function<void(const std::string& archive)>;

// Tells `arrivals` of each archive of `archives` (by its place in that list)
// as it is reported.
cached_callback tell_arrivals(const std::vector<std::string>& archives, archive_arrivals& arrivals);

// 0 when every listed archive is in the cache afterwards. Otherwise the
// message is on standard error and the result is 1 (digests disagree; nothing
// was requested) or 20 (no repository URL, index or download failure).
int fetch_missing(install_engine& engine, const std::vector<repository_entry>& entries,
                  const std::vector<std::string>& archives, const cached_callback& on_cached = {});

}  // namespace tessary::install
