// The chat-completions stream: how fast a recorded answer decodes into stream events, alone
// and end to end through the provider over loopback.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/provider/openai/provider.hpp"
#include "internal/provider/openai/stream.hpp"
#include "testsupport/http_server.hpp"

namespace quarn {
namespace {

using provider::StreamEvent;
using testsupport::HttpTestServer;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;

// About 2 MB of chat-completions frames as a vendor sends them: content deltas of a few
// words, a run of reasoning deltas, two tool calls whose arguments arrive in pieces, a finish
// chunk, a usage chunk and "[DONE]".
const std::string& RecordedStream() {
  // Built once, on the first call, and then shared by both benchmarks as the same bytes. Each
  // calls this before its timing loop, so building the text is not measured.
  static const std::string body = [] {
    const std::string head =
        R"(data: {"id":"chatcmpl-9xQ2bench","object":"chat.completion.chunk","created":1718000000,)"
        R"("model":"gpt-4o-2024-08-06","system_fingerprint":"fp_5f4bench","choices":[{"index":0,"delta":)";
    // The head stops right after "delta":, so a frame is the head, one delta object and this tail,
    // which closes the choice and the chunk. The blank line ends the SSE event.
    const std::string tail = R"(,"logprobs":null,"finish_reason":null}]})"
                             "\n\n";
    // These go into JSON string literals unchanged, so quotes and newlines must already be
    // JSON-escaped: the last entry is a backslash and an n, which decodes to a newline.
    const char* words[] = {
        "The", " quick", " brown", " fox",   " jumps",           " over", " the", " lazy", " dog",
        ".",   " Then",  " it",    " reads", " \\\"main.go\\\"", "\\n"};
    std::string out;
    out.reserve(2200000);
    out += head + R"({"role":"assistant","content":""})" + tail;
    for (int i = 0; i < 2000; ++i) {
      out += head + R"({"reasoning_content":"step )" + std::to_string(i) + R"( "})" + tail;
    }
    size_t n = 0;
    // The size includes the role and reasoning frames already written, so content only fills up
    // the rest. The tool calls and closing frames come on top, within the reserved 2200000 bytes.
    while (out.size() < 2000000) {
      out += head + R"({"content":")" + words[n++ % std::size(words)] + R"("})" + tail;
    }
    for (int call = 0; call < 2; ++call) {
      // Only the opening frame of a call has the id and name; the later pieces are tied to it by
      // index alone.
      out += head + R"({"tool_calls":[{"index":)" + std::to_string(call) + R"(,"id":"call_)" +
             std::to_string(call) +
             R"(","type":"function","function":{"name":"read","arguments":""}}]})" + tail;
      // Joined and unescaped, the pieces give {"path":"src/main.go"}. The first cut falls inside
      // the key, so no single piece is valid JSON.
      for (const char* piece : {R"({\"pa)", R"(th\":\"src/)", R"(main.go\"})"}) {
        out += head + R"({"tool_calls":[{"index":)" + std::to_string(call) +
               R"(,"function":{"arguments":")" + piece + R"("}}]})" + tail;
      }
    }
    out += head + R"({},"logprobs":null,"finish_reason":"tool_calls"}]})"
                  "\n\n";
    out +=
        R"(data: {"id":"chatcmpl-9xQ2bench","object":"chat.completion.chunk","created":1718000000,)"
        R"("model":"gpt-4o-2024-08-06","choices":[],"usage":{"prompt_tokens":5120,)"
        R"("completion_tokens":70000,"total_tokens":75120,"prompt_tokens_details":{"cached_tokens":4096}}})"
        "\n\ndata: [DONE]\n\n";
    return out;
  }();
  return body;
}

void BM_DecodeChatCompletionsStream(benchmark::State& state) {
  const std::string& body = RecordedStream();
  int64_t events = 0;
  for (auto _ : state) {
    // Decoding consumes the reader, so each iteration needs a new one.
    auto reader = provider::NewStringBody(body);
    int64_t n = 0;
    auto result =
        provider::openai::parseSSE(Context::Background(), provider::AbortSignal(), *reader,
                                   [&](StreamEvent ev) {
                                     benchmark::DoNotOptimize(ev);
                                     ++n;
                                     return true;
                                   },
                                   {});
    if (result.err) {
      state.SkipWithError(result.err->message().c_str());
      return;
    }
    events += n;
  }
  state.SetItemsProcessed(events);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
  // A plain counter is reported as set, hence the division by the iterations here.
  state.counters["events_per_stream"] = double(events) / double(state.iterations());
}
BENCHMARK(BM_DecodeChatCompletionsStream)->Unit(benchmark::kMillisecond);

// The same answer served by the loopback test server in 16 KiB writes, requested and read
// through Provider::Chat: request, transfer thread, idle guard, decoding and the channel.
void BM_ChatCompletionsEndToEnd(benchmark::State& state) {
  const std::string& body = RecordedStream();
  HttpTestServer server;
  server.On("POST", "/v1/chat/completions", [&body](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    // substr shortens the last piece: a body of 2000000 bytes would go out as 122 full writes and
    // one of 1152.
    for (size_t at = 0; at < body.size(); at += 16384) {
      if (!w.Write(std::string_view(body).substr(at, 16384))) return;
    }
  });
  auto model = std::make_shared<provider::Model>();
  model->ID = "gpt-4o";
  auto p = provider::openai::NewProviderWithModels("sk-bench", server.url("/v1"), {model});
  provider::ChatParams params;
  params.ModelID = "gpt-4o";
  provider::Message hi;
  hi.Role = "user";
  hi.Content = "hi";
  params.Messages = {hi};
  int64_t events = 0;
  for (auto _ : state) {
    auto ch = p->Chat(Context::Background(), params);
    // Reads until the channel yields nothing more, so one answer is drained before the next
    // request starts.
    while (auto ev = ch->Recv()) {
      // Failures arrive as events; without this check a broken stream would pass for a fast one.
      if (ev->Type == provider::StreamEventType::kError) {
        state.SkipWithError(ev->Error->message().c_str());
        return;
      }
      ++events;
    }
  }
  state.SetItemsProcessed(events);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
// Wall time, because the transfer runs on another thread and this thread's CPU time would leave
// out the waiting.
BENCHMARK(BM_ChatCompletionsEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarn
