/*
 * Checks that print_highlighted writes its text unchanged when the stream is not a terminal, first
 * on a string stream, then on std::cout with descriptor 1 led into a pipe. The redirection lasts
 * from the constructor of stdout_to_pipe until drain() or the destructor, whichever comes first.
 */
#include "console/highlight.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "console/terminal.hpp"

namespace tessary::install {
namespace {

TEST(print_highlighted, string_stream_gets_plain_text) {
    std::ostringstream out;
    print_highlighted(out, "VirusTotal detections:");
    EXPECT_EQ(out.str(), "VirusTotal detections:");
}

#ifndef _WIN32
// Standard output pointed at a pipe for the scope of the object.
class stdout_to_pipe {
public:
    stdout_to_pipe() {
        // Text buffered before the switch must leave by the old descriptor, or it would turn up in
        // the pipe.
        std::cout.flush();
        std::fflush(stdout);
        if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fds_[1], STDOUT_FILENO);
        ::close(fds_[1]);
    }
    ~stdout_to_pipe() {
        restore();
        ::close(fds_[0]);
    }
    std::string drain() {
        // Putting descriptor 1 back closes the last write end of the pipe; without that, read()
        // would wait for more instead of returning 0.
        restore();
        std::string text;
        char buffer[256];
        for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        return text;
    }

private:
    void restore() {
        // Both drain() and the destructor come here, and the -1 set below makes the second call do
        // nothing.
        if (saved_ < 0) return;
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    int fds_[2]{-1, -1};
    int saved_ = -1;
};

TEST(print_highlighted, standard_output_on_a_pipe_is_plain) {
    // Nothing reads the pipe before drain(), so what is written until then has to fit in its
    // buffer.
    stdout_to_pipe pipe;
    EXPECT_FALSE(terminal::is_terminal(terminal::std_stream::output));
    EXPECT_FALSE(terminal::output_width().has_value());
    print_highlighted(std::cout, "VirusTotal detections:");
    std::cout << '\n';
    EXPECT_EQ(pipe.drain(), "VirusTotal detections:\n");
}
#endif

}  // namespace
}  // namespace tessary::install
