#include "net/https_get.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "common/sha256.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::https_test_server;
using testing::test_response;

std::string digest_of(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hex_lower(digest, sizeof digest);
}

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Leftover ".tmp." files anywhere below dir.
std::vector<fs::path> temporaries(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().filename().string().rfind(".tmp.", 0) == 0) found.push_back(entry.path());
    }
    return found;
}

// Real deadlines stay long; retries wait only briefly.
const http_timing quick{5s, 5ms, 10ms};

// A ceiling no test body comes near.
constexpr std::uint64_t roomy = 1ull << 30;

class HttpGetToString : public ::testing::Test {
protected:
    https_test_server server;

    http_get_result get(const std::string& path, std::string* out, const http_timing& timing = quick) {
        return http_get_to_string(server.url(path), out, roomy, timing);
    }
};

TEST_F(HttpGetToString, DeliversBodiesOfEveryShape) {
    struct body_case {
        const char* name;
        std::size_t size;
        bool content_length;
    };
    const body_case cases[] = {
        {"/small", 11, true},          {"/nolength", 1000, false}, {"/empty", 0, true},
        {"/empty-nolength", 0, false}, {"/chunk", 65536, true},    {"/chunk-plus-one", 65537, true},
        {"/large-nolength", 300000, false},
    };
    for (const body_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_response response;
        response.body = pattern(c.size);
        response.content_length = c.content_length;
        server.respond(c.name, response);
        std::string out = "previous";
        const http_get_result r = get(c.name, &out);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.bytes, c.size);
        EXPECT_EQ(out, response.body);
    }
}

TEST_F(HttpGetToString, SendsExactlyHostUserAgentAndConnection) {
    server.serve("/dir/index.7z?v=1", "x");
    std::string out;
    ASSERT_TRUE(get("/dir/index.7z?v=1", &out).ok);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/dir/index.7z?v=1");
    // Host with the port, since the server listens on a non-default one.
    const testing::header_fields expected{{"Host", "127.0.0.1:" + std::to_string(server.port())},
                                          {"User-Agent", "tessary-install/0.1.0"},
                                          {"Connection", "close"}};
    EXPECT_EQ(requests[0].fields, expected);
}

// Servers build absolute redirects from the Host field; without its port the
// next request would go to port 443.
TEST_F(HttpGetToString, AnAbsoluteRedirectBuiltFromTheHostFieldKeepsThePort) {
    server.serve("/target/file", "landed");
    test_response moved;
    moved.redirect_on_host = "/target/file";
    server.respond("/moved", moved);
    std::string out;
    const http_get_result r = get("/moved", &out);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(out, "landed");
}

TEST(HttpGetProtocol, AServerThatSpeaksOnlyHttp2IsNamedAsSuch) {
    // What such servers send first: their SETTINGS frame, or a GOAWAY for
    // the request they could not read.
    const std::string settings("\0\0\x06\x04\0\0\0\0\0\0\x03\0\0\0\x64", 15);
    const std::string goaway("\0\0\x08\x07\0\0\0\0\0\0\0\0\0\0\0\0\x01", 17);
    https_test_server server;
    for (const auto& [path, bytes] : {std::pair{"/settings", settings}, std::pair{"/goaway", goaway}}) {
        SCOPED_TRACE(path);
        test_response answer;
        answer.raw = bytes;
        server.respond(path, answer);
        std::string out;
        const http_get_result r = http_get_to_string(server.url(path), &out, roomy, quick);
        EXPECT_EQ(r.error, "server did not answer HTTP/1.1 (it answered in HTTP/2): " + server.url(path));
        EXPECT_EQ(server.request_count(path), 1u) << "not retried";
    }

    // One that ignores ALPN and hangs up on a request it cannot read: that
    // may be the reason, but a new connection is still tried. A server that
    // chose HTTP/1.1 and hung up is no such case.
    for (const bool chose_http1 : {false, true}) {
        SCOPED_TRACE(chose_http1);
        https_test_server silent;
        if (chose_http1) silent.require_alpn("http/1.1");
        test_response hang_up;
        hang_up.raw = "";
        silent.respond("/x", hang_up);
        std::string out;
        const http_get_result r = http_get_to_string(silent.url("/x"), &out, roomy, quick);
        EXPECT_EQ(r.error, chose_http1 ? "header: end of stream"
                                       : "server did not answer HTTP/1.1 (it chose no protocol in the TLS handshake "
                                         "and closed without answering; it may speak only HTTP/2): " +
                                             silent.url("/x"));
        EXPECT_EQ(silent.request_count(), 3u);
    }

    https_test_server h2_only;
    h2_only.require_alpn("h2");
    h2_only.serve("/x", "never");
    std::string out;
    const http_get_result r = http_get_to_string(h2_only.url("/x"), &out, roomy, quick);
    EXPECT_EQ(r.error, "server did not answer HTTP/1.1 (it refused HTTP/1.1 in the TLS handshake): " +
                           h2_only.url("/x"));
    EXPECT_EQ(h2_only.request_count(), 0u);
}

TEST_F(HttpGetToString, ReportsHttpErrorsAndRetriesOnlyTransientOnes) {
    struct status_case {
        int status;
        std::size_t attempts;
    };
    for (const status_case c : {status_case{404, 1}, {204, 1}, {304, 1}, {503, 3}, {429, 3}, {408, 3}, {500, 3}}) {
        SCOPED_TRACE(c.status);
        const std::string path = "/status/" + std::to_string(c.status);
        test_response response;
        response.status = c.status;
        response.body = "nope";
        server.respond(path, response);
        std::string out = "unchanged";
        const http_get_result r = get(path, &out);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, "HTTP " + std::to_string(c.status));
        EXPECT_EQ(out, "unchanged");
        EXPECT_EQ(server.request_count(path), c.attempts);
    }
}

TEST_F(HttpGetToString, TransientFailureThenSuccessIsOneSuccess) {
    test_response busy;
    busy.status = 503;
    test_response ok;
    ok.body = "finally";
    server.respond_sequence("/flaky", {busy, busy, ok});
    std::string out;
    const http_get_result r = get("/flaky", &out);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(out, "finally");
    EXPECT_EQ(server.request_count("/flaky"), 3u);
}

