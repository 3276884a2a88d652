// tessary-repo as a publisher uses it: every test runs the built program and
// checks its output with the installer's own readers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sevenz/archive_reader.hpp"
#include "sevenz/decode_threads.hpp"
#include "sevenz/decoded_archive.hpp"
#include "archive/extract.hpp"
#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "index/index_dates.hpp"
#include "index/schema.hpp"
#include "index/signed_index.hpp"
#include "tests/repo/repo_tool.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/raw_7z.hpp"
#include "tests/support/sevenzip_fixture.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;
using fixture7z::read_file;
using fixture7z::write_file;
using repo_testing::run_on_path;
using tool_result = testing::process_result;
namespace raw7z = testing::raw7z;

// The index test opens the signed pair through open_signed_index, which is given no key, so the
// installer code built into these tests must already accept this one.
const fs::path test_private_key = fs::path(TESSARY_TEST_KEY_DIR) / "index-private.pem";
const fs::path test_public_key = fs::path(TESSARY_TEST_KEY_DIR) / "index-public.pem";

// Runs the tool with default options. Tests that need their own environment or a longer timeout
// call run_repo_tool directly.
tool_result repo_tool(std::vector<std::string> args) { return repo_testing::run_repo_tool(std::move(args)); }

// Reads one entry of an archive into a record. It returns a value, so it can only note failures
// with EXPECT; a caller then gets a record that may be empty and should check list sizes, or use
// at(), before reading elements.
template <class Record>
Record parse_entry(const fs::path& archive, const char* entry) {
    Record record;
    auto bytes = read_entry_from_file(archive, entry);
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error());
    if (bytes.ok()) EXPECT_TRUE(maplume::parse(std::move(bytes.value()), record)) << entry;
    return record;
}

// Every test gets its own scratch directory and an empty repository inside it. The helpers return
// the tool's result instead of asserting on it, so the same call serves tests that expect success
// and tests that expect a refusal.
class RepoToolTest : public ::testing::Test {
protected:
    fixture7z::scratch_dir scratch;
    fs::path repo = scratch.path() / "repo";

    void SetUp() override { fs::create_directories(repo); }

    // A staging directory holding the files (relative path -> bytes).
    fs::path stage(const std::string& name, const fixture7z::file_list& files) {
        // Calling this twice with one name adds to the directory that is already there: files of
        // the same path are overwritten, others stay. A test that reuses a name for a different
        // payload has to remove the directory first.
        fs::path dir = scratch.path() / ("stage-" + name);
        fs::create_directories(dir);
        for (const auto& [path, bytes] : files) write_file(dir / path, bytes);
        return dir;
    }

    // Without files the payload is one DLL whose content is the name followed by the version. The
    // revision is not part of it, so two revisions of one version carry the same payload.
    tool_result pack(const std::string& name, const std::string& version, const std::string& revision,
                     std::vector<std::string> deps = {}, const fixture7z::file_list& files = {}) {
        fs::path dir = stage(name + "-" + version + "-" + revision,
                             files.empty() ? fixture7z::file_list{{"bin/" + name + ".dll", name + version}}
                                           : files);
        std::vector<std::string> args{"pack",      dir.string(), "--repo",     repo.string(),
                                      "--name",    name,         "--version",  version,
                                      "--revision", revision};
        for (const auto& d : deps) {
            args.push_back("--dep");
            args.push_back(d);
        }
        return repo_tool(args);
    }

    tool_result index(const fs::path& key = test_private_key) {
        return repo_tool({"index", repo.string(), "--variant", "shared", "--key", key.string()});
    }
    tool_result verify(const fs::path& key = test_public_key) {
        return repo_tool({"verify", repo.string(), "--key", key.string()});
    }
};

