#pragma once
// Pieces shared by the end-to-end tests: repositories published with
// tessary-repo, a root holding a copy of the installer, runs of it against a
// repository URL, and background runs that a test can kill by PID.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/run_process.hpp"
#include "tests/support/sevenzip_fixture.hpp"

namespace tessary::install::e2e {

namespace fs = std::filesystem;
using env_list = std::vector<std::pair<std::string, std::optional<std::string>>>;

fs::path signing_key();
fs::path trusted_key();

// A repository directory filled by tessary-repo pack/index.
class published_repo {
public:
    published_repo(fs::path dir, fs::path staging, std::string variant);

    // Packs the files as NAME-VERSION-REVISION.7z; returns the archive path.
    std::string pack(const std::string& name, const std::string& version, const std::string& revision,
                     const fixture7z::file_list& files, const std::vector<std::string>& deps = {},
                     const std::string& description = "");
    // Packs a staging directory that the caller filled.
    std::string pack_dir(const fs::path& stage, const std::string& name, const std::string& version,
                         const std::string& revision, const std::vector<std::string>& deps = {},
                         const std::string& description = "");
    // Signs the index (and checks it as a client would, unless `verify` is
    // false); `env` is given to the publisher's tool (e.g. SOURCE_DATE_EPOCH),
    // `options` added to its command.
    void index(const std::string& base_url = "", const env_list& env = {},
               const std::vector<std::string>& options = {}, bool verify = true);

    // Writes the next trust statement (tessary-repo trust): the root keys
    // and the index key as public PEM files, signed by the private ones.
    void trust(const std::vector<fs::path>& roots, int threshold, const fs::path& index_key,
               const std::vector<fs::path>& signers, const std::vector<std::string>& options = {},
               const env_list& env = {});
    // The private key index() signs with from now on (the test key until then).
    void sign_index_with(fs::path private_key) { signing_key_ = std::move(private_key); }

    const fs::path& dir() const { return dir_; }
    std::string sha256(const std::string& archive) const;

private:
    fs::path dir_;
    fs::path staging_;
    std::string variant_;
    fs::path signing_key_ = signing_key();
};

// Makes dir/NAME.pem and dir/NAME.pub.pem with tessary-repo keygen; returns
// the private one.
fs::path make_key_pair(const fs::path& dir, const std::string& name);
inline fs::path public_half(const fs::path& private_key) {
    fs::path pub = private_key;
    pub.replace_extension(".pub.pem");
    return pub;
}

// A fresh root with the test-key installer in it.
class installer_root {
public:
    explicit installer_root(fs::path root);
    const fs::path& root() const { return root_; }
    const fs::path& installer() const { return installer_; }
    fs::path tree(const std::string& variant = "shared") const { return root_ / variant; }

    // Runs the installer with only the given repository variables set.
    testing::process_result run(std::vector<std::string> args, const env_list& env = {},
                                const std::string& input = "") const;
    std::vector<std::string> argv(std::vector<std::string> args) const;

private:
    fs::path root_;
    fs::path installer_;
};

// Environment for an installer run: repository variables cleared, then `env`, then SSL_CERT_FILE.
env_list installer_environment(const env_list& env);

// A child process in the background with output to files; killed or waited for by its PID.
class background_run {
public:
    background_run(const std::vector<std::string>& argv, const env_list& env, const fs::path& output_dir);
    ~background_run();
    background_run(const background_run&) = delete;
    background_run& operator=(const background_run&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void kill_now();
    void send(int signal);
    // Exit status, or -1 when it was killed by a signal (or did not end in time and was killed).
    int wait(std::chrono::seconds limit = std::chrono::seconds(60));
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    fs::path out_;
    fs::path err_;
};

// Polls until `done` holds or the limit passes; returns the last result.
template <typename F>
bool wait_for(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Files under dir (recursively) whose name starts with ".tmp.".
std::vector<std::string> temporary_files(const fs::path& dir);
// Bytes that do not compress, from a fixed seed.
std::string noise(std::size_t size, unsigned seed);

}  // namespace tessary::install::e2e