TEST_F(HttpGetToString, FollowsRedirects) {
    server.serve("/target/file", "landed");
    server.redirect("/absolute", server.url("/target/file"));
    // Relative forms keep this server's non-default port.
    server.redirect("/rooted", "/target/file", 301);
    server.redirect("/target/sibling", "file", 307);
    server.redirect("/network", "//127.0.0.1:" + std::to_string(server.port()) + "/target/file", 308);
    server.redirect("/two-hops", "/rooted", 303);
    for (const char* path : {"/absolute", "/rooted", "/target/sibling", "/network", "/two-hops"}) {
        SCOPED_TRACE(path);
        std::string out;
        const http_get_result r = get(path, &out);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(out, "landed");
    }
}

TEST_F(HttpGetToString, FollowsAtMostFiveRedirects) {
    for (int i = 0; i < 6; ++i) server.redirect("/hop" + std::to_string(i), "/hop" + std::to_string(i + 1));
    server.serve("/hop6", "end");

    std::string out = "unchanged";
    http_get_result r = get("/hop1", &out);  // five redirects
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(out, "end");

    out = "unchanged";
    r = get("/hop0", &out);  // the sixth is refused
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "redirect failed");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(server.request_count("/hop6"), 1u);
    EXPECT_EQ(server.request_count("/hop5"), 2u);
}

TEST_F(HttpGetToString, RefusesBadRedirectsWithoutRetrying) {
    test_response no_location;
    no_location.status = 302;
    server.respond("/nowhere", no_location);
    server.redirect("/plain", "http://127.0.0.1:" + std::to_string(server.port()) + "/x", 301);
    server.redirect("/other-scheme", "ftp://127.0.0.1/x", 302);

    const std::tuple<const char*, const char*, int> cases[] = {
        {"/nowhere", "redirect failed", 302},
        {"/plain", "redirect to non-https URL rejected", 301},
        {"/other-scheme", "redirect to non-https URL rejected", 302},
    };
    for (const auto& [path, message, status] : cases) {
        SCOPED_TRACE(path);
        std::string out;
        const http_get_result r = get(path, &out);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, message);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(server.request_count(path), 1u);
    }
    EXPECT_EQ(server.request_count("/x"), 0u);
}

TEST_F(HttpGetToString, RetriesFromTheRedirectedUrl) {
    test_response busy;
    busy.status = 500;
    test_response ok;
    ok.body = "ok";
    server.respond_sequence("/moved", {busy, ok});
    server.redirect("/start", "/moved");
    std::string out;
    ASSERT_TRUE(get("/start", &out).ok);
    EXPECT_EQ(server.request_count("/start"), 1u);
    EXPECT_EQ(server.request_count("/moved"), 2u);
}

TEST_F(HttpGetToString, StalledBodyTimesOutAndIsRetried) {
    test_response stalled;
    stalled.body = pattern(200000);
    stalled.stall_after = 1000;
    server.respond("/stall", stalled);
    std::string out = "unchanged";
    const http_get_result r = get("/stall", &out, http_timing{200ms, 1ms, 1ms});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "body: The socket was closed due to a timeout");
    EXPECT_EQ(r.bytes, 0u);  // the stall comes before the first full chunk
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(server.request_count("/stall"), 3u);
}

TEST_F(HttpGetToString, RefusesABodyOverItsCeilingWithoutRetrying) {
    // Announced far too large, with nothing sent after the header: refused
    // on the header alone, long before the phase deadline.
    test_response announced;
    announced.stall_after = 0;
    announced.claimed_length = 1ull << 40;
    server.respond("/announced", announced);
    test_response unannounced;
    unannounced.body = pattern(1000);
    unannounced.content_length = false;
    server.respond("/unannounced", unannounced);
    server.serve("/at-limit", pattern(100));

    const std::tuple<const char*, bool> cases[] = {
        {"/announced", false}, {"/unannounced", false}, {"/at-limit", true}};
    for (const auto& [path, fits] : cases) {
        SCOPED_TRACE(path);
        std::string out = "unchanged";
        const http_get_result r = http_get_to_string(server.url(path), &out, 100, http_timing{30s, 1ms, 1ms});
        EXPECT_EQ(r.ok, fits) << r.error;
        if (!fits) {
            EXPECT_EQ(r.error, "download exceeds 100 bytes: " + server.url(path));
            EXPECT_EQ(out, "unchanged");
        }
        EXPECT_EQ(server.request_count(path), 1u);
    }
}

TEST_F(HttpGetToString, ABodyBelowTheMinimumRateFailsAlthoughEveryChunkIsInTime) {
    // 16 KiB every 50 ms fills a chunk in about 200 ms, well within the phase
    // deadline, but comes at a sixth of the rate asked for.
    test_response paced;
    paced.body = pattern(6 * 65536);
    paced.trickle_piece = 16384;
    paced.trickle_pause = 50ms;
    server.respond("/paced", paced);
    http_timing timing{500ms, 1ms, 1ms};
    timing.minimum_rate = 1024 * 1024;
    std::string out = "unchanged";
    const http_get_result r = get("/paced", &out, timing);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "body: slower than 1048576 bytes/s");
    EXPECT_EQ(out, "unchanged");

    // The same pace passes where the rule asks for less.
    timing.minimum_rate = 64 * 1024;
    ASSERT_TRUE(get("/paced", &out, timing).ok);
    EXPECT_EQ(out, paced.body);
}

TEST_F(HttpGetToString, OversizedHeaderIsAReadError) {
    test_response bloated;
    bloated.body = "x";
    bloated.headers.emplace_back("X-Padding", std::string(9000, 'p'));
    server.respond("/bloated", bloated);
    std::string out;
    const http_get_result r = get("/bloated", &out);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "header: header limit exceeded");
    EXPECT_EQ(server.request_count("/bloated"), 3u);
}

TEST_F(HttpGetToString, FailsBeforeAnyConnectionOnBadUrls) {
    std::string out;
    http_get_result r = http_get_to_string("http://127.0.0.1/x", &out, roomy, quick);
    EXPECT_EQ(r.error, "url must start with https://");
    r = http_get_to_string("https:///x", &out, roomy, quick);
    EXPECT_EQ(r.error, "url has empty host");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(server.request_count(), 0u);
}

