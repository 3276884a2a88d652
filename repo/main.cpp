// tessary-repo: the publisher's side of a tessary-install repository.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maplume/number.hpp"
#include "repo/command_line.hpp"
#include "repo/counted.hpp"
#include "repo/ed25519_keys.hpp"
#include "repo/index_publisher.hpp"
#include "repo/package_builder.hpp"
#include "repo/repository_verifier.hpp"
#include "repo/trust_publisher.hpp"

namespace {

using namespace tessary::install::repo;

// Status 1 means the command met a refusal or failure, 2 that the command line itself was wrong,
// so a script can tell them apart.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

// Goes to standard output when help is asked for and to standard error when the command is
// missing. A new command needs a line here, a help text and a branch in main.
constexpr std::string_view usage_text =
    "usage: tessary-repo COMMAND [arguments] [options]\n"
    "commands:\n"
    "  keygen   make a key pair: an index-signing key or a root key\n"
    "  pack     turn a staging directory into a package archive\n"
    "  index    build, pack and sign the repository index\n"
    "  trust    write the next trust statement: new root keys or index key\n"
    "  verify   check a repository against a public key\n"
    "Run 'tessary-repo COMMAND --help' for the options of a command.\n";

// Returns the exit status so that a command can print and leave in one statement. Standard output
// is kept for results.
int report_failure(const std::string& message) {
    std::cerr << message << '\n';
    return exit_failed;
}

// Only the two file names are printed, never key bytes. The mode in the message is the one
// generate_key_pair passes when it creates the private file.
int run_keygen(const keygen_options& args) {
    const std::string& private_key = args.value<private_key_tag>();
    const std::string& public_key = args.value<public_key_tag>();
    auto s = generate_key_pair(private_key, public_key);
    if (!s) return report_failure(s.error());
    std::cout << "wrote " << private_key << " (private, mode 0600) and " << public_key << '\n';
    return exit_ok;
}

// Copies the parsed options into a request and leaves judging them to build_package; nothing is
// checked here, not even that the revision is a number.
int run_pack(const pack_options& args) {
    package_request request;
    request.staging = args.value<staging_tag>();
    request.repo_dir = args.value<repo_tag>();
    request.name = args.value<name_tag>();
    request.version = args.value<version_tag>();
    request.revision = args.value<revision_tag>();
    request.artifact = text_or_empty<artifact_tag>(args);
    request.rule = text_or_empty<rule_tag>(args);
    request.type = text_or_empty<type_tag>(args);
    request.category = text_or_empty<category_tag>(args);
    request.description = text_or_empty<description_tag>(args);
    // Without any --dep the request gets an empty list.
    request.dependencies = args.effective<dep_tag>().value_or(std::vector<std::string>{});
    auto archive = build_package(request);
    if (!archive) return report_failure(archive.error());
    std::cout << "packed " << archive.value() << '\n';
    return exit_ok;
}

// The usual variable for reproducible output: a fixed "made" time. False
// when it is set but no number.
bool made_time(std::chrono::system_clock::time_point& made) {
    // An unset or empty variable leaves made as the caller set it, which for an index is the
    // current time from index_request.
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
        const auto seconds = maplume::to_uint64(epoch);
        if (!seconds) return false;
        made = std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(*seconds)));
    }
    return true;
}

// A number of days from 1 to 36500, or the usage message.
std::optional<std::chrono::days> days_option(const std::string& text) {
    // 0 and 36501 are refused, 1 and 36500 pass. Text that is no number takes the same way out
    // with the same message. The upper limit also means the cast to a signed type loses nothing.
    const auto days = maplume::to_uint64(text);
    if (!days || *days == 0 || *days > 36500) {
        std::cerr << "--expires-in takes a number of days from 1 to 36500\n";
        return std::nullopt;
    }
    return std::chrono::days(static_cast<std::int64_t>(*days));
}

// --expires-in and $SOURCE_DATE_EPOCH into the request; the exit status
// when either is wrong.
template <class Options, class Request>
std::optional<int> read_dates(const Options& args, Request& request) {
    // Without --expires-in, valid_for keeps the request's own default, 30 days for an index. An
    // empty result tells the caller to go on; a bad option gives status 2, a bad SOURCE_DATE_EPOCH
    // status 1.
    if (const auto days_text = args.template effective<expires_in_tag>()) {
        const auto days = days_option(*days_text);
        if (!days) return exit_usage;
        request.valid_for = *days;
    }
    if (!made_time(request.made)) return report_failure("SOURCE_DATE_EPOCH must be a number of seconds");
    return std::nullopt;
}

