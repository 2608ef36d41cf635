/*
 * Pins down the text a console progress bar writes, character for character. Most tests hand the
 * bar a string stream, call init with a total, then step once per item, and compare the stream
 * with lines built by barLine, which the first test checks against literals. The last test builds
 * a bar without a stream while standard output points at a file, and expects silence.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/progress_cli.h"
#include "support/temp_dir.h"

using namespace kavrin;

TEST(ProgressCLI, BarLinesAre57CharactersWide) {
    struct Case {
        int percent;
        std::string line;
    };
    // One mark stands for two percent and an odd percent rounds up: 33 gives 17 plus signs, 67
    // gives 34. The number is padded to seven characters, so 50 + 7 makes 57.
    const std::vector<Case> cases{
        {0, std::string(50, '-') + "     0%"},
        {1, "+" + std::string(49, '-') + "     1%"},
        {33, std::string(17, '+') + std::string(33, '-') + "    33%"},
        {67, std::string(34, '+') + std::string(16, '-') + "    67%"},
        {100, std::string(50, '+') + "   100%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProgressCLI::barLine(c.percent), c.line) << c.percent;
        EXPECT_EQ(ProgressCLI::barLine(c.percent).size(), 57u);
    }
}

TEST(ProgressCLI, StepsDrawEachNewWholePercentage) {
    std::ostringstream out;
    ProgressCLI bar(out, false);
    bar.init(3);
    EXPECT_EQ(out.str(), ProgressCLI::barLine(0) + "\r");
    out.str("");
    bar.step("a");
    bar.step("b");
    bar.step("c");
    EXPECT_EQ(out.str(), ProgressCLI::barLine(33) + "\r" + ProgressCLI::barLine(67) + "\r" +
                             ProgressCLI::barLine(100) + "\r\n");
    out.str("");
    bar.step("beyond the total");  // stays at the full bar
    EXPECT_EQ(out.str(), "");

    // A new stage starts at 0 again; steps that keep the whole percent draw nothing.
    bar.init(1000);
    // Two of 1000 steps are 0.2 percent, still 0; the eight below make ten, which is 1 percent.
    bar.step("x");
    bar.step("x");
    EXPECT_EQ(out.str(), ProgressCLI::barLine(0) + "\r");
    for (int i = 0; i < 8; ++i) bar.step("x");
    EXPECT_EQ(out.str(), ProgressCLI::barLine(0) + "\r" + ProgressCLI::barLine(1) + "\r");
}

TEST(ProgressCLI, EmptyStageShowsTheFullBarAtOnce) {
    std::ostringstream out;
    ProgressCLI bar(out, false);
    bar.init(0);
    bar.step("x");
    bar.step("y");
    EXPECT_EQ(out.str(), ProgressCLI::barLine(100) + "\n");
}

TEST(ProgressCLI, StepsFromManyThreadsReachTheFullBarOnce) {
    std::ostringstream out;
    ProgressCLI bar(out, false);
    bar.init(400);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) bar.step("x");
        });
    for (auto& t : threads) t.join();
    const std::string text = out.str();
    // 59 is the 57 characters of the bar plus the two line-end characters, so the first full bar
    // must close the text.
    EXPECT_EQ(text.find(ProgressCLI::barLine(100) + "\r\n"), text.size() - 59);
    EXPECT_EQ(text.find(ProgressCLI::barLine(100)), text.rfind(ProgressCLI::barLine(100)));
}

TEST(ProgressCLI, TextsAtMostEveryTwoSeconds) {
    std::ostringstream out;
    ProgressCLI bar(out, false);
    bar.setText("too early");
    // Text sent right after construction is dropped; this wait lets the next one through, and the
    // one straight after it is dropped again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    bar.setText("first");
    bar.setText("second");
    EXPECT_EQ(out.str(), "first");
}

TEST(ProgressCLI, QuietWhenStandardOutputIsRedirected) {
    kavrin::test::TempDir dir;
    const auto file = dir / "out.txt";
    // Flushed before the switch so that text already buffered does not land in the file.
    std::cout.flush();
    const int saved = dup(STDOUT_FILENO);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    bool quiet = false;
    {
        ProgressCLI bar;
        quiet = bar.isQuiet();
        bar.init(2);
        bar.step("a");
        bar.step("b");
        bar.init(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        bar.setText("text");
    }
    // The bar is destroyed and the stream flushed before standard output is restored, so anything
    // it wrote would be in the file.
    std::cout.flush();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_TRUE(quiet);
    EXPECT_EQ(kavrin::test::readFile(file), "");
}