// The same certificate would come again on a retry: it is refused at once,
// with the reason the TLS library gives.
TEST(HttpGetCertificate, ARefusedCertificateSaysWhyAndIsNotRetried) {
    struct certificate_case {
        testing::test_certificate certificate;
        const char* host;  // the certificate names 127.0.0.1 only
        const char* reason;
    };
    const certificate_case cases[] = {
        {testing::test_certificate::expired, "127.0.0.1", "certificate has expired"},
        {testing::test_certificate::valid, "localhost", "hostname mismatch"},
    };
    for (const certificate_case& c : cases) {
        SCOPED_TRACE(c.reason);
        https_test_server server(c.certificate);
        server.serve("/x", "secret");
        const std::string url = "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/x";
        std::string out = "unchanged";
        const http_get_result r = http_get_to_string(url, &out, roomy, quick);
        EXPECT_EQ(r.error, "tls: certificate verify failed (" + std::string(c.reason) + "): " + url);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(server.connection_count(), 1u) << "not retried";
        EXPECT_EQ(server.request_count(), 0u);
        EXPECT_EQ(out, "unchanged");
    }
}

TEST(HttpGetConnect, RefusedConnectionIsRetriedThenReported) {
    std::uint16_t port;
    {
        https_test_server gone;
        port = gone.port();
    }
    std::string out;
    const http_get_result r =
        http_get_to_string("https://127.0.0.1:" + std::to_string(port) + "/x", &out, roomy, quick);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 0);
    // The message names the URL it tried.
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/x";
    EXPECT_EQ(r.error.rfind("connect: ", 0), 0u) << r.error;
    EXPECT_TRUE(r.error.ends_with(": " + url)) << r.error;
}

class HttpGetMany : public ::testing::Test {
protected:
    https_test_server server;
    testing::scratch_dir scratch;
    fs::path dest = scratch.path() / "packages";
    std::vector<std::string> done;

    http_get_result fetch(const std::vector<fetch_item>& items, std::uint64_t connections,
                          const http_timing& timing = quick) {
        return http_get_many(items, server.url("/repo/"), dest, connections, nullptr,
                             [this](const std::string& name) { done.push_back(name); }, timing);
    }

    fetch_item publish(const std::string& path, const std::string& body) {
        server.serve("/repo/" + path, body);
        return fetch_item{path, digest_of(body), body.size()};
    }
};

TEST_F(HttpGetMany, WritesVerifiedFilesAndReportsProgress) {
    const std::string big = pattern(150000);
    const std::vector<fetch_item> items{publish("x86_64/a.7z", big), publish("b.7z", "bee")};
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> progress;
    const http_get_result r = http_get_many(
        items, server.url("/repo/"), dest, 1,
        [&](const std::string& name, std::uint64_t d, std::uint64_t t) { progress.emplace_back(name, d, t); },
        [&](const std::string& name) { done.push_back(name); }, quick);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.bytes, big.size() + 3);
    EXPECT_EQ(read_file(dest / "x86_64" / "a.7z"), big);
    EXPECT_EQ(read_file(dest / "b.7z"), "bee");
    EXPECT_EQ(done, (std::vector<std::string>{"x86_64/a.7z", "b.7z"}));
    const decltype(progress) expected{{"x86_64/a.7z", 65536, 150000},
                                      {"x86_64/a.7z", 131072, 150000},
                                      {"x86_64/a.7z", 150000, 150000},
                                      {"b.7z", 3, 3}};
    EXPECT_EQ(progress, expected);
    EXPECT_TRUE(temporaries(dest).empty());
}

// Archives from one server share the open connections, one request after
// the other on each, never more connections than the limit.
TEST_F(HttpGetMany, ArchivesFromOneServerShareItsConnections) {
    struct reuse_case {
        std::uint64_t connections;
        std::size_t items;
    };
    for (const reuse_case c : {reuse_case{1, 5}, {2, 8}}) {
        SCOPED_TRACE(c.connections);
        https_test_server local;
        std::vector<fetch_item> items;
        for (std::size_t i = 0; i < c.items; ++i) {
            const std::string body = pattern(1000 + i);
            local.serve("/repo/" + std::to_string(i) + ".7z", body);
            items.push_back({std::to_string(i) + ".7z", digest_of(body), body.size()});
        }
        const fs::path dir = dest / ("reuse-" + std::to_string(c.connections));
        const http_get_result r = http_get_many(items, local.url("/repo/"), dir, c.connections, nullptr, nullptr, quick);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(local.requests().size(), c.items);
        EXPECT_EQ(local.connection_count(), c.connections);
        for (const testing::recorded_request& request : local.requests()) {
            EXPECT_EQ(std::count(request.fields.begin(), request.fields.end(),
                                 std::pair<std::string, std::string>{"Connection", "keep-alive"}),
                      1);
        }
        for (std::size_t i = 0; i < c.items; ++i) {
            EXPECT_EQ(read_file(dir / (std::to_string(i) + ".7z")), pattern(1000 + i));
        }
    }
}

// A server that closes after each answer gets a new connection for each
// archive; the ones after the first resume the TLS session of the first.
TEST_F(HttpGetMany, AServerThatClosesEachConnectionGetsANewOneThatResumesTheSession) {
    std::vector<fetch_item> items;
    for (const char* name : {"a.7z", "b.7z", "c.7z"}) {
        test_response closing;
        closing.body = pattern(2000) + name;
        closing.close_connection = true;
        server.respond("/repo/" + std::string(name), closing);
        items.push_back({name, digest_of(closing.body), closing.body.size()});
    }
    const http_get_result r = fetch(items, 1);
    ASSERT_TRUE(r.ok) << r.error;
    const std::vector<testing::recorded_request> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(server.connection_count(), 3u);
    EXPECT_FALSE(requests[0].resumed_session);
    EXPECT_TRUE(requests[1].resumed_session);
    EXPECT_TRUE(requests[2].resumed_session);
    EXPECT_EQ(server.max_simultaneous_connections(), 1u);
}

// The server closed the kept connection while it was idle: the request on it
// gets no answer, which is no failed attempt. Two answers of 503 still leave
// the third attempt to succeed.
TEST_F(HttpGetMany, AKeptConnectionTheServerDroppedIsReplacedWithoutCountingAnAttempt) {
    test_response dropping;
    dropping.body = "first";
    dropping.drop_after_answer = true;
    server.respond("/repo/a.7z", dropping);
    test_response busy;
    busy.status = 503;
    test_response fine;
    fine.body = "second";
    server.respond_sequence("/repo/b.7z", {busy, busy, fine});
    const http_get_result r = fetch({{"a.7z", digest_of("first"), 5}, {"b.7z", digest_of("second"), 6}}, 1);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(read_file(dest / "b.7z"), "second");
    EXPECT_EQ(server.request_count("/repo/b.7z"), 3u);
}

// Bytes after a whole answer, in a TLS record of their own that arrives with
// the body's last one, would be the next request's answer on that
// connection: junk, or a whole fake answer whose body the next archive
// would take for its own. Such a connection is never kept, so every archive
// arrives right at the first attempt, each on a connection of its own.
TEST_F(HttpGetMany, AConnectionWithBytesAfterTheAnswerIsNeverKept) {
    const std::pair<const char*, std::string> cases[] = {
        {"junk", "\x01\x02 stale"},
        {"fake answer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
    };
    for (const auto& [name, extra] : cases) {
        for (const std::uint64_t connections : {1, 3}) {
            SCOPED_TRACE(std::string(name) + ", connections " + std::to_string(connections));
            https_test_server local;
            std::vector<fetch_item> items;
            for (std::size_t i = 0; i < 6; ++i) {
                test_response answer;
                answer.body = pattern(3000 + i);
                answer.after_answer = extra;
                local.respond("/repo/" + std::to_string(i) + ".7z", answer);
                items.push_back({std::to_string(i) + ".7z", digest_of(answer.body), answer.body.size()});
            }
            const fs::path dir = dest / (std::string(name) + std::to_string(connections));
            const http_get_result r =
                http_get_many(items, local.url("/repo/"), dir, connections, nullptr, nullptr, quick);
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(local.request_count(), items.size()) << "no request was repeated";
            EXPECT_EQ(local.connection_count(), items.size());
            for (std::size_t i = 0; i < items.size(); ++i) {
                EXPECT_EQ(read_file(dir / items[i].path), pattern(3000 + i));
            }
        }
    }
}

// A failure on a kept connection says nothing about the other kept ones,
// which may be just as stale: the retry opens a new connection although an
// idle one is there.
TEST_F(HttpGetMany, ARetryAfterAFailureOnAKeptConnectionOpensANewOne) {
    // a and b run side by side; c goes on the connection of the first done,
    // and its first answer waits until both are done.
    test_response failing;
    failing.status = 503;
    failing.wait_gate = "both done";
    test_response fine;
    fine.body = "cee";
    server.respond_sequence("/repo/c.7z", {failing, fine});
    const std::vector<fetch_item> items{publish("a.7z", "aaa"), publish("b.7z", "bee"),
                                        {"c.7z", digest_of("cee"), 3}};
    const http_get_result r =
        http_get_many(items, server.url("/repo/"), dest, 2, nullptr,
                      [&](const std::string& name) {
                          done.push_back(name);
                          if (done.size() == 2) server.open_gate("both done");
                      },
                      quick);
    ASSERT_TRUE(r.ok) << r.error;
    std::map<std::string, std::vector<int>> connections;  // by target, in the order asked
    for (const testing::recorded_request& request : server.requests()) {
        connections[request.target].push_back(request.connection);
    }
    const std::vector<int> a = connections["/repo/a.7z"], b = connections["/repo/b.7z"];
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    const std::vector<int> c = connections["/repo/c.7z"];
    ASSERT_EQ(c.size(), 2u);
    EXPECT_TRUE(c[0] == a[0] || c[0] == b[0]) << "c went on a kept connection";
    EXPECT_TRUE(c[1] != a[0] && c[1] != b[0]) << "the retry went on a new one";
    EXPECT_EQ(server.connection_count(), 3u);
}

TEST_F(HttpGetMany, WrongDigestIsRetriedThenLeavesTheOldFileAlone) {
    write_file(dest / "pkg.7z", "previous good copy");
    server.serve("/repo/pkg.7z", "tampered");
    const http_get_result r = fetch({{"pkg.7z", digest_of("expected"), 8}}, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "sha256 mismatch pkg.7z");
    EXPECT_EQ(server.request_count("/repo/pkg.7z"), 3u);
    EXPECT_EQ(read_file(dest / "pkg.7z"), "previous good copy");
    EXPECT_TRUE(temporaries(dest).empty());
    EXPECT_TRUE(done.empty());
}

TEST_F(HttpGetMany, FailedTransfersLeaveNoTemporaryAndNoChange) {
    test_response stalled;
    stalled.body = pattern(100000);
    stalled.stall_after = 70000;  // one chunk reaches the file first
    server.respond("/repo/stall.7z", stalled);
    write_file(dest / "stall.7z", "old");
    write_file(dest / "gone.7z", "old too");

    http_get_result r = fetch({{"stall.7z", "", 0}}, 1, http_timing{200ms, 1ms, 1ms});
    EXPECT_EQ(r.error, "body: The socket was closed due to a timeout");
    EXPECT_EQ(r.bytes, 65536u);
    r = fetch({{"gone.7z", "", 0}}, 1);
    EXPECT_EQ(r.error, "HTTP 404");
    EXPECT_EQ(r.status, 404);

    EXPECT_EQ(read_file(dest / "stall.7z"), "old");
    EXPECT_EQ(read_file(dest / "gone.7z"), "old too");
    EXPECT_TRUE(temporaries(dest).empty());
}

// The Range field of a request, "" without one.
std::string range_of(const testing::recorded_request& request) {
    for (const auto& [name, value] : request.fields) {
        if (name == "Range") return value;
    }
    return "";
}

std::vector<std::string> ranges_asked(const https_test_server& server, const std::string& target) {
    std::vector<std::string> ranges;
    for (const testing::recorded_request& request : server.requests()) {
        if (request.target == target) ranges.push_back(range_of(request));
    }
    return ranges;
}

// What an earlier attempt or run left in the temporary is continued only
// when the server answers with exactly the rest; otherwise the whole file is
// fetched again in the same call, and the result is always the right file.
TEST_F(HttpGetMany, AKeptPartialFileIsContinuedOrStartedOver) {
    const std::string body = pattern(300000);
    const std::size_t kept = 100000;
    const std::string prefix = body.substr(0, kept);
    const std::string ask_rest = "bytes=100000-";

    test_response whole;
    whole.body = body;
    test_response honouring = whole;
    honouring.honour_range = true;
    const auto partial = [&](std::size_t first, const std::string& total) {
        test_response r;
        r.status = 206;
        r.body = body.substr(first);
        r.headers.emplace_back("Content-Range",
                               "bytes " + std::to_string(first) + "-" + std::to_string(body.size() - 1) + "/" + total);
        return r;
    };
    test_response unsatisfiable;
    unsatisfiable.status = 416;
    unsatisfiable.headers.emplace_back("Content-Range", "bytes */300000");

    struct resume_case {
        const char* name;
        std::string on_disk;
        std::vector<test_response> answers;
        std::vector<std::string> ranges;
    };
    const resume_case cases[] = {
        {"continued", prefix, {honouring}, {ask_rest}},
        {"unknown total", prefix, {partial(kept, "*")}, {ask_rest}},
        {"range ignored", prefix, {whole}, {ask_rest}},
        {"starts elsewhere", prefix, {partial(kept - 1000, "300000"), honouring}, {ask_rest, ""}},
        {"another total", prefix, {partial(kept, "300001"), honouring}, {ask_rest, ""}},
        {"unsatisfiable", prefix, {unsatisfiable, honouring}, {ask_rest, ""}},
        // Only the digest of the whole shows it; the retry starts from nothing.
        {"not a prefix", pattern(kept + 1).substr(1), {honouring}, {ask_rest, ""}},
        {"longer than the archive", body + "more", {honouring}, {""}},
        {"empty", "", {honouring}, {""}},
    };
    for (const resume_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = std::string(c.name) + ".7z";
        std::replace(name.begin(), name.end(), ' ', '-');
        server.respond_sequence("/repo/" + name, c.answers);
        write_file(dest / (".tmp." + name), c.on_disk);
        const http_get_result r = fetch({{name, digest_of(body), body.size()}}, 1);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(read_file(dest / name), body);
        EXPECT_EQ(ranges_asked(server, "/repo/" + name), c.ranges);
        EXPECT_TRUE(temporaries(dest).empty());
    }

    // A redirect passes the request for the rest on to the new place.
    server.redirect("/repo/moved.7z", "/elsewhere/moved.7z");
    server.respond("/elsewhere/moved.7z", honouring);
    write_file(dest / ".tmp.moved.7z", prefix);
    const http_get_result r = fetch({{"moved.7z", digest_of(body), body.size()}}, 1);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(ranges_asked(server, "/elsewhere/moved.7z"), std::vector<std::string>{ask_rest});
    EXPECT_EQ(read_file(dest / "moved.7z"), body);
}

TEST_F(HttpGetMany, ARetryAfterABrokenConnectionAsksOnlyForTheRest) {
    const std::string body = pattern(400000);
    test_response broken;
    broken.body = body;
    broken.cut_after = 150000;  // two whole chunks reach the file
    test_response rest;
    rest.body = body;
    rest.honour_range = true;
    server.respond_sequence("/repo/big.7z", {broken, rest});

    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    const http_get_result r = http_get_many(
        {{"big.7z", digest_of(body), body.size()}}, server.url("/repo/"), dest, 1,
        [&](const std::string&, std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); }, nullptr, quick);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(read_file(dest / "big.7z"), body);
    EXPECT_EQ(ranges_asked(server, "/repo/big.7z"), (std::vector<std::string>{"", "bytes=131072-"}));
    EXPECT_EQ(server.body_bytes_sent(), 150000u + (400000u - 131072u));
    EXPECT_EQ(r.bytes, 400000u - 131072u);
    // The second attempt's figures start from the bytes kept, not from zero.
    const decltype(progress) expected{{65536, 400000},  {131072, 400000}, {131072, 400000}, {196608, 400000},
                                      {262144, 400000}, {327680, 400000}, {393216, 400000}, {400000, 400000}};
    EXPECT_EQ(progress, expected);
}

TEST_F(HttpGetMany, APartialFileOutlivesNetworkFailuresButNotFinalOnes) {
    const std::string body = pattern(200000);
    const fetch_item item{"part.7z", digest_of(body), body.size()};
    const fs::path partial = dest / ".tmp.part.7z";

    // Every attempt breaks; each asks for the rest, is answered from the
    // start, and leaves the first chunk for the next run.
    test_response broken;
    broken.body = body;
    broken.cut_after = 100000;
    server.respond("/repo/part.7z", broken);
    http_get_result r = fetch({item}, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("body: ", 0), 0u) << r.error;
    EXPECT_EQ(read_file(partial), body.substr(0, 65536));

    test_response rest;
    rest.body = body;
    rest.honour_range = true;
    server.respond("/repo/part.7z", rest);
    r = fetch({item}, 1);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(ranges_asked(server, "/repo/part.7z").back(), "bytes=65536-");
    EXPECT_EQ(read_file(dest / "part.7z"), body);

    // A failure no retry mends, and a continuation that would make the file
    // larger than the index says, remove what was kept.
    test_response missing;
    missing.status = 404;
    test_response oversized;
    oversized.status = 206;
    oversized.body = body.substr(1000) + "more";
    oversized.headers.emplace_back("Content-Range", "bytes 1000-200003/*");
    const std::tuple<const char*, test_response, std::string> failures[] = {
        {"gone.7z", missing, "HTTP 404"},
        {"over.7z", oversized, "download exceeds 200000 bytes: " + server.url("/repo/over.7z")},
    };
    for (const auto& [name, answer, message] : failures) {
        SCOPED_TRACE(name);
        server.respond("/repo/" + std::string(name), answer);
        write_file(dest / (".tmp." + std::string(name)), body.substr(0, 1000));
        r = fetch({{name, item.sha256, item.size}}, 1);
        EXPECT_EQ(r.error, message);
        EXPECT_EQ(server.request_count("/repo/" + std::string(name)), 1u);
        EXPECT_TRUE(temporaries(dest).empty());
    }
}