TEST_F(RepoToolTest, KeygenWritesAnOwnerOnlyPrivateKeyAndNeverShowsIt) {
    fs::path priv = scratch.path() / "keys" / "index-private.pem", pub = scratch.path() / "keys" / "index-public.pem";
    fs::create_directories(priv.parent_path());
    auto made = repo_tool({"keygen", "--private-key", priv.string(), "--public-key", pub.string()});
    ASSERT_EQ(made.exit_status, 0) << made.err;

    struct stat st {};
    ASSERT_EQ(::stat(priv.c_str(), &st), 0);
    // The mask keeps the nine permission bits, so the comparison fails on any access for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string private_pem = read_file(priv), public_pem = read_file(pub);
    // The first line of a PEM file is the same for every key of its kind, so the sample is taken
    // from the line after it, where the encoded key begins.
    std::string secret_line = private_pem.substr(private_pem.find('\n') + 1, 40);
    EXPECT_EQ(made.out.find(secret_line), std::string::npos);
    EXPECT_EQ(made.err.find(secret_line), std::string::npos);
    // The form the installer's build setting embeds: one base64 line, 113 bytes.
    EXPECT_EQ(public_pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    // The sum is 26 characters for the BEGIN line, 60 of base64 for the 44 encoded bytes and 24
    // for the END line, plus three newlines: 27 + 61 + 25 = 113.
    EXPECT_EQ(public_pem.size(), 113u);

    // The pair signs and verifies a repository together.
    ASSERT_EQ(pack("zlib", "1.3.1", "1").exit_status, 0);
    ASSERT_EQ(index(priv).exit_status, 0);
    EXPECT_EQ(verify(pub).exit_status, 0);

    // A signing key others can read is refused rather than used.
    fs::permissions(priv, fs::perms::group_read, fs::perm_options::add);
    auto exposed = index(priv);
    EXPECT_EQ(exposed.exit_status, 1);
    EXPECT_EQ(exposed.err, "private key is accessible by others: " + priv.string() + " (chmod 600 it)\n");
    fs::permissions(priv, fs::perms::group_read, fs::perm_options::remove);

    // Both files exist by now. The tool must stop before it writes either, and the comparison with
    // the saved text below shows that the private key was left as it was.
    auto again = repo_tool({"keygen", "--private-key", priv.string(), "--public-key", pub.string()});
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_EQ(again.err, "refusing to overwrite existing key file: " + priv.string() + "\n");
    EXPECT_EQ(read_file(priv), private_pem);
}

TEST_F(RepoToolTest, PackedArchivePassesTheToolTestAndUnpacksByteIdentical) {
    // The length is passed because a plain literal would end at the zero byte after MZ. The 13
    // bytes are the twelve written out plus the literal's own closing zero.
    fixture7z::file_list files{{"bin/tool.exe", std::string("MZ\0\x01\xff binary", 13)},
                               {"bin/meta-tool.exe", "not metadata: below the top level"},
                               {"share/doc/tool/README", "read me\r\n"},
                               {"share/empty.txt", ""},
                               {"top.txt", std::string(100000, 'x')}};
    fs::path staging = stage("tool", files);
    // A directory with nothing in it appears in no file path, so it survives only if directories
    // are packed and listed in their own right.
    fs::create_directories(staging / "var" / "empty-dir");
    auto packed = repo_tool({"pack", staging.string(), "--repo", repo.string(), "--name", "tool",
                             "--version", "2.10.0", "--revision", "3", "--artifact", "exe",
                             "--rule", "tool", "--description", "a \"quoted\" tool"});
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    EXPECT_EQ(packed.out, "packed tool-2.10.0-3.7z\n");
    fs::path archive = repo / "tool-2.10.0-3.7z";

    // A check by 7zz itself, independent of the installer's reader that the rest of the test
    // relies on.
    EXPECT_EQ(run_on_path("7zz", {"t", archive.string()}).exit_status, 0);
    // Names are stored with "/": the reader matches them byte for byte.
    EXPECT_TRUE(read_entry_from_file(archive, "share/doc/tool/README").ok());

    fs::path unpacked = scratch.path() / "unpacked";
    auto extracted = extract_archive(archive, unpacked, {});
    ASSERT_TRUE(extracted.ok()) << extracted.error();
    EXPECT_EQ(fixture7z::snapshot_tree(unpacked), fixture7z::snapshot_tree(staging));

    auto listed = read_entry_from_file(archive, "meta-files.txt");
    ASSERT_TRUE(listed.ok());
    // Files come first in sorted order, then directories in reverse order. A directory thus
    // follows everything inside it: var/empty-dir precedes var, and share/doc/tool precedes
    // share/doc and share. Whoever removes the entries from top to bottom finds each directory
    // already emptied of listed items.
    EXPECT_EQ(listed.value(),
              "bin/meta-tool.exe\nbin/tool.exe\nshare/doc/tool/README\nshare/empty.txt\ntop.txt\n"
              "var/empty-dir\nvar\nshare/doc/tool\nshare/doc\nshare\nbin\n");

    auto info = parse_entry<meta_info>(archive, "meta-info.json");
    EXPECT_EQ(info.name.str(), "tool");
    EXPECT_EQ(info.version.str(), "2.10.0");
    // The revision was given as text on the command line but has to be stored as a JSON number.
    // u64_or_zero alone would not tell which of the two it is.
    EXPECT_EQ(info.revision.kind, maplume::value_kind::integer);
    EXPECT_EQ(maplume::u64_or_zero(info.revision), 3u);
    EXPECT_EQ(info.artifact.str(), "exe");
    EXPECT_EQ(info.rule.str(), "tool");
    // The quotes have to be escaped when the JSON is written, and come back unchanged when it is
    // parsed.
    EXPECT_EQ(info.description.str(), "a \"quoted\" tool");
}

// A payload larger than a few blocks is packed in blocks that each start
// afresh, so the installer decodes it on several threads. Packed at -mx=1
// here (through a stand-in for 7zz) to keep the test quick: the block size
// is the same at every level. On one thread, where 7zz on its own would
// write a single block.
TEST_F(RepoToolTest, PackWritesALargePayloadInBlocksThatDecodeOnSeveralThreads) {
    const fs::path quick = scratch.path() / "7zz-quick";
    // The loop walks the original arguments while shift and set move each one from the front to
    // the end, which keeps their order. Only -mx=9 is changed, into -mmt=1 -mx=1. For example, a
    // -mx=9 x becomes a -mmt=1 -mx=1 x. If the tool stopped passing -mx=9, neither change would
    // happen.
    write_file(quick, "#!/bin/sh\nfor a do shift; [ \"$a\" = -mx=9 ] && a=-mx=1 && set -- \"$@\" -mmt=1;"
                      " set -- \"$@\" \"$a\"; done\nexec 7zz \"$@\"\n");
    // The tool starts this script as a program, so it needs the execute permission.
    fs::permissions(quick, fs::perms::owner_all);
    fixture7z::file_list files;
    for (unsigned i = 0; i < 3; ++i)
        files.push_back({"share/part" + std::to_string(i) + ".txt", testing::numbered_lines(12 << 20, i)});
    const fs::path staging = stage("big", files);
    testing::process_options options;
    // This variable tells the tool which 7zz program to run, and it is set for this one run only.
    options.environment = {{"TESSARY_7ZZ", quick.string()}};
    options.timeout = std::chrono::minutes(5);
    const auto packed = repo_testing::run_repo_tool(
        {"pack", staging.string(), "--repo", repo.string(), "--name", "big", "--version", "1", "--revision", "1"},
        options);
    ASSERT_EQ(packed.exit_status, 0) << packed.err;

    const fs::path archive = repo / "big-1-1.7z";
    auto decoded = decoded_archive::open(archive);
    ASSERT_TRUE(decoded) << decoded.error();
    // One thread may be lent out besides the caller's own. A payload in a single block would give
    // it nothing to do, so a count above zero afterwards is the proof that there were several
    // blocks.
    decode_threads threads(1);
    // The callback returns true each time to let the decoding go on.
    ASSERT_TRUE((*decoded)->decode([](std::uint64_t) { return true; }, &threads));
    EXPECT_NE(threads.lent(), 0u);
    const fs::path unpacked = scratch.path() / "unpacked";
    // The extraction is handed the archive that was just decoded, so the comparison below covers
    // the result of the threaded decoding.
    const auto extracted = extract_archive(archive, unpacked, {}, **decoded);
    ASSERT_TRUE(extracted.ok()) << extracted.error();
    EXPECT_EQ(fixture7z::snapshot_tree(unpacked), fixture7z::snapshot_tree(staging));
}

// Programs and libraries go into blocks of their own, ahead of the rest,
// which a text that merely starts with "MZ" stays in; 7zz lists the blocks,
// and the installer's reader unpacks it all byte for byte.
TEST_F(RepoToolTest, PackPutsMachineCodeInBlocksOfItsOwn) {
    // Starts as plain text and gets just enough of a PE header to count as one: MZ at the start,
    // the offset 0x80 as four little-endian bytes at 0x3C, and the PE mark at that offset. The
    // strings with zeros in them need an explicit length of 4.
    std::string pe = testing::numbered_lines(70000, 1);
    pe.replace(0, 2, "MZ");
    pe.replace(0x3C, 4, std::string("\x80\0\0\0", 4));
    pe.replace(0x80, 4, std::string("PE\0\0", 4));
    // The ELF mark is written as two literals because the E is a hexadecimal digit and would
    // otherwise be read as part of the escape before it. The text file has MZ but no PE mark where
    // a header would point, so it must stay with the text.
    const fs::path staging = stage("mixed", {{"bin/tool.exe", pe},
                                             {"lib/tool.dll", pe + "dll"},
                                             {"lib/libtool.so", "\x7f" "ELF" + testing::numbered_lines(50000, 2)},
                                             {"include/tool.h", testing::numbered_lines(40000, 3)},
                                             {"doc/mz.txt", "MZ " + testing::numbered_lines(30000, 4)}});
    ASSERT_EQ(repo_tool({"pack", staging.string(), "--repo", repo.string(), "--name", "mixed", "--version", "1",
                         "--revision", "1"})
                  .exit_status,
              0);
    const fs::path archive = repo / "mixed-1-1.7z";
    // With -slt each entry is printed as lines of the form "Name = value", the path ahead of the
    // block number.
    const auto listed = run_on_path("7zz", {"l", "-slt", archive.string()});
    ASSERT_EQ(listed.exit_status, 0) << listed.out;
    std::map<std::string, std::string> block_of;  // path -> block
    std::string path;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
        // The prefix is 8 characters long, so a longer line is one that has a value. Entries
        // without data have an empty block and are skipped.
        if (line.rfind("Block = ", 0) == 0 && line.size() > 8) block_of[path] = line.substr(8);
    }
    // Indexing a map with an absent path yields an empty string. The check for emptiness comes
    // first, so the comparisons with this value cannot succeed just because nothing was listed.
    const std::string machine = block_of["bin/tool.exe"];
    EXPECT_FALSE(machine.empty());
    EXPECT_EQ(block_of["lib/tool.dll"], machine);
    EXPECT_EQ(block_of["lib/libtool.so"], machine);
    EXPECT_NE(block_of["include/tool.h"], machine);
    EXPECT_EQ(block_of["doc/mz.txt"], block_of["include/tool.h"]);

    auto decoded = decoded_archive::open(archive);
    ASSERT_TRUE(decoded) << decoded.error();
    decode_threads threads(2);
    ASSERT_TRUE((*decoded)->decode([](std::uint64_t) { return true; }, &threads));
    const fs::path unpacked = scratch.path() / "unpacked";
    const auto extracted = extract_archive(archive, unpacked, {}, **decoded);
    ASSERT_TRUE(extracted.ok()) << extracted.error();
    EXPECT_EQ(fixture7z::snapshot_tree(unpacked), fixture7z::snapshot_tree(staging));
}

TEST_F(RepoToolTest, PackRecordsTheCompleteDependencySetWithPublishedDigests) {
    ASSERT_EQ(pack("zlib", "1.3.1", "1").exit_status, 0);
    ASSERT_EQ(pack("libpng", "1.6.43", "1", {"zlib"}).exit_status, 0);
    // The two dependencies are given in the two accepted forms, an archive file name and a package
    // name. Both must end up as file names in meta-deps.json.
    auto app = pack("app", "1.0", "1", {"libpng-1.6.43-1.7z", "zlib"});
    ASSERT_EQ(app.exit_status, 0) << app.err;

    fs::path archive = repo / "app-1.0-1.7z";
    auto deps = parse_entry<dep_list>(archive, "meta-deps.json");
    ASSERT_EQ(deps.archives.size(), 2u);
    EXPECT_EQ(deps.archives[0].str(), "libpng-1.6.43-1.7z");
    EXPECT_EQ(deps.archives[1].str(), "zlib-1.3.1-1.7z");

    auto all = parse_entry<alldep_list>(archive, "meta-alldeps.json");
    ASSERT_EQ(all.archives.size(), 2u);
    std::uint64_t total = 0;
    // Dependencies come before what needs them.
    const char* expected[] = {"zlib-1.3.1-1.7z", "libpng-1.6.43-1.7z"};
    // Size and digest are compared with the files in the repository, not with anything the tool
    // printed. The order matters too: libpng was packed against zlib, so zlib has to come first.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& a = all.archives[i];
        EXPECT_EQ(a.path.str(), expected[i]);
        EXPECT_EQ(maplume::u64_or_zero(a.size), fs::file_size(repo / expected[i]));
        EXPECT_EQ(a.sha256.str(), sha256_file(repo / expected[i]).value());
        total += fs::file_size(repo / expected[i]);
    }
    // The total covers the dependencies only; the size of app's own archive is not part of it.
    EXPECT_EQ(maplume::u64_or_zero(all.total_size), total);

    auto info = parse_entry<meta_info>(archive, "meta-info.json");
    // This list holds package names, unlike meta-deps.json, which holds archive file names.
    ASSERT_EQ(info.dependencies.size(), 2u);
    EXPECT_EQ(info.dependencies[0].str(), "libpng");
}

