// Builds an agent with one tool of the program's own (a word counter) and runs one prompt.
//
// The provider here is a stand-in that needs no network: it asks for the tool on the first
// request and answers with the tool's result on the second. A real embedder passes its own
// quarn::sdk::Provider that talks to a model.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "agent/bootstrap/install.hpp"
#include "agent/builder.hpp"

namespace sdk = quarn::sdk;

// The tool's name and parameter schema have to agree with the call that StandInProvider makes,
// since that call is written out by hand.
class WordCountTool : public sdk::ExternalTool {
 public:
  std::string Name() const override { return "word_count"; }
  std::string Description() const override { return "Counts the words of a text."; }
  std::string Parameters() const override {
    return R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})";
  }
  sdk::Result<sdk::ExternalToolResult> Execute(const sdk::Context&,
                                               const sdk::ToolArgs& args) override {
    auto it = args.find("text");
    // The type is tested before get<std::string>(), which throws on any other type. A bad argument
    // is answered with an ordinary result marked IsError, not with a failed Result.
    if (it == args.end() || !it->is_string()) {
      sdk::ExternalToolResult refused;
      refused.Text = "text is required";
      refused.IsError = true;
      return refused;
    }
    std::istringstream in(it->get<std::string>());
    int words = 0;
    // Extraction skips runs of white space, so "the quick brown fox" gives 4 and a blank text
    // gives 0.
    for (std::string w; in >> w;) ++words;
    sdk::ExternalToolResult result;
    result.Text = std::to_string(words);
    return result;
  }
};

sdk::StreamEvent Event(sdk::StreamEventType type) {
  sdk::StreamEvent ev;
  ev.Type = type;
  return ev;
}

// The text of a message: its content, else its text blocks.
std::string TextOf(const sdk::Message& m) {
  if (!m.Content.empty()) return m.Content;
  std::string text;
  for (const auto& block : m.Contents) text += block.Text;
  return text;
}

// Keeps no state between calls: the role of the last message alone decides which of the two turns
// is answered.
class StandInProvider : public sdk::Provider {
 public:
  std::string Name() const override { return "stand-in"; }
  std::vector<sdk::ModelInfo> Models() const override {
    sdk::ModelInfo m;
    m.ID = "stand-in-1";
    m.Name = "Stand-in";
    m.ContextWindow = 32000;
    m.MaxTokens = 1024;
    return {m};
  }
  std::optional<sdk::ModelInfo> GetModel(const std::string& id) const override {
    for (auto& m : Models()) {
      if (m.ID == id) return m;
    }
    return std::nullopt;
  }
  sdk::StreamEventQueue Chat(const sdk::Context&, const sdk::ChatParams& params) override {
    // Both branches send two events before q is returned, when nobody reads yet, so they rely on
    // the channel's room for 8.
    auto q = quarn::MakeChannel<sdk::StreamEvent>(8);
    // back() is undefined on an empty list, so a request must carry at least one message.
    const sdk::Message& last = params.Messages.back();
    if (last.Role == "toolResult") {
      sdk::StreamEvent text = Event(sdk::StreamEventType::kTextDelta);
      // With "4" as the tool's result this becomes "The text has 4 words.", the exact string main
      // compares with; a change here needs one there.
      text.TextDelta = "The text has " + TextOf(last) + " words.";
      q->Send(text);
      sdk::StreamEvent done = Event(sdk::StreamEventType::kDone);
      done.StopReason = "stop";
      q->Send(done);
    } else {
      sdk::ToolCallBlock call;
      call.ID = "call-1";
      call.Name = "word_count";
      call.Arguments = R"({"text":"the quick brown fox"})";
      sdk::StreamEvent ask = Event(sdk::StreamEventType::kToolCall);
      ask.ToolCall = call;
      q->Send(ask);
      sdk::StreamEvent done = Event(sdk::StreamEventType::kDone);
      // This turn ends for a tool call; the tool's result is then the last message of the next
      // request and leads to the branch above.
      done.StopReason = "toolUse";
      q->Send(done);
    }
    // Closed before it is returned: the events already queued can still be read, and the reader
    // then sees the end.
    q->Close();
    return q;
  }
};

int main() {
  sdk::bootstrap::Install();
  auto agent = sdk::NewBuilder()
                   .WithProvider(std::make_shared<StandInProvider>())
                   .WithMode("yolo")
                   .WithoutBuiltinTools()
                   .WithExternalTools({std::make_shared<WordCountTool>()})
                   .Build();
  if (!agent) {
    std::fprintf(stderr, "build: %s\n", agent.error().message().c_str());
    return 1;
  }
  std::string answer;
  sdk::TaskStatus status;
  sdk::EventQueue events = (*agent)->Run(sdk::Context::Background(), "How many words?");
  // The loop runs until the queue has ended. Text is appended because it may come in several
  // pieces, and the status is taken from the run-finished event.
  while (auto ev = events->Recv()) {
    if (ev->Type == sdk::EventType::kTextDelta) answer += ev->TextDelta;
    if (ev->Type == sdk::EventType::kRunFinished) status = ev->Status;
  }
  std::printf("%s\n", answer.c_str());
  // Both conditions count for the exit code: a successful run with any other answer still returns
  // 1.
  return status.IsSuccessful() && answer == "The text has 4 words." ? 0 : 1;
}
