#include "internal/acp/rpc/framing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "testsupport/heap_peak.hpp"

namespace quarn::acp::rpc {
namespace {

// Feeds `input` through a real pipe and collects what the reader yields.
std::vector<std::string> ReadAll(const std::string& input, size_t max_line) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread feeder([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(fds[1], rest.data(), std::min<size_t>(rest.size(), 1000));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fds[1]);
  });
  std::vector<std::string> out;
  LineReader reader(fds[0], max_line);
  for (;;) {
    auto item = reader.Next();
    if (item.kind == LineReader::Kind::kEnd) break;
    if (item.kind == LineReader::Kind::kLine) out.push_back(std::string(item.line->text()));
    if (item.kind == LineReader::Kind::kBlank) out.push_back("<blank>");
    if (item.kind == LineReader::Kind::kTooLong) out.push_back("<too long " + item.id + ">");
    if (item.kind == LineReader::Kind::kError) out.push_back("<error>");
  }
  feeder.join();
  ::close(fds[0]);
  return out;
}

TEST(LineReader, FramingRules) {
  // A limit of 8 bytes with the line feed: seven bytes of text fit, eight do not.
  EXPECT_EQ(ReadAll("1234567\n", 8), (std::vector<std::string>{"1234567"}));
  EXPECT_EQ(ReadAll("12345678\nok\n", 8), (std::vector<std::string>{"<too long null>", "ok"}));
  // The rest of an over-long line is dropped with it: one report, then the next line.
  EXPECT_EQ(ReadAll("abcdefghijkl\nnext\n", 8),
            (std::vector<std::string>{"<too long null>", "next"}));
  EXPECT_EQ(ReadAll("abcdefghijkl", 8), (std::vector<std::string>{"<too long null>"}));
  EXPECT_EQ(ReadAll("a\r\n\r\n   \n\tb\r\r\n", 8),
            (std::vector<std::string>{"a", "<blank>", "<blank>", "\tb"}));
  // An unterminated last line is not a message.
  EXPECT_EQ(ReadAll("one\ntwo", 8), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(ReadAll("", 8).empty());
}

// An over-long line is answered once, with the id its start names when one can be read
// there, and costs no more memory than the limit: its rest streams past unkept.
TEST(LineReader, AnOverLongLineIsReportedOnceWithItsIDAndNotKept) {
  constexpr size_t kLimit = 1 << 20;
  const std::string pad(3 * kLimit, 'x');
  struct Case {
    std::string head;
    std::string want;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"session/prompt","params":{"text":")", "<too long 7>"},
      {R"( { "id" : "p-1" , "params":[")", "<too long \"p-1\">"},
      {R"({"method":"x","params":{"text":")", "<too long null>"},  // the id comes after
      {R"({"id":1.5,"params":")", "<too long null>"},                // no valid id
      {R"({"id":1,"id":2,"params":")", "<too long 2>"},              // the last one counts
      {R"(["id",1,")", "<too long null>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadAll(c.head + pad + "\"}}\n{\"after\":1}\n", kLimit),
              (std::vector<std::string>{c.want, R"({"after":1})"}))
        << c.head;
  }
  // A number cut by the limit is no id.
  const std::string cut = R"({"params":"x","id":12345)";
  EXPECT_EQ(ReadAll(cut + "6789}\n", cut.size()), (std::vector<std::string>{"<too long null>"}));

  const std::string line = R"({"id":3,"params":")" + std::string(12 * kLimit, 'y') + "\"}\n";
  std::vector<std::string> got;
  const size_t peak = testsupport::PeakHeapDuring([&] { got = ReadAll(line, kLimit); });
  EXPECT_EQ(got, std::vector<std::string>{"<too long 3>"});
  EXPECT_LT(peak, 2 * kLimit + (1 << 16)) << "the line is never gathered whole";
}

TEST(LineReader, LinesLongerThanOneReadAreGathered) {
  std::string big(3 * kReadChunkBytes + 17, 'x');
  auto lines = ReadAll(big + "\n" + big + "y\n", big.size() + 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], big);
  EXPECT_EQ(lines[1], big + "y");
}

// A closed reader fails the write without the signal ending the process, on a thread that
// writes for the first time. The signal is not left pending, unless the thread had blocked it
// itself: then it is the thread's own.
TEST(LineWriter, ClosedReaderFailsWithBrokenPipeAndKeepsTheProcess) {
  for (const bool blocked_before : {false, true}) {
    SCOPED_TRACE(blocked_before ? "blocked before" : "not blocked before");
    std::thread fresh([blocked_before] {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      if (blocked_before) pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      ::close(fds[0]);
      LineWriter w(fds[1]);
      auto st = w.writeMessage(ordered_json{{"a", 1}});
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "write: broken pipe");
      EXPECT_TRUE(w.Broken());
      EXPECT_FALSE(w.WriteLine("again"));
      ::close(fds[1]);
      sigset_t pending;
      sigpending(&pending);
      EXPECT_EQ(sigismember(&pending, SIGPIPE) == 1, blocked_before);
    });
    fresh.join();
  }
}

// The reader asks after every line whether the output broke; the answer must not wait for a
// write that the editor is slow to take.
TEST(LineWriter, BrokenDoesNotWaitForAWriteInProgress) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  LineWriter w(fds[1]);
  std::thread writer([&] { EXPECT_TRUE(w.WriteLine(std::string(2 * capacity, 'x'))); });
  // A full pipe: the write is under way and holds the writer's mutex.
  for (int queued = 0; queued < capacity;) {
    ASSERT_EQ(::ioctl(fds[0], FIONREAD, &queued), 0);
    if (queued < capacity) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto broken = std::async(std::launch::async, [&w] { return w.Broken().has_value(); });
  const bool answered = broken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::string got;
  char buf[65536];
  while (got.size() < static_cast<size_t>(2 * capacity) + 1) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  EXPECT_TRUE(answered);
  EXPECT_FALSE(broken.get());
  ::close(fds[0]);
  ::close(fds[1]);
}

// Every way of writing puts the text and one line feed, for small lines and for lines past the
// size at which the line feed is written apart.
TEST(LineWriter, EachLineEndsWithOneLineFeed) {
  const std::string big(size_t{1} << 20, 'b');
  std::string exact = "\"" + big + "\"";
  exact.shrink_to_fit();
  ASSERT_EQ(exact.size(), exact.capacity());
  // The text handed over with spare room after it.
  auto roomy = [&exact] {
    std::string text;
    text.reserve(exact.size() + 64);
    text = exact;
    return text;
  };
  struct Case {
    const char* name;
    std::function<Status(LineWriter&)> write;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"small message",
       [](LineWriter& w) {
         return w.writeMessage(ordered_json{{"a", 1}});
       },
       R"({"a":1})"},
      {"big message", [&](LineWriter& w) { return w.writeMessage(ordered_json(big)); }, exact},
      {"owned, no room", [&](LineWriter& w) { return w.WriteOwnedLine(exact); }, exact},
      {"owned, room", [&](LineWriter& w) { return w.WriteOwnedLine(roomy()); }, exact},
      {"owned, small", [](LineWriter& w) { return w.WriteOwnedLine("{}"); }, "{}"},
      {"borrowed, big", [&](LineWriter& w) { return w.WriteLine(exact); }, exact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    {
      LineWriter w(fds[1]);
      EXPECT_TRUE(c.write(w));
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(got == c.want + "\n") << got.size() << " bytes";
  }
}

TEST(LineWriter, LinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    LineWriter w(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&w, t] {
        for (int i = 0; i < 200; ++i) {
          ASSERT_TRUE(w.writeMessage({{"t", t}, {"pad", std::string(3000, 'a' + t)}}));
        }
      });
    }
    for (auto& th : writers) th.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  size_t lines = 0;
  for (size_t start = 0; start < got.size();) {
    size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto j = ParseJSON(std::string_view(got).substr(start, end - start));
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["pad"].get<std::string>(), std::string(3000, 'a' + (*j)["t"].get<int>()));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace quarn::acp::rpc
