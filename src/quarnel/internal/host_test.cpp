#include "quarnel/internal/host.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace qdbus::quarnel::internal {
namespace {

class HostIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hostid-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Write(const std::string& content) {
    std::string path = dir_ + "/host_id";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(HostIdTest, OnlyTrailingLineFeedsAreRemoved) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"abc\n\n", "abc"}, {"abc\r\n", "abc\r"}, {"\r", "\r"},     {" ", " "},
      {"a\nb\n", "a\nb"}, {" abc ", " abc "},    {"h\0x\n", "h\0x"},
  };
  cases[6] = {std::string("h\0x\n", 4), std::string("h\0x", 3)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto got = ReadHostId(Write(c.content));
    ASSERT_TRUE(got.ok()) << got.err.Text();
    EXPECT_EQ(got.value, c.want);
  }
}

TEST_F(HostIdTest, UnreadableFileIsAnError) {
  EXPECT_FALSE(ReadHostId(dir_ + "/missing").ok());
  EXPECT_FALSE(ReadHostId(dir_).ok()) << "a directory is not a host identifier";
}

// Hosts configured with nothing would all share one journal key.
TEST_F(HostIdTest, NothingButLineFeedsIsAnError) {
  for (const std::string content : {"", "\n", "\n\n\n"}) {
    SCOPED_TRACE(content.size());
    const std::string path = Write(content);
    auto got = ReadHostId(path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err.Text(), "read " + path + ": no identifier (the file is empty or holds only line feeds)");
  }
}

// An identifier whose journal key would leave too little room for a journal in one request is
// refused, and so is a file longer than a whole message; an identifier at the limit is kept whole.
TEST_F(HostIdTest, ReadIsBounded) {
  const std::string at_limit(kMaxHostIdSize, 'h');
  const std::string too_long_id = "read " + dir_ + "/host_id: identifier too long (" +
                                  std::to_string(kMaxHostIdSize + 1) + " bytes; at most 524169)";
  const std::string too_long_file =
      "read " + dir_ + "/host_id: file too long (more than 1048576 bytes; an identifier may have at most 524169)";
  struct Case {
    std::string name, content, want, error;
  } cases[] = {
      {"at the limit", at_limit, at_limit, ""},
      {"at the limit, line feeds after it", at_limit + "\n\n", at_limit, ""},
      {"one past the limit", at_limit + "h", "", too_long_id},
      {"one past the limit, a line feed after it", at_limit + "h\n", "", too_long_id},
      {"a short identifier filling the file with line feeds", "h" + std::string(kMaxHostIdFileSize - 1, '\n'), "h",
       ""},
      {"one byte past the file's bound", "h" + std::string(kMaxHostIdFileSize, '\n'), "", too_long_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadHostId(Write(c.content));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.err.Text();
      EXPECT_EQ(got.value, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err.Text(), c.error);
    }
  }
}

// A FIFO is opened and read without waiting: with no writer it reads as empty; one whose writer
// has nothing (more) to say when asked does not answer at once; one whose writer wrote the
// identifier and left reads like a file.
TEST_F(HostIdTest, FifoIsReadWithoutWaiting) {
  const std::string fifo = dir_ + "/fifo";
  const std::string no_identifier = "read " + fifo + ": no identifier (the file is empty or holds only line feeds)";
  const std::string no_answer = "read " + fifo + ": no data ready (a FIFO or device that does not answer at once)";
  enum class Writer { kNone, kStays, kLeft };
  struct Case {
    std::string name;
    Writer writer;
    std::string written;  // before the read
    std::string want, error;
  } cases[] = {
      {"no writer", Writer::kNone, "", "", no_identifier},
      {"a silent writer", Writer::kStays, "", "", no_answer},
      {"a writer silent after the identifier", Writer::kStays, "h1\n", "", no_answer},
      {"a writer that wrote the identifier and left", Writer::kLeft, "h1\n", "h1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Holds the FIFO open while the case runs: a writer's open waits for a reader, and what it
    // wrote stays in the FIFO only while someone holds it.
    const int keep = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    int writer = -1;
    if (c.writer != Writer::kNone) {
      writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(writer, 0);
      ASSERT_EQ(write(writer, c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
      if (c.writer == Writer::kLeft) {
        close(writer);
        writer = -1;
      }
    }
    auto got = ReadHostId(fifo);
    if (writer >= 0) close(writer);
    close(keep);
    unlink(fifo.c_str());
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.err.Text();
      EXPECT_EQ(got.value, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << got.value;
      EXPECT_EQ(got.err.Text(), c.error);
    }
  }
}

// A file that never ends, here a FIFO whose writer goes on writing (the daemon's tests take a
// device): reading ends, once past the bound or once it has caught up with the writer, and stops
// there, whatever the writer does next.
TEST_F(HostIdTest, FileThatNeverEndsIsRefused) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A writer's open waits for a reader: this one lets the writer in before the read and, once
  // closed after it, leaves the writer without a reader.
  const int keep = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(keep, 0);
  const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Writes up to 64 times the bound, far more than is read; a reader that never stopped would
  // take it all and return it instead of hanging the test.
  constexpr size_t kWriterLimit = 64 * kMaxHostIdFileSize;
  size_t written = 0;
  int write_error = 0;
  std::thread writer([&] {
    // The lost reader must reach the writer as EPIPE, not as a signal that ends the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const std::string chunk(65536, 'x');
    while (written < kWriterLimit) {
      ssize_t n = write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error = errno;
        break;
      }
      written += static_cast<size_t>(n);
    }
  });  // a signal left pending on this thread ends with it
  auto got = ReadHostId(fifo);
  close(keep);
  writer.join();
  close(fd);
  ASSERT_FALSE(got.ok()) << "read " << got.value.size() << " bytes";
  EXPECT_THAT(got.err.Text(),
              ::testing::AnyOf(
                  "read " + fifo + ": file too long (more than 1048576 bytes; an identifier may have at most 524169)",
                  "read " + fifo + ": no data ready (a FIFO or device that does not answer at once)"));
  EXPECT_EQ(write_error, EPIPE) << "the writer wrote " << written << " bytes without being stopped";
  EXPECT_LT(written, kWriterLimit);
}

TEST(JournalKeyTest, JoinsPrefixHostAndSuffix) {
  EXPECT_EQ(MakeJournalKeyFor("h1"), "/io.corvane.Quarnel1/Heartbeat/h1/journal");
  EXPECT_EQ(MakeJournalKeyFor(""), "/io.corvane.Quarnel1/Heartbeat//journal");
  EXPECT_EQ(ErrConnectionClosed().Text(), "connection is already closed");
}

}  // namespace
}  // namespace qdbus::quarnel::internal