TEST_F(HttpGetMany, AnArchiveWithoutASizeHasACeilingAndIsNeverContinued) {
    const std::string body = pattern(200000);
    const auto get = [&](const std::string& name, std::uint64_t ceiling) {
        return http_get_many({{name, digest_of(body), 0}}, server.url("/repo/"), dest, 1, nullptr, nullptr, quick,
                             ceiling);
    };
    test_response broken;
    broken.body = body;
    broken.cut_after = 100000;
    test_response honouring;
    honouring.body = body;
    honouring.honour_range = true;

    // The retry after a broken connection asks for the whole body again.
    server.respond_sequence("/repo/cut.7z", {broken, honouring});
    http_get_result r = get("cut.7z", 1u << 20);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(ranges_asked(server, "/repo/cut.7z"), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(read_file(dest / "cut.7z"), body);

    // What a failed run leaves is not kept, and a partial found is not continued.
    server.respond("/repo/failing.7z", broken);
    r = get("failing.7z", 1u << 20);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(temporaries(dest).empty());
    write_file(dest / ".tmp.left.7z", body.substr(0, 1000));
    server.respond("/repo/left.7z", honouring);
    ASSERT_TRUE(get("left.7z", 1u << 20).ok);
    EXPECT_EQ(ranges_asked(server, "/repo/left.7z"), std::vector<std::string>{""});

    server.serve("/repo/over.7z", body);
    r = get("over.7z", 100000);
    EXPECT_EQ(r.error, "download exceeds 100000 bytes: " + server.url("/repo/over.7z"));
    EXPECT_EQ(server.request_count("/repo/over.7z"), 1u);
}

TEST_F(HttpGetMany, AnArchiveLargerThanTheIndexSaysIsRefused) {
    const std::string body = pattern(5000);
    server.serve("/repo/length.7z", body);
    test_response unannounced;
    unannounced.body = body;
    unannounced.content_length = false;
    server.respond("/repo/nolength.7z", unannounced);
    test_response announced;
    announced.stall_after = 0;
    announced.claimed_length = 1ull << 40;
    server.respond("/repo/announced.7z", announced);

    for (const char* name : {"length.7z", "nolength.7z", "announced.7z"}) {
        SCOPED_TRACE(name);
        // The index gives 4000 bytes and the digest of what it should be.
        const http_get_result r = fetch({{name, digest_of(body), 4000}}, 1, http_timing{30s, 1ms, 1ms});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "download exceeds 4000 bytes: " + server.url("/repo/" + std::string(name)));
        EXPECT_EQ(server.request_count("/repo/" + std::string(name)), 1u);
        EXPECT_FALSE(fs::exists(dest / name));
        if (fs::exists(dest)) EXPECT_TRUE(temporaries(dest).empty());
    }
}

TEST_F(HttpGetMany, LocalFileErrorsAreFinal) {
    server.serve("/repo/a.7z", "a");
    server.serve("/repo/dir.7z", "d");
    // A directory in the way of the download cannot be replaced by it.
    write_file(dest / "dir.7z" / "inside", "x");
    http_get_result r = fetch({{"dir.7z", digest_of("d"), 1}}, 1);
    EXPECT_EQ(r.error, "rename failed: " + path_text(dest / "dir.7z"));
    EXPECT_EQ(server.request_count("/repo/dir.7z"), 1u);
    EXPECT_TRUE(temporaries(dest).empty());

    // A file where the directory should be: nothing can be created below it.
    const fs::path blocked = scratch.path() / "blocked";
    write_file(blocked, "not a directory");
    r = http_get_many({{"a.7z", "", 0}}, server.url("/repo/"), blocked, 1, nullptr, nullptr, quick);
    EXPECT_EQ(r.error, "cannot write " + path_text(blocked / ".tmp.a.7z"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(server.request_count("/repo/a.7z"), 1u);

    // A full disk: a large body fails on a write, a small one only when the
    // file is closed; neither may be put in place as if it were whole.
    const std::pair<std::size_t, file_operation> full_disk[] = {{10, file_operation::close},
                                                                {100000, file_operation::write}};
    for (const auto& [size, failing] : full_disk) {
        SCOPED_TRACE(size);
        const std::string name = "full" + std::to_string(size) + ".7z";
        server.serve("/repo/" + name, pattern(size));
        testing::injected_fault fault(failing, 1, std::errc::no_space_on_device);
        r = fetch({{name, "", 0}}, 1);
        EXPECT_EQ(r.error, "disk write failed");
        EXPECT_EQ(server.request_count("/repo/" + name), 1u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest / name)));
        EXPECT_TRUE(temporaries(dest).empty());
    }
}

TEST_F(HttpGetMany, ReusesCachedFilesWithTheRightDigestOnly) {
    const fetch_item cached = publish("cached.7z", "fresh");
    write_file(dest / "cached.7z", "fresh");
    const fetch_item stale = publish("stale.7z", "new");
    write_file(dest / "stale.7z", "old");
    const fetch_item unchecked{"unchecked.7z", "", 0};
    server.serve("/repo/unchecked.7z", "served");
    write_file(dest / "unchecked.7z", "served");

    const http_get_result r = fetch({cached, stale, unchecked}, 2);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(server.request_count("/repo/cached.7z"), 0u);
    EXPECT_EQ(server.request_count("/repo/stale.7z"), 1u);
    EXPECT_EQ(server.request_count("/repo/unchecked.7z"), 1u);  // no digest: always fetched
    EXPECT_EQ(read_file(dest / "stale.7z"), "new");
    EXPECT_EQ(r.bytes, 3u + 6u);  // reused files are not counted
    EXPECT_EQ(done.size(), 3u);
    EXPECT_EQ(done.front(), "cached.7z");
}

TEST_F(HttpGetMany, NeverRunsMoreThanTheConnectionLimit) {
    struct limit_case {
        std::uint64_t connections;
        std::size_t items;
        std::size_t expected_peak;
    };
    for (const limit_case c : {limit_case{2, 5, 2}, {0, 3, 1}, {1, 3, 1}, {10, 3, 3}}) {
        SCOPED_TRACE(c.connections);
        https_test_server local;
        std::vector<fetch_item> items;
        for (std::size_t i = 0; i < c.items; ++i) {
            test_response response;
            response.body = "item " + std::to_string(i);
            // Hold answers until the expected number of requests is in, so a
            // pump that starts too few (or too many) shows in the peak.
            response.hold_until_requests = std::min(c.expected_peak, c.items);
            local.respond("/repo/" + std::to_string(i) + ".7z", response);
            items.push_back({std::to_string(i) + ".7z", digest_of(response.body), 0});
        }
        const fs::path dir = dest / ("limit-" + std::to_string(c.connections));
        const http_get_result r = http_get_many(items, local.url("/repo/"), dir, c.connections, nullptr,
                                                nullptr, quick);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(local.max_simultaneous_connections(), c.expected_peak);
        // Items start strictly in list order.
        const auto requests = local.requests();
        ASSERT_EQ(requests.size(), c.items);
        if (c.expected_peak == 1) {
            for (std::size_t i = 0; i < c.items; ++i) EXPECT_EQ(requests[i].target, "/repo/" + std::to_string(i) + ".7z");
        }
    }
}

