// The progress line as kel-db uses it, drawn on a pseudo-terminal that KEL_PROGRESS_FD names:
// parts counted over one pace, an activity that shows only once it has run for a second and is
// redrawn at once when it changes, and a line never wider than the terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "output/progress.h"

namespace kel {
namespace {

int master = -1, slave = -1;

// What reached the terminal until it stayed quiet for quiet_ms.
std::string drain(int quiet_ms = 100) {
    std::string out;
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, quiet_ms) > 0) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void set_columns(unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
}

class ProgressLine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        termios raw{};
        cfmakeraw(&raw);
        ASSERT_EQ(openpty(&master, &slave, nullptr, &raw, nullptr), 0);
        setenv("KEL_PROGRESS_FD", std::to_string(slave).c_str(), 1);
        unsetenv("KEL_PROGRESS");
        progress_enable("kel-db", "part", "rows");
        ASSERT_TRUE(progress_active);
    }
    void SetUp() override {
        set_columns(120);
        progress_clear();
        drain();
    }
};

TEST_F(ProgressLine, PartsRunOnOnePace) {
    progress_begin_set(1, 3);
    progress_set_total(1000);
    EXPECT_EQ(drain(), "\rkel-db: part 1 of 3    0%\x1b[K");
    progress_next_step(2);
    // Updates closer together than a few times a second draw nothing.
    progress_update(200, 50);
    EXPECT_EQ(drain(), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    progress_update(500, 100);
    const std::string line = drain();
    EXPECT_TRUE(std::regex_match(line, std::regex("\rkel-db: part 2 of 3   50%  [0-9]+ rows/s\x1b\\[K")))
        << line;
    progress_clear();
    EXPECT_EQ(drain(), "\r\x1b[K");
    progress_clear();
    EXPECT_EQ(drain(), "") << "a cleared line is not cleared again";
}

TEST_F(ProgressLine, AnActivityShowsAfterASecondAndChangesAtOnce) {
    progress_activity("building the indexes");
    progress_tick();
    EXPECT_EQ(drain(), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    progress_tick();
    EXPECT_EQ(drain(), "\rkel-db: building the indexes  1 s\x1b[K");
    progress_activity("committing the load");
    EXPECT_EQ(drain(), "\rkel-db: committing the load  0 s\x1b[K");
    progress_activity(nullptr);
    EXPECT_EQ(drain(), "\r\x1b[K");
    progress_tick();
    EXPECT_EQ(drain(), "");
}

TEST_F(ProgressLine, TheLineIsCutToTheTerminal) {
    set_columns(20);
    progress_begin_set(12, 345);
    progress_set_total(1);
    // 19 characters: the last column stays free, so the line never wraps.
    EXPECT_EQ(drain(), "\rkel-db: part 12 of \x1b[K");
}

}  // namespace
}  // namespace kel
