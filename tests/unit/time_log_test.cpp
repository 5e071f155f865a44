#include "time_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "platform.h"
#include "scratch_folder.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#endif

namespace {

namespace fs = std::filesystem;

// 14:05:09 on 3 July 2001.
const ClockFields kExampleFields{"14", "05", "09", "03", "07", 2001, "PM"};

const char kExampleFile[] =
    "// Tribes formatted Time output.\r\n"
    "\r\n"
    "// Time/Date format used for IP logging.\r\n"
    "$QVS::Time = \"14:05\";\r\n"
    "$QVS::Date = \"2001-07-03\";\r\n"
    "\r\n"
    "// Individual Time/Date components for ease of use.\r\n"
    "$QVS::Hour = \"14\";\r\n"
    "$QVS::Min = \"05\";\r\n"
    "$QVS::Sec = \"09\";\r\n"
    "$QVS::AMPM = \"PM\";\r\n"
    "$QVS::Day = \"03\";\r\n"
    "$QVS::Month = \"07\";\r\n"
    "$QVS::Year = \"2001\";\r\n";

std::string joined(const TimeLogLines& lines) {
    std::string all;
    for (const std::string& text : lines) {
        all += text;
    }
    return all;
}

TEST(TimeLogLines, MatchTheExampleByteForByte) {
    const TimeLogLines lines = timeLogLines(kExampleFields);
    EXPECT_EQ(joined(lines), kExampleFile);
    EXPECT_EQ(joined(lines).size(), 324U);

    const std::size_t lengths[kTimeLogLineCount] = {32, 0,  40, 21, 26, 0,  51,
                                                    18, 17, 17, 18, 17, 19, 20};
    for (std::size_t i = 0; i < kTimeLogLineCount; ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        ASSERT_GE(lines[i].size(), 2U);
        EXPECT_EQ(lines[i].substr(lines[i].size() - 2), "\r\n");
        EXPECT_EQ(lines[i].size() - 2, lengths[i]);
        // Exactly one line each: no line end inside a line.
        EXPECT_EQ(lines[i].find('\n'), lines[i].size() - 1);
    }
}

TEST(TimeLogLines, WriteTheYearInFull) {
    ClockFields fields = kExampleFields;
    fields.year = 10000;
    const std::string all = joined(timeLogLines(fields));
    EXPECT_EQ(all.size(), 326U);
    EXPECT_NE(all.find("$QVS::Date = \"10000-07-03\";\r\n"), std::string::npos);
    EXPECT_NE(all.find("$QVS::Year = \"10000\";\r\n"), std::string::npos);
}

// What horlo-check calls whole: any file Horlo writes, and what a reader
// finds during a rewrite; nothing torn, cut short, grown or altered.
TEST(WholeTimeLog, IsEveryFileHorloWritesAndNothingElse) {
    const std::string example = kExampleFile;
    const std::string morning = joined(timeLogLines({"09", "59", "59", "31", "12", 1999, "AM"}));
    const std::string midRewrite = example.substr(0, 100) + morning.substr(100);
    for (const std::string& whole : {example, morning, midRewrite}) {
        EXPECT_TRUE(isWholeTimeLog(whole)) << whole;
    }
    std::string letter = example;
    letter[example.find("14")] = 'x';
    std::string noon = example;
    noon.replace(example.find("PM"), 2, "NO");
    std::string lineEnd = example;
    lineEnd.erase(lineEnd.find("\r\n"), 1);
    std::string name = example;
    name.replace(example.find("AMPM"), 4, "AMAM");
    ClockFields fiveDigits = kExampleFields;
    fiveDigits.year = 10000;
    const std::pair<const char*, std::string> broken[] = {
        {"empty", ""},
        {"cut short", example.substr(0, example.size() - 5)},
        {"cut inside a line", example.substr(0, 100)},
        {"one byte more", example + "x"},
        {"a letter for a digit", letter},
        {"neither AM nor PM", noon},
        {"a bare LF", lineEnd},
        {"another variable", name},
        {"a five-digit year", joined(timeLogLines(fiveDigits))},
    };
    for (const auto& [what, bytes] : broken) {
        EXPECT_FALSE(isWholeTimeLog(bytes)) << what;
    }
}

// Runs each test in a fresh scratch folder as the working directory.
class TimeLogFile : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = fs::current_path();
        scratch_ = makeScratchFolder("horlo-unit");
        fs::current_path(scratch_);
    }

    void TearDown() override {
        fs::current_path(saved_);
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    static fs::path logPath() {
        return fs::path("config") / "QVSTimeLog.cs";
    }

    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static void put(const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

private:
    fs::path saved_;
    fs::path scratch_;
};

TEST_F(TimeLogFile, NoConfigFolderMeansOpenFailedAndNothingCreated) {
    EXPECT_EQ(writeTimeLog(kExampleFields).outcome, TimeLogOutcome::openFailed);
    EXPECT_FALSE(fs::exists("config"));
    EXPECT_TRUE(fs::is_empty(fs::current_path()));
}

TEST_F(TimeLogFile, PathThatIsAFolderMeansOpenFailed) {
    fs::create_directories(logPath());
    EXPECT_EQ(writeTimeLog(kExampleFields).outcome, TimeLogOutcome::openFailed);
    EXPECT_TRUE(fs::is_directory(logPath()));
}

// Whatever was in the file's place before, the call leaves the fourteen
// lines and nothing after them.
TEST_F(TimeLogFile, CreatesTheFileOrWritesOverItAndCutsWhatIsLeftBeyond) {
    fs::create_directory("config");
    ClockFields fiveDigitYear = kExampleFields;
    fiveDigitYear.year = 10000;
    const std::pair<const char*, std::string> before[] = {
        {"no file", ""},
        {"a longer file", std::string(4096, 'x')},
        {"a file two bytes longer", joined(timeLogLines(fiveDigitYear))},
        {"a shorter file", "// old\r\n"},
        {"the same file", kExampleFile},
    };
    for (const auto& [name, bytes] : before) {
        SCOPED_TRACE(name);
        fs::remove(logPath());
        if (!bytes.empty()) {
            put(logPath(), bytes);
        }
        EXPECT_EQ(writeTimeLog(kExampleFields).outcome, TimeLogOutcome::written);
        EXPECT_EQ(contents(logPath()), kExampleFile);
    }
}

TEST_F(TimeLogFile, WritesThroughThePlatformsOwnSpellingOfThePath) {
    fs::create_directory("config");
    ASSERT_EQ(writeTimeLog(kExampleFields).outcome, TimeLogOutcome::written);
    // Exactly one entry, under the name Tribes opens.
    int entries = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("config")) {
        EXPECT_EQ(entry.path().filename(), "QVSTimeLog.cs");
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(fs::path(platform::kTimeLogPath).lexically_normal(), logPath().lexically_normal());
}

#ifndef _WIN32
// What someone who can write the config folder may put in the file's place
// for a writer with more rights than theirs: each is refused before anything
// is written or cut, and whatever it points at is left as it was.
TEST_F(TimeLogFile, RefusesWhatIsNotAPlainFileOfItsOwn) {
    const std::string old = "precious\n";
    struct Planted {
        const char* name;
        void (*plant)(const fs::path& log, const fs::path& outside);
    };
    const Planted cases[] = {
        {"symbolic link to a file",
         [](const fs::path& log, const fs::path& outside) { fs::create_symlink(outside, log); }},
        {"symbolic link to nothing yet",
         [](const fs::path& log, const fs::path& outside) {
             fs::remove(outside);
             fs::create_symlink(outside, log);
         }},
        {"symbolic link to a device",
         [](const fs::path& log, const fs::path&) { fs::create_symlink("/dev/full", log); }},
        {"hard link",
         [](const fs::path& log, const fs::path& outside) { fs::create_hard_link(outside, log); }},
        {"FIFO without a reader",
         [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); }},
    };
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("config");
        fs::create_directory("config");
        const fs::path outside = fs::absolute("outside.txt");
        put(outside, old);
        c.plant(logPath(), outside);
        EXPECT_EQ(writeTimeLog(kExampleFields).outcome, TimeLogOutcome::openFailed);
        if (std::string(c.name) == "symbolic link to nothing yet") {
            EXPECT_FALSE(fs::exists(outside));
        } else {
            EXPECT_EQ(contents(outside), old);
        }
    }
}