int run_index(const index_options& args) {
    index_request request;
    request.repo_dir = args.value<dir_tag>();
    request.private_key = args.value<key_tag>();
    request.variant = args.value<variant_tag>();
    request.base_url = text_or_empty<base_url_tag>(args);
    request.virustotal_file = text_or_empty<virustotal_tag>(args);
    // Dates are settled before publish_index is called, so a wrong value ends the command before
    // the repository is touched.
    if (const auto refused = read_dates(args, request)) return *refused;
    auto count = publish_index(request);
    if (!count) return report_failure(count.error());
    std::cout << "indexed " << counted(count.value(), "archive") << "; signed index.7z\n";
    return exit_ok;
}

int run_verify(const verify_options& args) {
    // The report carries a list of problems rather than a single error, and each is printed before
    // the command fails. The number of archives is shown only when the list is empty.
    auto report = verify_repository(args.value<dir_tag>(), args.value<key_tag>(), text_or_empty<variant_tag>(args));
    for (const auto& problem : report.problems) std::cerr << problem << '\n';
    if (!report.problems.empty()) return exit_failed;
    std::cout << "verified " << counted(report.archives, "archive") << '\n';
    return exit_ok;
}

int run_trust(const trust_options& args) {
    statement_request request;
    request.repo_dir = args.value<dir_tag>();
    request.first_key = args.value<key_tag>();
    // --root and --sign may be repeated and become lists of paths; left out, they give empty
    // lists, which are passed on as they are.
    for (const std::string& root : args.effective<root_tag>().value_or(std::vector<std::string>{}))
        request.root_keys.emplace_back(root);
    for (const std::string& signer : args.effective<sign_tag>().value_or(std::vector<std::string>{}))
        request.signing_keys.emplace_back(signer);
    // Only the form is checked: text such as "two" is a usage error. Whether the number suits the
    // count of root keys is not looked at in this function.
    const auto threshold = maplume::to_uint64(args.value<threshold_tag>());
    if (!threshold) {
        std::cerr << "--threshold takes a number\n";
        return exit_usage;
    }
    request.threshold = *threshold;
    request.index_key = args.value<index_key_tag>();
    if (const auto refused = read_dates(args, request)) return *refused;
    auto made = publish_statement(request);
    if (!made) return report_failure(made.error());
    // The figures come from the statement that was made, not from the options. Three root keys and
    // a threshold of 2 read "3 root keys, 2 to sign the next statement".
    std::cout << "wrote " << tessary::install::trust_statement_name(made->version) << " and its signatures: "
              << counted(made->root_keys.size(), "root key") << ", " << made->threshold
              << " to sign the next statement, valid until " << made->expires << '\n';
    return exit_ok;
}

// Reads the words after the command word against the command's option set and
// runs it: usage errors exit 2, --help prints the command's help.
template <class Options>
int parse_and_run(std::string_view help, const Options& option_set, const std::vector<std::string>& words,
                  int (*run)(const Options&)) {
    std::string error;
    // help does double duty: it is printed for --help and is also what command_syntax receives for
    // the parser, so the help texts below are more than display text.
    const Options args = argvine::parse(&error, "--", words, option_set, command_syntax(help));
    if (!error.empty()) {
        std::cerr << error << '\n';
        return exit_usage;
    }
    // Looked at after the error, so a line the parser rejects prints its error and exits 2 even if
    // it also asks for help.
    if (args.template effective<argvine::details::help_tag>().value_or(false)) {
        std::cout << help;
        return exit_ok;
    }
    return run(args);
}

// generate_key_pair keeps the promises made here, the mode 0600 and the refusal to replace files,
// so a change there must be made in this text too.
constexpr std::string_view keygen_help =
    "usage: tessary-repo keygen --private-key FILE --public-key FILE\n"
    "Makes an Ed25519 key pair, for signing the index or as a root key of trust\n"
    "statements. The private key is written with mode 0600 and never shown; the\n"
    "public key (PEM, SubjectPublicKeyInfo) is what the installer's\n"
    "TESSARY_INDEX_PUBLIC_KEY_FILE build setting and 'trust' take.\n"
    "Existing files are never replaced.\n";

constexpr std::string_view pack_help =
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
    "  --description TEXT    one-line description\n";