// Large archives come one after the other: the next is asked for only once
// the bytes still to come are within the window, and each answer pauses
// before its last part until the next request is in, so a transfer that
// never started the next one would hang. Small ones after them run on every
// connection. A failure of the second stops the rest, and the first still
// arrives whole.
TEST_F(HttpGetMany, LargeArchivesArriveOneAfterTheOther) {
    constexpr std::size_t big = 400000;
    constexpr std::uint64_t window = 100000;
    for (const bool second_fails : {false, true}) {
        SCOPED_TRACE(second_fails);
        https_test_server local;
        std::vector<fetch_item> items;
        for (int i = 0; i < 3; ++i) {
            test_response large;
            large.body = pattern(big + i);
            large.open_gate_on_request = "asked-" + std::to_string(i);
            // The client then has all but 50 KB: within the window.
            large.pause_after = big - 50000;
            large.pause_gate = "asked-" + std::to_string(i + 1);
            if (i == 1 && second_fails) {
                large.status = 404;
                large.pause_after.reset();
            }
            local.respond("/repo/big" + std::to_string(i) + ".7z", large);
            items.push_back({"big" + std::to_string(i) + ".7z", digest_of(pattern(big + i)), big + i});
        }
        for (int i = 0; i < 4; ++i) {
            test_response small;
            small.body = "small " + std::to_string(i);
            if (i == 0) small.open_gate_on_request = "asked-3";
            // Answered once three small ones are asked for: two beside the
            // last large one, the third on the connection it leaves.
            small.hold_until_requests = 3 + 3;
            local.respond("/repo/s" + std::to_string(i) + ".7z", small);
            items.push_back({"s" + std::to_string(i) + ".7z", digest_of(small.body), small.body.size()});
        }
        const fs::path dir = dest / (second_fails ? "failing" : "ordered");
        const http_get_result r =
            http_get_many(items, local.url("/repo/"), dir, 3, nullptr, nullptr, quick, roomy, window);
        const std::vector<testing::recorded_request> requests = local.requests();
        if (second_fails) {
            EXPECT_EQ(r.error, "HTTP 404");
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(read_file(dir / "big0.7z"), pattern(big));
            EXPECT_FALSE(fs::exists(dir / "big2.7z"));
            continue;
        }
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(requests.size(), items.size());
        // Small ones started together may reach the server in any order.
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(requests[i].target, "/repo/" + items[i].path);
        // The server had sent all but the window of the one before (and all
        // of those before it) when the next was asked for.
        EXPECT_GE(requests[1].body_bytes_sent, big - window);
        EXPECT_GE(requests[2].body_bytes_sent, big + (big + 1) - window);
        for (const fetch_item& item : items) EXPECT_EQ(fs::file_size(dir / item.path), item.size);
    }
}

TEST_F(HttpGetMany, FirstFailureStopsTheQueueButLetsRunningTransfersFinish) {
    test_response missing;
    missing.status = 404;
    missing.open_gate_on_close = "first-closed";
    server.respond("/repo/a.7z", missing);
    test_response slow;
    slow.body = "second";
    slow.wait_gate = "first-closed";  // answered only after the first has failed
    server.respond("/repo/b.7z", slow);
    server.serve("/repo/c.7z", "third");

    const http_get_result r = fetch({{"a.7z", "", 0}, {"b.7z", "", 0}, {"c.7z", "", 0}}, 2);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.error, "HTTP 404");
    EXPECT_EQ(read_file(dest / "b.7z"), "second");
    EXPECT_EQ(done, std::vector<std::string>{"b.7z"});
    EXPECT_EQ(server.request_count("/repo/c.7z"), 0u);
    EXPECT_FALSE(fs::exists(dest / "c.7z"));
}

TEST_F(HttpGetMany, LaterFailuresDoNotReplaceTheFirst) {
    test_response missing;
    missing.status = 404;
    missing.open_gate_on_close = "first-closed";
    server.respond("/repo/a.7z", missing);
    test_response forbidden;
    forbidden.status = 403;
    forbidden.wait_gate = "first-closed";
    server.respond("/repo/b.7z", forbidden);
    const http_get_result r = fetch({{"a.7z", "", 0}, {"b.7z", "", 0}}, 2);
    EXPECT_EQ(r.error, "HTTP 404");
    EXPECT_EQ(server.request_count("/repo/b.7z"), 1u);
}

TEST_F(HttpGetMany, RefusesPathsOutsideTheDestinationBeforeAnyRequest) {
    server.serve("/repo/fine.7z", "fine");
    server.serve("/evil.7z", "evil");
    for (const char* bad : {"../evil.7z", "/etc/evil.7z", "sub\\..\\..\\evil.7z", ""}) {
        SCOPED_TRACE(bad);
        const http_get_result r = fetch({{"fine.7z", "", 0}, {bad, "", 0}}, 2);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, std::string("refusing archive path outside the package cache: ") + bad);
    }
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(scratch.path() / "evil.7z"));
}

TEST_F(HttpGetMany, TrivialCallsNeedNoNetwork) {
    http_get_result r = fetch({}, 6);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    r = http_get_many({{"a.7z", "", 0}}, "http://127.0.0.1/repo/", dest, 1, nullptr, nullptr, quick);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "url must start with https://");
    EXPECT_EQ(server.request_count(), 0u);
}

// Requests through an HTTP proxy named by the environment, as a company
// network has them.
class HttpGetThroughAProxy : public ::testing::Test {
protected:
    https_test_server server;
    testing::connect_proxy proxy;
    testing::scratch_dir scratch;
    fs::path dest = scratch.path() / "packages";

