// The HTTP layer: how fast cancellation ends a streamed body, how fast bodies and SSE decode.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/util/http.hpp"
#include "internal/util/sse.hpp"
#include "testsupport/http_server.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpTestServer;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;

double Seconds(Context::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// From cancel() to the blocked reader's return, while the server trickles an endless SSE
// body. The manual time is that latency; "teardown" is the time to join the transfer
// thread afterwards.
void BM_CancelEndsStreamMidBody(benchmark::State& state) {
  HttpTestServer server;
  server.On("GET", "/endless", [](const RecordedRequest&, ResponseWriter& w) {
    // The handler runs until Write or Sleep returns false, so the body has no end of its own. The
    // pause between frames leaves the reader waiting for bytes most of the time, which is the
    // state to be cancelled.
    while (w.Write(testsupport::SseFrame(R"({"delta":"tick"})")) && w.Sleep(1ms)) {
    }
  });
  HttpClient client;
  HttpRequest req;
  req.url = server.url("/endless");
  double teardown = 0;
  for (auto _ : state) {
    // Each iteration needs its own context, because a cancelled one stays cancelled and would end
    // the next stream at once.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto stream = client.Stream(ctx, req);
    if (!stream) {
      state.SkipWithError(stream.error().message().c_str());
      return;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool got_event = false;
    // Written by the reader thread and read only after join(), which orders the two accesses, so
    // it needs no lock.
    Context::Clock::time_point returned;
    std::thread reader([&] {
      SseReader events(**stream);
      SseEvent ev;
      Result<bool> next;
      // The loop ends on an error as well as on a false result, so it does not matter which of the
      // two the cancellation produces.
      while ((next = events.Next(ev)) && *next) {
        std::lock_guard lock(mu);
        if (!got_event) {
          got_event = true;
          cv.notify_one();
        }
      }
      // Taken on the reader thread itself, so the latency leaves out the time the main thread
      // needs to wake from join().
      returned = Context::Clock::now();
    });
    {
      std::unique_lock lock(mu);
      // The predicate covers a first event that arrives before this wait begins; the notification
      // alone would be missed.
      cv.wait(lock, [&] { return got_event; });
    }
    std::this_thread::sleep_for(200us);  // let the reader block on the next bytes
    // The clock is read before cancel(), so the cost of the call itself is part of the latency.
    auto cancelled = Context::Clock::now();
    cancel();
    reader.join();
    state.SetIterationTime(Seconds(returned - cancelled));
    auto join_start = Context::Clock::now();
    // The reader must be joined first, since its SseReader holds a reference to the stream
    // destroyed here.
    stream->reset();
    teardown += Seconds(Context::Clock::now() - join_start);
  }
  // The sum is in seconds, so this is the mean in microseconds: 0.03 s over 300 iterations gives
  // 100.
  state.counters["teardown_us"] = benchmark::Counter(teardown * 1e6 / double(state.iterations()));
}
BENCHMARK(BM_CancelEndsStreamMidBody)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

// A large body over loopback through the bounded buffer and the reader.
void BM_StreamBodyThroughput(benchmark::State& state) {
  constexpr size_t kChunk = 64 * 1024;
  // The argument is in MiB: 64 << 20 is 67108864 bytes, or 1024 chunks. Whole MiB are multiples of
  // kChunk, so the handler sends exactly total bytes, the figure used for the throughput below.
  const size_t total = size_t(state.range(0)) << 20;
  HttpTestServer server;
  server.On("GET", "/big", [&](const RecordedRequest&, ResponseWriter& w) {
    std::string chunk(kChunk, 'b');
    for (size_t sent = 0; sent < total; sent += kChunk) {
      if (!w.Write(chunk)) return;
    }
  });
  HttpClient client;
  HttpRequest req;
  req.url = server.url("/big");
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    auto stream = client.Stream(Context::Background(), req);
    if (!stream) {
      state.SkipWithError(stream.error().message().c_str());
      return;
    }
    size_t got = 0;
    for (;;) {
      auto n = (*stream)->Read(buf);
      if (!n) {
        state.SkipWithError(n.error().message().c_str());
        return;
      }
      // A read of zero bytes marks the end of the body; failures come back as an error instead and
      // are handled above.
      if (*n == 0) break;
      got += *n;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
BENCHMARK(BM_StreamBodyThroughput)->Arg(64)->Unit(benchmark::kMillisecond);

// A synthetic chat-completion stream of 100k events.
std::string SyntheticStream() {
  std::string out;
  for (int i = 0; i < 100'000; ++i) {
    out +=
        "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":"
        "[{\"index\":0,\"delta\":{\"content\":\"token ";
    out += std::to_string(i);
    out += "\"},\"finish_reason\":null}]}\n\n";
    // A line that starts with a colon is a comment in SSE and yields no event. There is one after
    // every hundredth event, 1000 in all, so the decoder's skipping is exercised too.
    if (i % 100 == 0) out += ": keep-alive\n\n";
  }
  out += "data: [DONE]\n\n";
  return out;
}

// Decoding throughput with the body fed in pieces of state.range(0) bytes.
void BM_SseDecode(benchmark::State& state) {
  // Static, so the text is built once and outside the timed loop, then shared by the runs for all
  // piece sizes.
  static const std::string input = SyntheticStream();
  const size_t piece = size_t(state.range(0));
  int64_t events = 0;
  for (auto _ : state) {
    SseDecoder dec;
    SseEvent ev;
    for (size_t at = 0; at < input.size(); at += piece) {
      (void)dec.Feed(std::string_view(input).substr(at, piece));
      // Takes out every event completed so far before feeding more. A false result means the rest
      // of the piece is an unfinished event, which the decoder has to carry over to the next Feed.
      for (;;) {
        auto more = dec.Next(ev);
        if (!more || !*more) break;
        ++events;
        benchmark::DoNotOptimize(ev.data.data());
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
  // The counter already runs across all iterations, so unlike the bytes it is not multiplied by
  // their number.
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_SseDecode)->Arg(64)->Arg(1500)->Arg(16384)->Unit(benchmark::kMillisecond);

// Splits the same input into lines only. Set against BM_SseDecode with 16384-byte pieces, it shows
// what assembling events adds to finding line ends.
void BM_LineDecode(benchmark::State& state) {
  static const std::string input = SyntheticStream();
  int64_t lines = 0;
  for (auto _ : state) {
    LineDecoder dec;
    std::string_view line;
    for (size_t at = 0; at < input.size(); at += 16384) {
      (void)dec.Feed(std::string_view(input).substr(at, 16384));
      while (dec.Next(line)) {
        ++lines;
        benchmark::DoNotOptimize(line.data());
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_LineDecode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn
