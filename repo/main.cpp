// tessary-repo: the publisher's side of a tessary-install repository.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "maplume/number.hpp"
#include "repo/command_line.hpp"
#include "repo/ed25519_keys.hpp"
#include "repo/index_publisher.hpp"
#include "repo/package_builder.hpp"
#include "repo/repository_verifier.hpp"

namespace {

using namespace tessary::install::repo;

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

constexpr std::string_view usage_text =
    "usage: tessary-repo COMMAND [arguments] [options]\n"
    "commands:\n"
    "  keygen   make the index-signing key pair\n"
    "  pack     turn a staging directory into a package archive\n"
    "  index    build, pack and sign the repository index\n"
    "  verify   check a repository against a public key\n"
    "Run 'tessary-repo COMMAND --help' for the options of a command.\n";

struct command_def {
    std::string_view name;
    std::string_view help;
    std::vector<option_spec> options;
    std::size_t positionals;
    int (*run)(const parsed_args&);
};

int report_failure(const std::string& message) {
    std::cerr << message << '\n';
    return exit_failed;
}

int run_keygen(const parsed_args& args) {
    auto s = generate_key_pair(args.get("private-key"), args.get("public-key"));
    if (!s) return report_failure(s.error());
    std::cout << "wrote " << args.get("private-key") << " (private, mode 0600) and "
              << args.get("public-key") << '\n';
    return exit_ok;
}

int run_pack(const parsed_args& args) {
    package_request request;
    request.staging = args.positionals[0];
    request.repo_dir = args.get("repo");
    request.name = args.get("name");
    request.version = args.get("version");
    request.revision = args.get("revision");
    request.artifact = args.get("artifact");
    request.rule = args.get("rule");
    request.type = args.get("type");
    request.category = args.get("category");
    request.description = args.get("description");
    request.dependencies = args.all("dep");
    auto archive = build_package(request);
    if (!archive) return report_failure(archive.error());
    std::cout << "packed " << archive.value() << '\n';
    return exit_ok;
}

int run_index(const parsed_args& args) {
    index_request request;
    request.repo_dir = args.positionals[0];
    request.private_key = args.get("key");
    request.variant = args.get("variant");
    request.base_url = args.get("base-url");
    request.virustotal_file = args.get("virustotal");
    if (args.has("expires-in")) {
        const auto days = maplume::to_uint64(args.get("expires-in"));
        if (!days || *days == 0 || *days > 36500) {
            std::cerr << "--expires-in takes a number of days from 1 to 36500\n";
            return exit_usage;
        }
        request.valid_for = std::chrono::days(static_cast<std::int64_t>(*days));
    }
    // The usual variable for reproducible output: a fixed "made" time.
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
        const auto seconds = maplume::to_uint64(epoch);
        if (!seconds) return report_failure("SOURCE_DATE_EPOCH must be a number of seconds");
        request.made = std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(*seconds)));
    }
    auto count = publish_index(request);
    if (!count) return report_failure(count.error());
    std::cout << "indexed " << count.value() << " archives; signed index.7z\n";
    return exit_ok;
}

int run_verify(const parsed_args& args) {
    auto report = verify_repository(args.positionals[0], args.get("key"), args.get("variant"));
    for (const auto& problem : report.problems) std::cerr << problem << '\n';
    if (!report.problems.empty()) return exit_failed;
    std::cout << "verified " << report.archives << " archives\n";
    return exit_ok;
}

