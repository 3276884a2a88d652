/*
 * Runs the publisher's tool and the installer as separate processes for the tests. A repository is
 * filled by packing first and indexing after, and a failed publishing step throws, so a test stops
 * there. Foreground installer runs pass through one environment builder that clears inherited
 * repository URLs and supplies a CA file. Background runs fork directly, because a test needs the
 * PID to signal; they record whether the child was reaped, and the calls that signal or wait
 * depend on that flag.
 */
#include "tests/e2e/e2e_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

#include "common/sha256.hpp"
#include "tests/e2e/nginx_server.hpp"

extern char** environ;

namespace tessary::install::e2e {

namespace {

testing::process_result run_repo_tool(std::vector<std::string> args, const env_list& env = {}) {
    args.insert(args.begin(), TESSARY_BINARY_DIR "/tessary-repo");
    testing::process_options options;
    options.environment = env;
    return testing::run_process(args, options);
}

void require(const testing::process_result& r, const std::string& what) {
    if (r.exit_status != 0) throw std::runtime_error(what + " failed: " + r.err);
}

}  // namespace

fs::path signing_key() { return fs::path(TESSARY_TEST_KEY_DIR) / "index-private.pem"; }
fs::path trusted_key() { return fs::path(TESSARY_TEST_KEY_DIR) / "index-public.pem"; }

published_repo::published_repo(fs::path dir, fs::path staging, std::string variant)
    : dir_(std::move(dir)), staging_(std::move(staging)), variant_(std::move(variant)) {
    fs::create_directories(dir_);
    fs::create_directories(staging_);
}

std::string published_repo::pack(const std::string& name, const std::string& version, const std::string& revision,
                                  const fixture7z::file_list& files, const std::vector<std::string>& deps,
                                  const std::string& description) {
    const fs::path stage = staging_ / (name + "-" + version + "-" + revision);
    for (const auto& [path, bytes] : files) fixture7z::write_file(stage / path, bytes);
    return pack_dir(stage, name, version, revision, deps, description);
}

std::string published_repo::pack_dir(const fs::path& stage, const std::string& name, const std::string& version,
                                     const std::string& revision, const std::vector<std::string>& deps,
                                     const std::string& description) {
    std::vector<std::string> args{"pack",      stage.string(), "--repo",     dir_.string(), "--name",
                                  name,        "--version",    version,      "--revision",  revision,
                                  "--artifact", "dll"};
    if (!description.empty()) {
        args.push_back("--description");
        args.push_back(description);
    }
    for (const std::string& d : deps) {
        args.push_back("--dep");
        args.push_back(d);
    }
    require(run_repo_tool(args), "tessary-repo pack " + name);
    // Built here, not read from the tool's output, so it must follow the tool's naming. It is a
    // bare file name, which sha256() joins to the repository directory.
    return name + "-" + version + "-" + revision + ".7z";
}

void published_repo::index(const std::string& base_url, const env_list& env,
                           const std::vector<std::string>& options, bool verify) {
    std::vector<std::string> args{"index", dir_.string(), "--variant", variant_, "--key", signing_key_.string()};
    if (!base_url.empty()) {
        args.push_back("--base-url");
        args.push_back(base_url);
    }
    args.insert(args.end(), options.begin(), options.end());
    require(run_repo_tool(args, env), "tessary-repo index");
    // The check uses the fixed test public key, whatever key signing_key_ names, and is not given
    // env.
    if (verify)
        require(run_repo_tool({"verify", dir_.string(), "--key", trusted_key().string(), "--variant", variant_}),
            "tessary-repo verify");
}

void published_repo::trust(const std::vector<fs::path>& roots, int threshold, const fs::path& index_key,
                           const std::vector<fs::path>& signers, const std::vector<std::string>& options,
                           const env_list& env) {
    std::vector<std::string> args{"trust",         dir_.string(),           "--key",       trusted_key().string(),
                                  "--threshold",   std::to_string(threshold), "--index-key", index_key.string()};
    for (const fs::path& root : roots) args.insert(args.end(), {"--root", root.string()});
    for (const fs::path& signer : signers) args.insert(args.end(), {"--sign", signer.string()});
    args.insert(args.end(), options.begin(), options.end());
    require(run_repo_tool(args, env), "tessary-repo trust");
}

fs::path make_key_pair(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    const fs::path private_key = dir / (name + ".pem");
    require(run_repo_tool({"keygen", "--private-key", private_key.string(), "--public-key",
                           public_half(private_key).string()}),
            "tessary-repo keygen");
    return private_key;
}

std::string published_repo::sha256(const std::string& archive) const {
    return sha256_file(dir_ / archive).value();
}

installer_root::installer_root(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_);
    // canonical() needs an existing directory, so this follows the creation. Without it, paths in
    // the installer's messages could differ from those a test expects when a parent is a link.
    root_ = fs::canonical(root_);
    installer_ = testing::copy_executable_to(TESSARY_TESTKEY_INSTALLER, root_);
}