// A FIFO that someone reads still gets nothing, and the call does not block.
TEST_F(TimeLogFile, RefusesAFifoWithAReader) {
    fs::create_directory("config");
    ASSERT_EQ(::mkfifo(logPath().c_str(), 0644), 0);
    const int reader = ::open(logPath().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(writeTimeLog(kExampleFields).outcome, TimeLogOutcome::openFailed);
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
}

// Installations that keep config elsewhere and link to it still work.
TEST_F(TimeLogFile, FollowsAConfigFolderThatIsALink) {
    fs::create_directory("real-config");
    fs::create_directory_symlink("real-config", "config");
    EXPECT_EQ(writeTimeLog(kExampleFields).outcome, TimeLogOutcome::written);
    EXPECT_EQ(contents(fs::path("real-config") / "QVSTimeLog.cs"), kExampleFile);
}

// A file-size limit makes the kernel take only part of the line that crosses
// it: a short write, which must count as a failure and stop the writing. The
// file is written over in place, so what the failed write did not reach is
// still the last file's: a file of full length, never a cut-short one.
TEST_F(TimeLogFile, ShortWriteLeavesTheOldLinesAndTheNextCallRestoresIt) {
    fs::create_directory("config");
    const ClockFields before{"13", "59", "58", "02", "06", 2000, "PM"};
    const std::string old = joined(timeLogLines(before));
    struct Case {
        const char* name;
        std::string existing;  // what the file holds before the call
        std::string left;      // what the failed call leaves
    };
    const std::size_t limit = 100;  // inside line 4, bytes 78 to 100
    const Case cases[] = {
        {"no file yet", "", std::string(kExampleFile, limit)},
        {"the last cycle's file", old, std::string(kExampleFile, limit) + old.substr(limit)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(logPath());
        if (!c.existing.empty()) {
            put(logPath(), c.existing);
        }
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit lowered = saved;
        lowered.rlim_cur = limit;
        void (*savedHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
        const TimeLogOutcome outcome = writeTimeLog(kExampleFields).outcome;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        std::signal(SIGXFSZ, savedHandler);

        EXPECT_EQ(outcome, TimeLogOutcome::writeFailed);
        EXPECT_EQ(contents(logPath()), c.left);

        EXPECT_EQ(writeTimeLog(kExampleFields).outcome, TimeLogOutcome::written);
        EXPECT_EQ(contents(logPath()), kExampleFile);
    }
}

volatile std::sig_atomic_t stopsSeen = 0;

void countStop(int /*signal*/) {
    stopsSeen = stopsSeen + 1;
}

// The rewrite holds stop signals back: one that arrives meanwhile takes
// effect once they are let through, and one that was held back before stays
// held back.
TEST(StopSignals, WaitWhileHeldAndStayHeldIfTheyWereBefore) {
    struct sigaction count {};
    struct sigaction saved {};
    count.sa_handler = countStop;
    sigemptyset(&count.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &count, &saved), 0);
    stopsSeen = 0;

    const platform::HeldSignals held = platform::holdStopSignals();
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(stopsSeen, 0);
    platform::releaseStopSignals(held);
    EXPECT_EQ(stopsSeen, 1);

    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &term, nullptr), 0);
    platform::releaseStopSignals(platform::holdStopSignals());
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(stopsSeen, 1);
    ASSERT_EQ(sigprocmask(SIG_UNBLOCK, &term, nullptr), 0);  // delivers it
    EXPECT_EQ(stopsSeen, 2);
    sigaction(SIGTERM, &saved, nullptr);
}
#endif

}  // namespace