const std::array<command_def, 4>& commands() {
    static const std::array<command_def, 4> table{{
        {"keygen",
         "usage: tessary-repo keygen --private-key FILE --public-key FILE\n"
         "Makes an Ed25519 index-signing key pair. The private key is written with\n"
         "mode 0600 and never shown; the public key (PEM, SubjectPublicKeyInfo) is\n"
         "what the installer's TESSARY_INDEX_PUBLIC_KEY_FILE build setting takes.\n"
         "Existing files are never replaced.\n",
         {{"private-key"}, {"public-key"}},
         0,
         run_keygen},
        {"pack",
         "usage: tessary-repo pack STAGING --repo DIR --name NAME --version VERSION\n"
         "                         --revision N [options]\n"
         "Packs STAGING (laid out as in the installation tree) into\n"
         "DIR/NAME-VERSION-REVISION.7z with meta-info.json, meta-deps.json,\n"
         "meta-alldeps.json and meta-files.txt.\n"
         "  --repo DIR            repository directory: output and dependencies\n"
         "  --name NAME           package name\n"
         "  --version VERSION     digits separated by dots, e.g. 1.3.1\n"
         "  --revision N          build revision (decimal)\n"
         "  --dep DEP             a dependency, repeatable: an archive path in the\n"
         "                        repository, or NAME or NAME@VERSION for its newest release\n"
         "  --artifact TEXT       artifact kind, e.g. exe, dll, dev\n"
         "  --rule TEXT           build rule (with the artifact: RULE#ARTIFACT)\n"
         "  --type TEXT           package type\n"
         "  --category TEXT       package category\n"
         "  --description TEXT    one-line description\n",
         {{"repo"}, {"name"}, {"version"}, {"revision"}, {"dep", true, true}, {"artifact"},
          {"rule"}, {"type"}, {"category"}, {"description"}},
         1,
         run_pack},
        {"index",
         "usage: tessary-repo index DIR --variant shared|static --key PRIVATE.pem\n"
         "                          [--base-url URL] [--virustotal FILE] [--expires-in DAYS]\n"
         "Builds index.json from every archive under DIR, packs it as DIR/index.7z\n"
         "and signs that as DIR/index.7z.sig. Refuses archives whose dependencies\n"
         "are missing, disagree with the published files or form a cycle.\n"
         "  --variant NAME        the installation tree: shared or static\n"
         "  --key FILE            Ed25519 private key (PEM)\n"
         "  --base-url URL        where clients download archives from (ends with /)\n"
         "  --virustotal FILE     reports: JSON shaped like index.json, of which each\n"
         "                        archive's \"path\" and \"virustotal\" are used\n"
         "  --expires-in DAYS     installers refuse the index once this many days have\n"
         "                        passed since it was made (default 30); the time made\n"
         "                        is now, or $SOURCE_DATE_EPOCH when set\n",
         {{"variant"}, {"key"}, {"base-url"}, {"virustotal"}, {"expires-in"}},
         1,
         run_index},
        {"verify",
         "usage: tessary-repo verify DIR --key PUBLIC.pem [--variant shared|static]\n"
         "Checks DIR/index.7z.sig against the key, every archive's size and sha256\n"
         "against the index, and that the index and the archives' dependency lists\n"
         "agree as the installer requires before it downloads.\n"
         "  --key FILE            Ed25519 public key (PEM)\n"
         "  --variant NAME        the tree the index must belong to\n",
         {{"key"}, {"variant"}},
         1,
         run_verify},
    }};
    return table;
}

// Options every command needs; pack's optional texts may stay empty.
const std::vector<std::string_view>& required_options(std::string_view command) {
    static const std::vector<std::string_view> keygen{"private-key", "public-key"};
    static const std::vector<std::string_view> pack{"repo", "name", "version", "revision"};
    static const std::vector<std::string_view> index{"variant", "key"};
    static const std::vector<std::string_view> verify{"key"};
    if (command == "keygen") return keygen;
    if (command == "pack") return pack;
    if (command == "index") return index;
    return verify;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << usage_text;
        return exit_usage;
    }
    std::string_view word = argv[1];
    if (word == "--help" || word == "-h" || word == "help") {
        std::cout << usage_text;
        return exit_ok;
    }
    const command_def* command = nullptr;
    for (const auto& c : commands())
        if (c.name == word) command = &c;
    if (!command) {
        std::cerr << "unknown command: " << word << '\n';
        return exit_usage;
    }

    std::vector<std::string> words(argv + 2, argv + argc);
    auto args = parse_args(words, command->options);
    if (!args) {
        std::cerr << args.error() << '\n';
        return exit_usage;
    }
    if (args->help) {
        std::cout << command->help;
        return exit_ok;
    }
    if (args->positionals.size() != command->positionals) {
        std::cerr << command->help;
        return exit_usage;
    }
    for (auto name : required_options(command->name)) {
        if (args->get(name).empty()) {
            std::cerr << "missing option --" << name << '\n';
            return exit_usage;
        }
    }
    return command->run(args.value());
}
