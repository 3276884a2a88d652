#pragma once
// A repository for command tests: package archives built at test time with
// their meta- files, a signed index over them, both served from /repo/ on the
// loopback HTTPS server, and a fresh root holding a copy of the installer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sha256.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/sevenzip_fixture.hpp"

namespace tessary::install::testing {

namespace fs = std::filesystem;

struct test_package {
    test_package(std::string path_text, std::string name_text, std::vector<std::string> direct,
                 std::vector<std::string> below, fixture7z::file_list files, bool with_digest = true)
        : path(std::move(path_text)),
          name(std::move(name_text)),
          deps(std::move(direct)),
          alldeps(std::move(below)),
          payload(std::move(files)),
          index_digest(with_digest) {}

    std::string path;
    std::string name;
    std::vector<std::string> deps;     // direct
    std::vector<std::string> alldeps;  // everything below
    fixture7z::file_list payload;      // also its meta-files.txt, in this order
    bool index_digest = true;          // false: the index entry carries no sha256
    std::string artifact = "lib";
    std::string broken_bytes;  // when set, published instead of an archive (the index describes these bytes)
    std::string sha256;  // of the archive as built
    std::uint64_t size = 0;
};

inline std::string json_strings(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items) out += (out.size() > 1 ? ",\"" : "\"") + item + "\"";
    return out + "]";
}

class package_repo_test : public ::testing::Test {
protected:
    scratch_dir scratch;
    https_test_server server;
    fs::path root;
    fs::path tree;
    fs::path installer;
    std::vector<test_package> catalogue;  // as last published
    int generation = 0;

    void SetUp() override {
        fs::create_directories(scratch.path() / "root");
        root = fs::canonical(scratch.path() / "root");
        tree = root / "shared";
        installer = copy_executable_to(TESSARY_TESTKEY_INSTALLER, root);
    }

    const test_package* find(const std::string& path) const {
        for (const test_package& p : catalogue)
            if (p.path == path) return &p;
        return nullptr;
    }

    // Builds every archive, signs an index over them and serves it all; what
    // was served before under other paths stays available.
    void publish(std::vector<test_package> packages) {
        const fs::path dir = scratch.path() / ("published-" + std::to_string(++generation));
        for (test_package& p : packages) {
            std::string files;
            for (const auto& [name, bytes] : p.payload) files += name + "\n";
            fixture7z::file_list content = p.payload;
            content.push_back({"meta-info.json", R"({"schema_version":1,"name":")" + p.name + R"(","artifact":")" +
                                                     p.artifact + "\"}"});
            content.push_back({"meta-deps.json", R"({"schema_version":1,"archives":)" + json_strings(p.deps) + "}"});
            std::string alldeps;
            for (const std::string& dep : p.alldeps)
                alldeps += std::string(alldeps.empty() ? "" : ",") + R"({"path":")" + dep + "\"}";
            content.push_back({"meta-alldeps.json", R"({"schema_version":1,"archives":[)" + alldeps + "]}"});
            content.push_back({"meta-files.txt", files});
            // An unchanged package keeps its archive, and so its digest, from
            // one publication to the next.
            std::string identity;
            for (const auto& [name, bytes] : content) identity += name + '\0' + bytes + '\0';
            fs::path file = dir / p.path;
            const auto earlier = built_.find(p.path);
            if (!p.broken_bytes.empty()) {
                fixture7z::write_file(file, p.broken_bytes);
            } else if (earlier != built_.end() && earlier->second.first == identity) {
                file = earlier->second.second;
            } else {
                ASSERT_TRUE(fixture7z::make_7z_from_files(file, content));
                built_[p.path] = {identity, file};
            }
            p.sha256 = sha256_file(file).value();
            p.size = fs::file_size(file);
            server.serve("/repo/" + p.path, fixture7z::read_file(file));
        }
        catalogue = std::move(packages);
        ASSERT_TRUE(fixture7z::make_signed_index(dir, index_json()));
        server.serve("/repo/index.7z", fixture7z::read_file(dir / "index.7z"));
        server.serve("/repo/index.7z.sig", fixture7z::read_file(dir / "index.7z.sig"));
    }

    std::string digest_field(const test_package& p) const {
        return p.index_digest ? R"(,"sha256":")" + p.sha256 + "\"" : std::string();
    }

    std::string index_json() const {
        std::string entries;
        for (const test_package& p : catalogue) {
            std::string alldeps;
            for (const std::string& dep : p.alldeps) {
                const test_package* d = find(dep);
                alldeps += std::string(alldeps.empty() ? "" : ",") + R"({"path":")" + dep + "\"" +
                           (d ? R"(,"size":)" + std::to_string(d->size) + digest_field(*d) : std::string()) + "}";
            }
            entries += std::string(entries.empty() ? "" : ",\n") + R"({"path":")" + p.path + R"(","name":")" +
                       p.name + R"(","artifact":")" + p.artifact + R"(","version":"1","revision":1,"size":)" +
                       std::to_string(p.size) + digest_field(p) + R"(,"meta_deps":{"archives":)" +
                       json_strings(p.deps) + R"(},"meta_alldeps":{"archives":[)" + alldeps + "]}}";
        }
        return R"({"schema_version":1,"variant":"shared","base_url":"","archives":[)" + entries + "]}";
    }

    // `environment` comes on top of the repository's.
    process_result run(std::vector<std::string> args, std::string input = {},
                       const std::vector<std::pair<std::string, std::optional<std::string>>>& environment = {}) {
        args.insert(args.begin(), installer.string());
        process_options options;
        options.input = std::move(input);
        options.environment = {{"TESSARY_REPO_URL", server.url("/repo/")},
                               {"TESSARY_REPO_URL_SHARED", std::nullopt},
                               {"TESSARY_REPO_URL_STATIC", std::nullopt},
                               {"SSL_CERT_FILE", test_ca_file().string()}};
        options.environment.insert(options.environment.end(), environment.begin(), environment.end());
        return run_process(args, options);
    }

    // Runs a command that must succeed.
    void must(std::vector<std::string> args) {
        const process_result r = run(args);
        ASSERT_EQ(r.exit_status, 0) << args[0] << ": " << r.out << r.err;
    }

    std::string installed_list() const { return fixture7z::read_file(tree / "installed.list"); }

    // "path sha256\n" per archive, with the digest the index gives now.
    std::string records(const std::vector<std::string>& paths) const {
        std::string out;
        for (const std::string& path : paths) {
            const test_package* p = find(path);
            out += path + (p && p->index_digest ? " " + p->sha256 : std::string()) + "\n";
        }
        return out;
    }

    // The files packages put into the tree: everything but the tree's own
    // files, the kept file lists and the package cache.
    std::map<std::string, std::string> payload_files() const {
        std::map<std::string, std::string> all = fixture7z::snapshot_tree(tree);
        std::erase_if(all, [](const auto& e) {
            const std::string& name = e.first;
            return name == ".lock" || name == "installed.list" || name == "index.7z" || name == "index.7z.sig" ||
                   name == "packages" || name.starts_with("packages/") || name == "installed.files" ||
                   name.starts_with("installed.files/");
        });
        return all;
    }

    std::string heading(const std::string& verb) const {
        return verb + " shared  (" + tree.string() + "):\n";
    }

private:
    std::map<std::string, std::pair<std::string, fs::path>> built_;  // path -> (content, archive file)
};

}  // namespace tessary::install::testing