TEST_F(RepoToolTest, DependencyByNameMeansTheNewestRelease) {
    // As text 1.9 would sort after 1.10, so the versions have to be compared number by number.
    // Between the two archives of 1.10 the higher revision wins, which gives zlib-1.10-2.7z. The
    // high revision 7 of version 1.9 must not outweigh the version.
    ASSERT_EQ(pack("zlib", "1.9", "7").exit_status, 0);
    ASSERT_EQ(pack("zlib", "1.10", "1").exit_status, 0);
    ASSERT_EQ(pack("zlib", "1.10", "2").exit_status, 0);
    ASSERT_EQ(pack("a", "1", "1", {"zlib"}).exit_status, 0);
    // The form name@version holds the version fixed and leaves the revision open, so the only 1.9
    // archive is chosen although 1.10 is newer.
    ASSERT_EQ(pack("b", "1", "1", {"zlib@1.9"}).exit_status, 0);
    EXPECT_EQ(parse_entry<dep_list>(repo / "a-1-1.7z", "meta-deps.json").archives.at(0).str(),
              "zlib-1.10-2.7z");
    EXPECT_EQ(parse_entry<dep_list>(repo / "b-1-1.7z", "meta-deps.json").archives.at(0).str(),
              "zlib-1.9-7.7z");
}

TEST_F(RepoToolTest, PackRefusesWhatTheInstallerCouldNotHandle) {
    ASSERT_EQ(pack("zlib", "1.3.1", "1").exit_status, 0);
    fs::path linked = stage("linked", {{"bin/real", "x"}});
    // The link is added by hand because stage writes regular files only. Its target is relative,
    // so it points to the file beside it and is not a broken link.
    fs::create_symlink("real", linked / "bin" / "link");

    struct refusal {
        std::vector<std::string> args;
        std::string message;
    };
    std::string ok_stage = stage("ok", {{"bin/x", "x"}}).string();
    // Each case supplies the options that follow the shared beginning of the command. In the last
    // one the name zlib resolves to the 1.3.1 archive packed above, and that is a release of the
    // very package being made, though of another version.
    std::vector<refusal> cases{
        {{"--name", "x", "--version", "1.3b", "--revision", "1"},
         "version must be digits separated by dots, got '1.3b'"},
        {{"--name", "x", "--version", "1..3", "--revision", "1"},
         "version must be digits separated by dots, got '1..3'"},
        {{"--name", "x", "--version", "1", "--revision", "-1"},
         "revision must be a decimal number, got '-1'"},
        {{"--name", "../x", "--version", "1", "--revision", "1"}, "invalid package name: '../x'"},
        {{"--name", "zlib", "--version", "1.3.1", "--revision", "1"},
         "archive already exists: zlib-1.3.1-1.7z"},
        {{"--name", "x", "--version", "1", "--revision", "1", "--dep", "nope"},
         "no archive of package 'nope' in the repository"},
        {{"--name", "x", "--version", "1", "--revision", "1", "--dep", "../zlib-1.3.1-1.7z"},
         "unsafe archive path: ../zlib-1.3.1-1.7z"},
        {{"--name", "zlib", "--version", "2", "--revision", "1", "--dep", "zlib"},
         "a package cannot depend on a release of itself: zlib-1.3.1-1.7z"},
    };
    for (auto& c : cases) {
        std::vector<std::string> args{"pack", ok_stage, "--repo", repo.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = repo_tool(args);
        EXPECT_EQ(r.exit_status, 1) << c.message;
        // The whole error output is compared, so a second message or an extra line would fail the
        // test as well.
        EXPECT_EQ(r.err, c.message + "\n");
    }

    struct bad_payload {
        fs::path staging;
        std::string message;
    };
    // Reserved names are compared with case ignored and with trailing dots and spaces dropped, so
    // "Index.7z.SIG. " counts as index.7z.sig. A component made of dots alone drops out
    // altogether, which turns .../installed.list into installed.list at the top level. The
    // messages still show the name as the publisher wrote it.
    std::vector<bad_payload> payloads{
        {stage("meta", {{"meta-extra.json", "{}"}}), "reserved name in payload: meta-extra.json"},
        {stage("cache", {{"packages/x.7z", "x"}}), "reserved name in payload: packages"},
        {stage("list", {{"installed.list", ""}}), "reserved name in payload: installed.list"},
        // Matched as Windows resolves names, wherever the publisher runs.
        {stage("folded", {{"Index.7z.SIG. ", ""}}), "reserved name in payload: Index.7z.SIG. "},
        {stage("kept", {{"installed.files/a.7z.txt", "x"}}), "reserved name in payload: installed.files"},
        {stage("waiting", {{"index.7z.sig.tmp", ""}}), "reserved name in payload: index.7z.sig.tmp"},
        {stage("dropped", {{".../installed.list", ""}}), "reserved name in payload: .../installed.list"},
        {stage("utf8", {{"bin/caf\xc3\xa9.txt", "x"}}), "unsupported file name in payload: bin/caf\xc3\xa9.txt"},
        {linked, "symbolic link in payload: bin/link"},
        {stage("case", {{"bin/App.exe", "1"}, {"bin/app.exe", "2"}}),
         "payload paths differ only in case: bin/App.exe, bin/app.exe"},
        {scratch.path() / "missing", "not a directory: " + (scratch.path() / "missing").string()},
    };
    for (auto& p : payloads) {
        auto r = repo_tool({"pack", p.staging.string(), "--repo", repo.string(), "--name", "x",
                            "--version", "1", "--revision", "1"});
        EXPECT_EQ(r.exit_status, 1) << p.message;
        EXPECT_EQ(r.err, p.message + "\n");
    }
    // Nothing half-made is left behind.
    std::vector<std::string> left;
    // Lists whatever is in the repository, hidden and temporary names included. Only the archive
    // packed at the start may remain after all the refusals.
    for (const auto& e : fs::directory_iterator(repo)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"zlib-1.3.1-1.7z"});
}