env_list installer_environment(const env_list& env) {
    // nullopt means unset, so a repository URL in the developer's shell does not reach the
    // installer.
    env_list all{{"TESSARY_REPO_URL", std::nullopt},
                 {"TESSARY_REPO_URL_SHARED", std::nullopt},
                 {"TESSARY_REPO_URL_STATIC", std::nullopt}};
    all.insert(all.end(), env.begin(), env.end());
    // A test may trust another CA for a server of its own.
    bool has_ca = false;
    // An entry without a value counts too: a test can run the installer with SSL_CERT_FILE unset.
    for (const auto& [k, v] : env) has_ca = has_ca || k == "SSL_CERT_FILE";
    if (!has_ca) all.emplace_back("SSL_CERT_FILE", e2e_ca_file().string());
    return all;
}

std::vector<std::string> installer_root::argv(std::vector<std::string> args) const {
    args.insert(args.begin(), installer_.string());
    return args;
}

testing::process_result installer_root::run(std::vector<std::string> args, const env_list& env,
                                            const std::string& input) const {
    testing::process_options options;
    options.environment = installer_environment(env);
    options.input = input;
    options.timeout = std::chrono::milliseconds(90000);
    return testing::run_process(argv(std::move(args)), options);
}

background_run::background_run(const std::vector<std::string>& argv, const env_list& env,
                               const fs::path& output_dir)
    : out_(output_dir / "out.txt"), err_(output_dir / "err.txt") {
    fs::create_directories(output_dir);
    // The environment is built before fork: only async-signal-safe calls in the child.
    std::vector<std::string> entries;
    // Inherited variables that env names are dropped here, and the next loop adds back those with
    // a value. So a nullopt entry ends up unset.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto& [k, v] : env) overridden = overridden || k == key;
        if (!overridden) entries.push_back(entry);
    }
    for (const auto& [k, v] : env) {
        if (v) entries.push_back(k + "=" + *v);
    }
    // These pointers lead into the strings of entries, which must not change or move until execve
    // has run.
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    // Converted before the fork because string() allocates memory.
    const std::string out = out_.string();
    const std::string err = err_.string();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The death signal keeps the child from outliving a crashed test. Linux sends it when the
    // thread that forked ends, so that thread must last as long as the run.
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // With /dev/null as input, a prompt reads end of file instead of waiting for a terminal.
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit skips the exit handlers and stream buffers copied from the parent. wait() reports
        // 126 for a failed open and 127 for a failed execve.
        if (in < 0 || o < 0 || e < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
}

background_run::~background_run() {
    if (!reaped_ && pid_ > 0) {
        kill_now();
    }
}

bool background_run::running() {
    if (reaped_) return false;
    // WNOHANG gives 0 while the child runs. Once it is reaped its status is kept for wait(), as
    // waitpid can collect it only once.
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

void background_run::send(int signal) {
    // After reaping, the system may give the PID to another process, so no signal goes out then.
    if (!reaped_) ::kill(pid_, signal);
}

void background_run::kill_now() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
}

int background_run::wait(std::chrono::seconds limit) {
    // Polling through running() also fills status_. On a timeout the kill leaves a signal status,
    // hence -1; a child that exits just before the kill still yields its own exit status.
    if (!wait_for([&] { return !running(); }, limit)) kill_now();
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string background_run::out() const {
    // While the child runs this may be a part of the output, and it is empty until the child has
    // created the file.
    try { return fixture7z::read_file(out_); } catch (...) { return {}; }
}
std::string background_run::err() const {
    try { return fixture7z::read_file(err_); } catch (...) { return {}; }
}

std::vector<std::string> temporary_files(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return found;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        if (e.path().filename().string().rfind(".tmp.", 0) == 0) found.push_back(e.path().string());
    }
    return found;
}

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    // Eight bytes come from each draw, low byte first, so a seed gives the same bytes on every
    // machine. A size that is not a multiple of 8 ends in zeros: 20 gives 16 random bytes and 4
    // zeros.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = generator();
        for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<char>(v >> (8 * b));
    }
    return bytes;
}

}  // namespace tessary::install::e2e