    static void clear_environment() {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            ::unsetenv(name);
        }
    }
    void SetUp() override {
        clear_environment();
        ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
    }
    void TearDown() override { clear_environment(); }

    std::string origin() const { return "127.0.0.1:" + std::to_string(server.port()); }
    http_get_result fetch(const std::vector<fetch_item>& items, std::uint64_t connections = 1) {
        return http_get_many(items, server.url("/repo/"), dest, connections, nullptr, nullptr, quick);
    }
    fetch_item publish(const std::string& path, const std::string& body) {
        server.serve("/repo/" + path, body);
        return fetch_item{path, digest_of(body), body.size()};
    }
};

// One tunnel per server, kept like a connection of its own; the server sees
// the same requests as without a proxy.
TEST_F(HttpGetThroughAProxy, ArchivesGoThroughOneKeptTunnel) {
    const http_get_result r = fetch({publish("a.7z", "aaa"), publish("b.7z", pattern(100000)), publish("c.7z", "c")});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(read_file(dest / "b.7z"), pattern(100000));
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, origin());
    EXPECT_EQ(proxy.requests()[0].authorization, "");
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(server.requests()[0].fields[0], (std::pair<std::string, std::string>{"Host", origin()}));

    std::string out;
    server.serve("/index.7z", "index");
    ASSERT_TRUE(http_get_to_string(server.url("/index.7z"), &out, roomy, quick).ok);
    EXPECT_EQ(out, "index");
    EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST_F(HttpGetThroughAProxy, CredentialsFromTheUrlGoToTheProxyOnlyAndAreNeverShown) {
    // "us@er" and "p:ss w" as the URL must write them.
    const std::string with_credentials =
        "http://us%40er:p%3Ass%20w@127.0.0.1:" + std::to_string(proxy.port());
    ::setenv("HTTPS_PROXY", with_credentials.c_str(), 1);
    proxy.require_authorization("Basic dXNAZXI6cDpzcyB3");
    http_get_result r = fetch({publish("a.7z", "aaa")});
    ASSERT_TRUE(r.ok) << r.error;
    // A copy: requests() returns by value, and the loop must not outlive it.
    const std::vector<testing::recorded_request> seen = server.requests();
    for (const auto& [name, value] : seen[0].fields) EXPECT_NE(name, "Proxy-Authorization");

    // Wrong credentials: the proxy's refusal, once, and no password in it.
    ::setenv("HTTPS_PROXY", ("http://us%40er:wrong@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    r = fetch({publish("b.7z", "bbb")});
    EXPECT_EQ(r.error, "proxy " + proxy.url() + " refused CONNECT to " + origin() + ": 407 Proxy Authentication Required");
    EXPECT_EQ(r.status, 407);
    EXPECT_EQ(proxy.requests().size(), 2u);
    EXPECT_EQ(r.error.find("wrong"), std::string::npos);
}

// A password with unescaped "://" or '/' still goes to the proxy, and only
// there; a refusal names the proxy by its host and port alone.
TEST_F(HttpGetThroughAProxy, CredentialsWithUnescapedDelimitersReachTheProxyAlone) {
    const std::string at_proxy = "@127.0.0.1:" + std::to_string(proxy.port());
    for (const testing::awkward_credentials& c : testing::credentials_with_unescaped_delimiters) {
        SCOPED_TRACE(c.written);
        proxy.require_authorization(c.authorization);
        ::setenv("HTTPS_PROXY", (c.written + at_proxy).c_str(), 1);
        http_get_result r = fetch({publish("a.7z", "aaa")});
        EXPECT_TRUE(r.ok) << r.error;
        ::setenv("HTTPS_PROXY", (c.wrong + at_proxy).c_str(), 1);
        r = fetch({publish("b.7z", "bbb")});
        EXPECT_EQ(r.error,
                  "proxy " + proxy.url() + " refused CONNECT to " + origin() + ": 407 Proxy Authentication Required");
    }
}

TEST_F(HttpGetThroughAProxy, ARefusedTunnelIsRetriedOnlyWhenTheProxySaysItMayPass) {
    const std::tuple<const char*, std::size_t> cases[] = {{"403 Forbidden", 1}, {"502 Bad Gateway", 3}};
    for (const auto& [answer, attempts] : cases) {
        SCOPED_TRACE(answer);
        testing::connect_proxy refusing;
        refusing.refuse_with(answer);
        ::setenv("HTTPS_PROXY", refusing.url().c_str(), 1);
        const http_get_result r = fetch({publish("a.7z", "aaa")});
        EXPECT_EQ(r.error, "proxy " + refusing.url() + " refused CONNECT to " + origin() + ": " + answer);
        EXPECT_EQ(refusing.requests().size(), attempts);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpGetThroughAProxy, AProxyThatCannotBeReachedIsNamedWithoutItsCredentials) {
    std::uint16_t gone;
    {
        testing::connect_proxy closed;
        gone = closed.port();
    }
    ::setenv("HTTPS_PROXY", ("http://user:secret@127.0.0.1:" + std::to_string(gone)).c_str(), 1);
    const http_get_result r = fetch({publish("a.7z", "aaa")});
    EXPECT_EQ(r.error.rfind("cannot reach proxy http://127.0.0.1:" + std::to_string(gone) + ": connect: ", 0), 0u)
        << r.error;
    EXPECT_EQ(r.error.find("secret"), std::string::npos);
    EXPECT_EQ(r.status, 0);
}

TEST_F(HttpGetThroughAProxy, NoProxyAndUnusableSettings) {
    ::setenv("NO_PROXY", "example.com, 127.0.0.0/8", 1);
    ASSERT_TRUE(fetch({publish("direct.7z", "direct")}).ok);
    EXPECT_TRUE(proxy.requests().empty());

    ::unsetenv("NO_PROXY");
    ::setenv("HTTPS_PROXY", "socks5://user:secret@127.0.0.1:1080", 1);
    const http_get_result r = fetch({publish("a.7z", "aaa")});
    EXPECT_EQ(r.error, "unsupported proxy scheme socks5://, only http:// proxies are supported (HTTPS_PROXY)");
    EXPECT_EQ(server.request_count("/repo/a.7z"), 0u);
}

}  // namespace
}  // namespace tessary::install