// The default of 30 days is written out here but set by valid_for in index_request, and the two
// must be changed together. The variant names and the closing slash of the base URL are checked in
// publish_index, not by the parser.
constexpr std::string_view index_help =
    "usage: tessary-repo index DIR --variant shared|static --key PRIVATE.pem\n"
    "                          [--base-url URL] [--virustotal FILE] [--expires-in DAYS]\n"
    "Builds index.json from every archive under DIR, packs it as DIR/index.7z\n"
    "and signs that as DIR/index.7z.sig. Refuses archives whose dependencies\n"
    "are missing, disagree with the published files or form a cycle.\n"
    "  --variant NAME        the installation tree: shared or static\n"
    "  --key FILE            Ed25519 private key (PEM): the index key the newest\n"
    "                        trust statement in DIR names, if there is one\n"
    "  --base-url URL        where clients download archives from (ends with /)\n"
    "  --virustotal FILE     reports: JSON shaped like index.json, of which each\n"
    "                        archive's \"path\" and \"virustotal\" are used\n"
    "  --expires-in DAYS     installers refuse the index once this many days have\n"
    "                        passed since it was made (default 30); the time made\n"
    "                        is now, or $SOURCE_DATE_EPOCH when set\n";

// --expires-in takes the same range here as for index, 1 to 36500, since both commands go through
// read_dates; the default differs.
constexpr std::string_view trust_help =
    "usage: tessary-repo trust DIR --key FIRST.pem --root PUBLIC.pem [--root ...]\n"
    "                          --threshold N --index-key PUBLIC.pem --sign PRIVATE.pem\n"
    "                          [--sign ...] [--expires-in DAYS]\n"
    "Writes DIR/trust-N.json and its signatures DIR/trust-N.json.sig, the\n"
    "statement after the newest in DIR: these root keys, N of which must sign\n"
    "the statement after it, and the key that signs the index from now on.\n"
    "Refused unless the signing keys meet the threshold of the statement\n"
    "before it and its own.\n"
    "  --key FILE            the public key installers are built with (statement 1)\n"
    "  --root FILE           a root key of the new statement (public PEM), repeatable\n"
    "  --threshold N         how many root keys must sign the next statement\n"
    "  --index-key FILE      the public key that signs the index from now on\n"
    "  --sign FILE           a root private key to sign with, repeatable\n"
    "  --expires-in DAYS     installers accept no new index under it once this many\n"
    "                        days have passed (default 365); from now, or\n"
    "                        $SOURCE_DATE_EPOCH when set\n";

constexpr std::string_view verify_help =
    "usage: tessary-repo verify DIR --key PUBLIC.pem [--variant shared|static]\n"
    "Follows DIR's trust statements from the key, as an installer built with it\n"
    "does, and checks DIR/index.7z.sig against the index key of the newest, every\n"
    "archive's size and sha256 against the index, and that the index and the\n"
    "archives' dependency lists agree as the installer requires before it downloads.\n"
    "  --key FILE            the Ed25519 public key installers are built with (PEM)\n"
    "  --variant NAME        the tree the index must belong to\n";

}  // namespace

int main(int argc, char** argv) {
    // argv[1] is read below, so a call without a command has to leave here.
    if (argc < 2) {
        std::cerr << usage_text;
        return exit_usage;
    }
    std::string_view word = argv[1];
    // These words stand in place of a command; --help after a command is handled by parse_and_run
    // instead.
    if (word == "--help" || word == "-h" || word == "help") {
        std::cout << usage_text;
        return exit_ok;
    }
    // The program name and the command word are dropped: for "tessary-repo index DIR --variant
    // static", argc is 5 and words holds DIR, --variant and static. With an argc of 2 it is empty.
    const std::vector<std::string> words(argv + 2, argv + argc);
    // Each branch ties together a help text, an option set and a function. parse_and_run deduces
    // its option type from both the set and the function, so a mismatched pair does not compile.
    if (word == "keygen") return parse_and_run(keygen_help, keygen_option_set(), words, run_keygen);
    if (word == "pack") return parse_and_run(pack_help, pack_option_set(), words, run_pack);
    if (word == "index") return parse_and_run(index_help, index_option_set(), words, run_index);
    if (word == "verify") return parse_and_run(verify_help, verify_option_set(), words, run_verify);
    if (word == "trust") return parse_and_run(trust_help, trust_option_set(), words, run_trust);
    std::cerr << "unknown command: " << word << '\n';
    return exit_usage;
}