TEST_F(RepoToolTest, UsageErrorsExitTwo) {
    struct usage_case {
        std::vector<std::string> args;
        std::string err;
    };
    // An empty value as in --key= counts as no value given. The two spellings, --key a and
    // --key=b, name the same option, so using both is a repetition.
    std::vector<usage_case> cases{
        {{"publish"}, "unknown command: publish\n"},
        {{"index", repo.string(), "--variant", "shared"}, "missing option --key\n"},
        {{"index", repo.string(), "--key"}, "option --key needs a value\n"},
        {{"verify", repo.string(), "--key", "k", "--colour"}, "unknown option: --colour\n"},
        {{"verify", "--key=", repo.string()}, "missing option --key\n"},
        {{"verify", repo.string(), "--key", "a", "--key=b"}, "option --key given more than once\n"},
        {{"verify", repo.string(), "-k", "a"}, "unknown option: -k\n"},
    };
    for (auto& c : cases) {
        auto r = repo_tool(c.args);
        // Mistakes in the command line end with 2, while a well-formed command that is refused
        // ends with 1 as in the tests above.
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(repo_tool({}).exit_status, 2);
    auto help = repo_tool({"pack", "--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("--dep DEP"), std::string::npos);
    // A missing or extra positional word is answered with the command's usage.
    for (const auto& words : {std::vector<std::string>{"verify", "--key", "k"},
                              std::vector<std::string>{"verify", repo.string(), "more", "--key", "k"}}) {
        auto r = repo_tool(words);
        EXPECT_EQ(r.exit_status, 2);
        // Expected text is taken from the tool's own help, so the wording of the usage can change
        // without touching this test. The difference is the stream: help goes to standard output,
        // the answer to a mistake to standard error.
        EXPECT_EQ(r.err, repo_tool({"verify", "-h"}).out);
    }
}

TEST_F(RepoToolTest, IndexListsEveryArchiveWithItsRealSizeAndDigestAndIsSigned) {
    ASSERT_EQ(pack("zlib", "1.3.1", "1").exit_status, 0);
    fs::create_directories(repo / "tools");
    ASSERT_EQ(pack("app", "2.0", "1", {"zlib"}).exit_status, 0);
    // Moved after packing so that one archive lies below the top level. The index has to find it
    // there and record its path with the directory and a forward slash.
    fs::rename(repo / "app-2.0-1.7z", repo / "tools" / "app-2.0-1.7z");
    // The report is matched to its archive by path. Only zlib has one, so app must come out with
    // no detections.
    write_file(scratch.path() / "vt.json",
               R"({"archives":[{"path":"zlib-1.3.1-1.7z","virustotal":{"url":"https://scan.invalid/r/1",)"
               R"("detections":[{"engine":"E","category":"malicious","result":"Trojan.X"}]}}]})");

    auto r = repo_tool({"index", repo.string(), "--variant", "static", "--key", test_private_key.string(),
                        "--base-url", "https://cdn.invalid/static/", "--virustotal",
                        (scratch.path() / "vt.json").string()});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "indexed 2 archives; signed index.7z\n");

    // OpenSSL checks the signature independently of the project's own code. The -rawin switch
    // hands it the archive itself instead of a digest computed beforehand.
    EXPECT_EQ(run_on_path("openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", test_public_key.string(),
                        "-rawin", "-in", (repo / "index.7z").string(), "-sigfile",
                        (repo / "index.7z.sig").string()})
                  .exit_status,
              0);
    EXPECT_EQ(fs::file_size(repo / "index.7z.sig"), 64u);
    EXPECT_EQ(run_on_path("7zz", {"t", (repo / "index.7z").string()}).exit_status, 0);

    // The installer's own opening of the pair accepts it.
    auto opened = open_signed_index(read_file(repo / "index.7z"), read_file(repo / "index.7z.sig"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    const repository_index& index = opened.value();
    EXPECT_EQ(index.variant.str(), "static");
    EXPECT_EQ(index.base_url.str(), "https://cdn.invalid/static/");
    ASSERT_EQ(index.archives.size(), 2u);
    // Entries are sorted by path, and "tools/" comes before "zlib". The checks below rely on this:
    // position 0 is app and position 1 is zlib.
    const char* paths[] = {"tools/app-2.0-1.7z", "zlib-1.3.1-1.7z"};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& e = index.archives[i];
        EXPECT_EQ(e.path.str(), paths[i]);
        EXPECT_EQ(e.size.kind, maplume::value_kind::integer);
        // As with dependencies, the recorded values are compared with the files on disk, reached
        // through the same relative paths the index gives.
        EXPECT_EQ(maplume::u64_or_zero(e.size), fs::file_size(repo / paths[i]));
        EXPECT_EQ(e.sha256.str(), sha256_file(repo / paths[i]).value());
    }
    const auto& app = index.archives[0];
    EXPECT_EQ(app.name.str(), "app");
    EXPECT_EQ(maplume::u64_or_zero(app.revision), 1u);
    ASSERT_EQ(app.meta_deps.archives.size(), 1u);
    EXPECT_EQ(app.meta_deps.archives[0].str(), "zlib-1.3.1-1.7z");
    ASSERT_EQ(app.meta_alldeps.archives.size(), 1u);
    // The digest of zlib appears twice in the index, in its own entry and in app's dependency
    // list. The two must agree.
    EXPECT_EQ(app.meta_alldeps.archives[0].sha256.str(), index.archives[1].sha256.str());
    EXPECT_TRUE(app.virustotal.detections.empty());
    const auto& vt = index.archives[1].virustotal;
    EXPECT_EQ(vt.url.str(), "https://scan.invalid/r/1");
    ASSERT_EQ(vt.detections.size(), 1u);
    EXPECT_EQ(vt.detections[0].result.str(), "Trojan.X");

    // No scratch directory or temporary file stays in the repository.
    for (const auto& e : fs::directory_iterator(repo))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST_F(RepoToolTest, IndexCarriesWhenItWasMadeAndWhenItExpires) {
    ASSERT_EQ(pack("zlib", "1.3.1", "1").exit_status, 0);
    testing::process_options at_noon;
    // Fixes the time the tool takes as now, so the dates it writes can be compared exactly.
    at_noon.environment = {{"SOURCE_DATE_EPOCH", "1781524800"}};  // 2026-06-15T12:00:00Z
    const std::vector<std::string> command{"index", repo.string(), "--variant", "shared", "--key",
                                           test_private_key.string()};
    struct dates_case {
        std::vector<std::string> options;
        const char* expires;
    };
    // Without the option the index lasts 30 days: 15 June plus 30 is 15 July, at the same hour.
    // With 7 it is 22 June. Each run replaces the index of the run before.
    const dates_case cases[] = {{{}, "2026-07-15T12:00:00Z"}, {{"--expires-in", "7"}, "2026-06-22T12:00:00Z"}};
    for (const dates_case& c : cases) {
        std::vector<std::string> args = command;
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = repo_testing::run_repo_tool(args, at_noon);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const auto dates = read_index_dates(read_file(repo / "index.7z"));
        // Two things are asked in turn: that reading worked, and that the archive holds dates at
        // all. The message tells the two failures apart, and error() is used only when reading
        // failed.
        ASSERT_TRUE(dates.ok() && dates->has_value()) << (dates.ok() ? "no index-meta.json" : dates.error());
        EXPECT_EQ((*dates)->made, "2026-06-15T12:00:00Z");
        EXPECT_EQ((*dates)->expires, c.expires);
    }
    // A lifetime of zero days is turned down as a usage mistake, hence status 2 and not 1.
    std::vector<std::string> never = command;
    never.insert(never.end(), {"--expires-in", "0"});
    EXPECT_EQ(repo_tool(never).exit_status, 2);
}

TEST_F(RepoToolTest, IndexRefusesMalformedVirusTotalReportsNamingPackageFileAndField) {
    ASSERT_EQ(pack("zlib", "1.3.1", "1").exit_status, 0);
    const fs::path reports = scratch.path() / "vt.json";
    // A complete detection placed ahead of a faulty one in two of the cases. The message must then
    // name detections[1], which shows that the position is counted from zero and is not fixed at
    // the first.
    const std::string good = R"({"engine":"E","category":"malicious","result":"Trojan.X"})";
    auto report = [](const std::string& virustotal) {
        return R"({"archives":[{"path":"zlib-1.3.1-1.7z","virustotal":)" + virustotal + "}]}";
    };
    // Every message begins with the archive, its package and the report file; the cases below
    // supply only the part that names the field.
    const std::string lead = "VirusTotal report for zlib-1.3.1-1.7z (package zlib) in " + reports.string() + ": ";
    struct malformed_case {
        std::string json;
        std::string problem;
    };
    // A null field counts as missing, while a field of another type, such as true or 7, is
    // reported as not being a string. An empty string has a message of its own. For the virustotal
    // value itself, null is treated like any other value that is not an object.
    const std::vector<malformed_case> cases{
        {report(R"("clean")"), "virustotal is not an object or a list"},
        {report("null"), "virustotal is not an object or a list"},
        {report(R"({"detections":[]})"), "virustotal.url is missing"},
        {report(R"({"url":7,"detections":[]})"), "virustotal.url is not a string"},
        {report(R"({"url":"u","detections":"Trojan.X"})"), "virustotal.detections is not an object or a list"},
        {report(R"({"url":"u","detections":[)" + good + R"(,"Trojan.X"]})"),
         "virustotal.detections[1] is not an object or a list"},
        {report(R"({"url":"u","detections":[{"category":"malicious","result":"Trojan.X"}]})"),
         "virustotal.detections[0].engine is missing"},
        {report(R"({"url":"u","detections":[)" + good + R"(,{"engine":"F","category":null,"result":"R"}]})"),
         "virustotal.detections[1].category is missing"},
        {report(R"({"url":"u","detections":[{"engine":"E","category":"malicious","result":""}]})"),
         "virustotal.detections[0].result is empty"},
        {report(R"({"url":"u","detections":[{"engine":"E","category":true,"result":"R"}]})"),
         "virustotal.detections[0].category is not a string"},
    };
    for (const auto& c : cases) {
        write_file(reports, c.json);
        auto r = repo_tool({"index", repo.string(), "--variant", "shared", "--key", test_private_key.string(),
                            "--virustotal", reports.string()});
        EXPECT_EQ(r.exit_status, 1) << c.json;
        EXPECT_EQ(r.err, lead + c.problem + "\n") << c.json;
        // No index existed before, so its absence shows that the reports are checked before
        // anything is put in place.
        EXPECT_FALSE(fs::exists(repo / "index.7z")) << c.json;
    }
    // A clean report and one with a complete detection are taken.
    write_file(reports, report(R"({"url":"u","detections":[]})"));
    // An empty list of detections is a valid report as long as the url is there. One archive also
    // exercises the singular form of the summary line.
    auto clean = repo_tool({"index", repo.string(), "--variant", "shared", "--key", test_private_key.string(),
                            "--virustotal", reports.string()});
    EXPECT_EQ(clean.exit_status, 0) << clean.err;
    EXPECT_EQ(clean.out, "indexed 1 archive; signed index.7z\n");
}

// A hand-made archive with the four metadata files, for faults pack refuses to make.
fixture7z::file_list raw_package_files(const fs::path& file, const std::string& deps_json,
                                       const std::string& alldeps_json) {
    // The package name is taken from the file name without its extension, so a.7z describes
    // package a. The dependency texts go in exactly as given, with no check of any kind.
    return {{"bin/x", "x"},
            {"meta-info.json", R"({"name":")" + file.stem().string() + R"(","version":"1","revision":1})"},
            {"meta-deps.json", deps_json},
            {"meta-alldeps.json", alldeps_json},
            {"meta-files.txt", "bin/x\n"}};
}

// Extra switches go to the archiver, for example to choose another compression method. A failed
// ASSERT leaves only this function; the calling test carries on.
void write_raw_package(const fs::path& file, const std::string& deps_json, const std::string& alldeps_json,
                       const std::vector<std::string>& switches = {}) {
    ASSERT_TRUE(fixture7z::make_7z_from_files(file, raw_package_files(file, deps_json, alldeps_json), switches));
}

TEST_F(RepoToolTest, IndexRefusesMissingDependenciesCyclesAndStaleDigests) {
    // The two archives name each other, a state pack could not produce because it needs each
    // dependency to exist first. The message follows the circle from a.7z back to a.7z.
    write_raw_package(repo / "a.7z", R"({"archives":["b.7z"]})", R"({"archives":[{"path":"b.7z"}]})");
    write_raw_package(repo / "b.7z", R"({"archives":["a.7z"]})", R"({"archives":[{"path":"a.7z"}]})");
    auto cycle = index();
    EXPECT_EQ(cycle.exit_status, 1);
    EXPECT_EQ(cycle.err, "dependency cycle: a.7z -> b.7z -> a.7z\n");
    EXPECT_FALSE(fs::exists(repo / "index.7z"));

    // With b.7z gone the circle is broken, and the same a.7z now has a dependency that no archive
    // provides.
    fs::remove(repo / "b.7z");
    auto missing = index();
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.err, "a.7z depends on b.7z, which is not in the repository\n");
    fs::remove(repo / "a.7z");

    // These two have no dependencies, so the clash of names is the only thing to refuse. The file
    // system under the test has to tell upper from lower case, or the second would replace the
    // first.
    write_raw_package(repo / "Zlib.7z", R"({"archives":[]})", R"({"archives":[]})");
    write_raw_package(repo / "zlib.7z", R"({"archives":[]})", R"({"archives":[]})");
    auto clash = index();
    EXPECT_EQ(clash.exit_status, 1);
    EXPECT_EQ(clash.err, "archive paths differ only in case: Zlib.7z, zlib.7z\n");
    fs::remove(repo / "Zlib.7z");
    fs::remove(repo / "zlib.7z");

    // A dependency republished under the same name after its dependents were packed.
    ASSERT_EQ(pack("zlib", "1.3.1", "1").exit_status, 0);
    ASSERT_EQ(pack("app", "1.0", "1", {"zlib"}).exit_status, 0);
    ASSERT_EQ(index().exit_status, 0);
    // Saved for the comparison at the end, where the refused run must leave this index byte for
    // byte as it is.
    const std::string published = read_file(repo / "index.7z");
    fs::remove(repo / "zlib-1.3.1-1.7z");
    // The old archive had to be removed first, because pack refuses a name that exists. Other
    // content gives another digest, while app still records the one it saw when it was packed.
    ASSERT_EQ(pack("zlib", "1.3.1", "1", {}, {{"bin/zlib.dll", "rebuilt"}}).exit_status, 0);
    auto stale = index();
    EXPECT_EQ(stale.exit_status, 1);
    EXPECT_EQ(stale.err,
              "app-1.0-1.7z records a sha256 for zlib-1.3.1-1.7z that differs from the published archive\n");
    EXPECT_EQ(read_file(repo / "index.7z"), published);  // the old index stays
}

// On Windows the two spellings land on one file, and uninstalling either
// package would take the other's; the same spelling is a shared file.
TEST_F(RepoToolTest, IndexRefusesTwoSpellingsOfOneWindowsFileAcrossArchives) {
    ASSERT_EQ(pack("greet", "1.0", "1", {}, {{"bin/LibGreet.dll", "g"}, {"share/doc.txt", "d"}}).exit_status, 0);
    // The two DLLs share their spelling but not their content, so the check that follows shows
    // that only names are compared.
    ASSERT_EQ(pack("other", "1.0", "1", {}, {{"bin/LibGreet.dll", "o"}, {"share/doc.txt", "d"}}).exit_status, 0);
    ASSERT_EQ(index().exit_status, 0) << "one spelling in two archives is a shared file";

    // In the second case no file clashes. The directories share and Share do, since directories
    // are listed in meta-files.txt along with the files.
    const struct {
        fixture7z::file_list files;
        std::string err;
    } clashes[] = {
        {{{"bin/libgreet.dll", "x"}},
         "archives list one file under two names on Windows: bin/LibGreet.dll in greet-1.0-1.7z, bin/libgreet.dll in "
         "third-1.0-1.7z\n"},
        {{{"Share/x.txt", "x"}},
         "archives list one file under two names on Windows: share in greet-1.0-1.7z, Share in third-1.0-1.7z\n"},
    };
    for (const auto& c : clashes) {
        SCOPED_TRACE(c.err);
        ASSERT_EQ(pack("third", "1.0", "1", {}, c.files).exit_status, 0);
        const auto refused = index();
        EXPECT_EQ(refused.exit_status, 1);
        EXPECT_EQ(refused.err, c.err);
        // Both have to go before the next round: pack would refuse an archive that exists, and
        // files left in the staging directory would be packed along with the next payload.
        fs::remove(repo / "third-1.0-1.7z");
        fs::remove_all(scratch.path() / "stage-third-1.0-1");
    }
    // A name with a trailing dot cannot be packed; a hand-made archive can carry it.
    ASSERT_TRUE(fixture7z::make_7z_from_files(
        repo / "dot.7z", {{"meta-info.json", R"({"name":"dot","version":"1","revision":1})"},
                          {"meta-deps.json", R"({"archives":[]})"},
                          {"meta-alldeps.json", R"({"archives":[]})"},
                          {"meta-files.txt", "bin/LibGreet.dll.\n"}}));
    // Windows drops the trailing dot, so both names lead to one file. The archive dot.7z sorts
    // ahead of greet-1.0-1.7z and is therefore named first, and greet rather than other is the one
    // it is compared with.
    EXPECT_EQ(index().err,
              "archives list one file under two names on Windows: bin/LibGreet.dll. in dot.7z, bin/LibGreet.dll in "
              "greet-1.0-1.7z\n");
}

// What the installer could not unpack is refused when it is indexed or
// packed against, naming the archive; an archive without names used to crash.
TEST_F(RepoToolTest, ArchivesTheInstallerCannotUnpackAreRefused) {
    const std::string no_deps = R"({"archives":[]})";
    const fs::path bzip2 = repo / "bz.7z";
    const fs::path nameless = repo / "nameless.7z";
    const struct {
        fs::path archive;
        std::function<void()> make;
        std::string message;
    } cases[] = {
        {bzip2, [&] { write_raw_package(bzip2, no_deps, no_deps, {"-m0=BZip2"}); },
         "bz.7z: unsupported compression method BZip2 in " + path_text(bzip2)},
        {nameless,
         [&] {
             // Starts from an archive with the usual metadata files and switches off the names
             // alone, so nothing else about it gives cause for refusal.
             raw7z::archive a = raw7z::stored_archive(raw_package_files(nameless, no_deps, no_deps));
             a.names = false;
             write_file(nameless, raw7z::write(a));
         },
         "nameless.7z: archive without entry names: " + path_text(nameless)},
    };
    for (const auto& c : cases) {
        c.make();
        const auto indexed = index();
        EXPECT_EQ(indexed.exit_status, 1) << c.message;
        EXPECT_EQ(indexed.err, c.message + "\n");
        EXPECT_FALSE(fs::exists(repo / "index.7z"));
        // The same archive is now used as a dependency of a sound package. The message must match
        // the one from indexing, so pack has to examine what it is asked to depend on.
        const auto packed = pack("app", "1", "1", {c.archive.filename().string()});
        EXPECT_EQ(packed.exit_status, 1) << c.message;
        EXPECT_EQ(packed.err, c.message + "\n");
        // Otherwise the first faulty archive would still be there when the second case is indexed,
        // and could be the one reported.
        fs::remove(c.archive);
    }
}

TEST_F(RepoToolTest, VerifyAcceptsASoundRepositoryAndCatchesTampering) {
    ASSERT_EQ(pack("zlib", "1.3.1", "1").exit_status, 0);
    ASSERT_EQ(pack("app", "2.0", "1", {"zlib"}).exit_status, 0);
    ASSERT_EQ(index().exit_status, 0);
    auto sound = verify();
    ASSERT_EQ(sound.exit_status, 0) << sound.err;
    EXPECT_EQ(sound.out, "verified 2 archives\n");

    fs::path other_priv = scratch.path() / "other-private.pem", other_pub = scratch.path() / "other-public.pem";
    ASSERT_EQ(repo_tool({"keygen", "--private-key", other_priv.string(), "--public-key", other_pub.string()})
                  .exit_status,
              0);

    // Flipping the lowest bit changes the byte whatever its value, and the remainder keeps the
    // position within the file. The size stays the same, so size checks alone cannot notice it.
    auto flip_byte = [](const fs::path& file, std::size_t at) {
        std::string bytes = read_file(file);
        bytes[at % bytes.size()] ^= 0x01;
        write_file(file, bytes);
    };
    struct tamper_case {
        std::string what;
        std::function<void(const fs::path& repo)> tamper;
        fs::path key;
        std::string err;
    };
    // The sizes in the messages are worked out from the untouched repository while this list is
    // built. A shortened archive gives two lines, one for the size and one for the digest. A
    // signature of 63 bytes instead of 64 is refused for its size, before any question of whether
    // it matches.
    std::vector<tamper_case> cases{
        {"archive byte flipped", [&](const fs::path& r) { flip_byte(r / "app-2.0-1.7z", 40); }, test_public_key,
         "app-2.0-1.7z: sha256 differs from the index\n"},
        {"archive truncated",
         [&](const fs::path& r) { fs::resize_file(r / "zlib-1.3.1-1.7z", fs::file_size(r / "zlib-1.3.1-1.7z") - 1); },
         test_public_key,
         "zlib-1.3.1-1.7z: size " + std::to_string(fs::file_size(repo / "zlib-1.3.1-1.7z") - 1) +
             " differs from the index (" + std::to_string(fs::file_size(repo / "zlib-1.3.1-1.7z")) + ")\n"
             "zlib-1.3.1-1.7z: sha256 differs from the index\n"},
        {"archive missing", [&](const fs::path& r) { fs::remove(r / "zlib-1.3.1-1.7z"); }, test_public_key,
         "archive not found: zlib-1.3.1-1.7z\n"},
        {"archive added after indexing",
         [&](const fs::path& r) { fs::copy_file(r / "zlib-1.3.1-1.7z", r / "zlib-1.3.1-2.7z"); }, test_public_key,
         "zlib-1.3.1-2.7z is not in the index (run index again)\n"},
        {"index byte flipped", [&](const fs::path& r) { flip_byte(r / "index.7z", 100); }, test_public_key,
         "index signature rejected\n"},
        {"other key", [](const fs::path&) {}, other_pub, "index signature rejected\n"},
        {"signature cut short", [&](const fs::path& r) { fs::resize_file(r / "index.7z.sig", 63); },
         test_public_key, "index signature has wrong size\n"},
    };
    for (const auto& c : cases) {
        // Each case works on its own copy, so no damage carries over to the next. The number in
        // the name is the position of the case, found from its address within the vector.
        fs::path copy = scratch.path() / ("copy-" + std::to_string(&c - cases.data()));
        fs::copy(repo, copy, fs::copy_options::recursive);
        c.tamper(copy);
        auto r = repo_tool({"verify", copy.string(), "--key", c.key.string()});
        EXPECT_EQ(r.exit_status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

TEST_F(RepoToolTest, VerifyAppliesTheInstallersDigestAgreement) {
    // A signed index whose entries contradict each other, as a hand-edited
    // index might: the index digest of zlib and app's list disagree.
    ASSERT_EQ(pack("zlib", "1.3.1", "1").exit_status, 0);
    const std::string zlib_sha = sha256_file(repo / "zlib-1.3.1-1.7z").value();
    const std::string size = std::to_string(fs::file_size(repo / "zlib-1.3.1-1.7z"));
    const std::string wrong(64, 'a');
    // The entry for zlib has the true size and digest. The entry for x.7z contains three
    // contradictions: no such archive exists, it depends on y.7z, which has no entry, and it
    // records a digest of 64 letters a for zlib.
    std::string json = R"({"variant":"shared","archives":[)"
                       R"({"path":"zlib-1.3.1-1.7z","name":"zlib","size":)" + size +
                       R"(,"sha256":")" + zlib_sha +
                       R"(","meta_deps":{"archives":[]},"meta_alldeps":{"archives":[]}},)"
                       R"({"path":"x.7z","meta_deps":{"archives":["y.7z"]},"meta_alldeps":{"archives":[)"
                       R"({"path":"zlib-1.3.1-1.7z","sha256":")" + wrong + R"("}]}}]})";
    // Signed with the matching key, so verify gets past the signature and reaches the contents.
    ASSERT_TRUE(fixture7z::make_signed_index(repo, json, test_private_key));
    auto r = verify();
    EXPECT_EQ(r.exit_status, 1);
    // All five findings come from a single run, since verify goes on after the first one. Their
    // order is part of what is compared: the archives first, then the dependencies within the
    // index, then the digests.
    EXPECT_EQ(r.err,
              "zlib-1.3.1-1.7z: meta-deps.json differs from the index\n"
              "zlib-1.3.1-1.7z: meta-alldeps.json differs from the index\n"
              "archive not found: x.7z\n"
              "x.7z depends on y.7z, which the index does not list\n"
              "index sha256 and meta-alldeps sha256 disagree for zlib-1.3.1-1.7z\n");
}

}  // namespace
}  // namespace tessary::install
