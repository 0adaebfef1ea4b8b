#include "quarnel/internal/host.h"

#include <fcntl.h>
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

// A file that never ends, here a pipe whose writer goes on writing (the daemon's tests take a
// device): reading stops once past the bound, and the writer learns that nobody reads any more.
TEST_F(HostIdTest, FileThatNeverEndsIsRefused) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Writes up to 64 times the bound, far more than is read; a reader that never stopped would
  // take it all and return it instead of hanging the test.
  constexpr size_t kWriterLimit = 64 * kMaxHostIdFileSize;
  size_t written = 0;
  int write_error = 0;
  std::thread writer([&] {
    // The reader's close must reach the writer as EPIPE, not as a signal that ends the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      write_error = errno;
      return;
    }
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
    close(fd);  // a signal left pending on this thread ends with it
  });
  auto got = ReadHostId(fifo);
  writer.join();
  ASSERT_FALSE(got.ok()) << "read " << got.value.size() << " bytes";
  EXPECT_EQ(got.err.Text(),
            "read " + fifo + ": file too long (more than 1048576 bytes; an identifier may have at most 524169)");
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
