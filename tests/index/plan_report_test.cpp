/*
 * Prints an install plan as aligned text or as one line of JSON, and a planning failure as a
 * message with an exit status. A sample report supplies the figures, and the tests change single
 * fields before printing to a string stream. The exact output is compared, so spacing, field order
 * and line ends are all part of what is fixed here.
 */
#include "index/plan_report.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tessary::install {
namespace {

// A plan with nothing cached: the root archive is the one download, so to_download_bytes equals
// its size of 1234.
plan_report sample() {
    plan_report r;
    r.root_path = "C:\\tools";
    r.tree = "shared";
    r.tree_path = "C:\\tools\\shared";
    r.package_name = "zlib";
    r.root_archive = "zlib-1.3-1.7z";
    r.root_archive_size = 1234;
    r.deps_total_size = 5678;
    r.cache_hit_bytes = 0;
    r.to_download_bytes = 1234;
    r.to_download_count = 1;
    r.install_order = {"zlib-1.3-1.7z"};
    return r;
}

TEST(print_plan_text, lists_order_and_figures) {
    std::ostringstream out;
    print_plan_text(sample(), out);
    EXPECT_EQ(out.str(),
              "Install order:\n"
              "  zlib-1.3-1.7z\n"
              "\n"
              "Root:         C:\\tools\n"
              "Tree:         shared  (C:\\tools\\shared)\n"
              "Package:      zlib\n"
              "Root archive: zlib-1.3-1.7z  1234 bytes\n"
              "Deps total:   5678 bytes\n"
              "Cached:       0 bytes\n"
              "To download:  1 archives, 1234 bytes\n");
}

TEST(print_plan_text, nothing_to_install_has_no_order_block) {
    auto report = sample();
    report.install_order.clear();
    report.to_download_count = 0;
    report.to_download_bytes = 0;
    // Too large for 32 bits, so the figure must be stored and printed at 64-bit width.
    report.cache_hit_bytes = 12345678901234ull;
    std::ostringstream out;
    print_plan_text(report, out);
    // Searching backwards from position 0 can match only at the start, so this proves that the
    // heading and its blank line are both gone.
    EXPECT_EQ(out.str().rfind("Root:         C:\\tools\n", 0), 0u);
    EXPECT_NE(out.str().find("Cached:       12345678901234 bytes\n"), std::string::npos);
    // A download count of 0 switches the last line to its own wording, with no byte figure.
    EXPECT_TRUE(out.str().ends_with("\nTo download:  0 (all cached)\n"));
}

// Paths from the index are shown with control bytes escaped in text; JSON
// keeps its own escaping of the same bytes.
TEST(print_plan, control_bytes_from_the_index_are_escaped_in_text_and_json_alike) {
    auto report = sample();
    report.root_archive = "z\x1B]0;x\x07.7z";
    report.install_order = {report.root_archive};
    std::ostringstream text;
    print_plan_text(report, text);
    // The 34 characters are the 15 of the heading line plus 19 for the escaped path line, where
    // each control byte takes four characters. A change to the path or the escape form changes
    // this number.
    EXPECT_EQ(text.str().substr(0, 34), "Install order:\n  z\\x1B]0;x\\x07.7z\n");
    EXPECT_NE(text.str().find("Root archive: z\\x1B]0;x\\x07.7z  1234 bytes\n"), std::string::npos);
    std::ostringstream json;
    print_plan_json(report, json);
    EXPECT_NE(json.str().find("\"root_archive\":\"z\\u001b]0;x\\u0007.7z\""), std::string::npos) << json.str();
}

TEST(print_plan_json, one_line_in_field_order) {
    auto report = sample();
    // An empty order must still appear as [] in the JSON, unlike the text form, which leaves the
    // block out.
    report.install_order.clear();
    std::ostringstream out;
    print_plan_json(report, out);
    EXPECT_EQ(out.str(),
              "{\"root_path\":\"C:\\\\tools\",\"tree\":\"shared\",\"tree_path\":\"C:\\\\tools\\\\shared\","
              "\"package_name\":\"zlib\",\"root_archive\":\"zlib-1.3-1.7z\",\"root_archive_size\":1234,"
              "\"deps_total_size\":5678,\"cache_hit_bytes\":0,\"to_download_bytes\":1234,"
              "\"to_download_count\":1,\"install_order\":[]}\n");
}

TEST(print_plan_error, status_and_message) {
    struct error_case {
        const char* message;
        const char* printed;
        int status;
    };
    // The status is derived from the message text alone: the cycle message gives 11, the others 1.
    // Rewording that message where it is produced would therefore change the exit status. An empty
    // message is replaced by "plan failed", so a failure never prints a blank line.
    for (const auto& c : {error_case{"dependency cycle detected", "dependency cycle detected\n", 11},
                          error_case{"unknown package: x", "unknown package: x\n", 1},
                          error_case{"", "plan failed\n", 1}}) {
        std::ostringstream err;
        EXPECT_EQ(print_plan_error(c.message, err), c.status) << c.message;
        EXPECT_EQ(err.str(), c.printed);
    }
}

}  // namespace
}  // namespace tessary::install
