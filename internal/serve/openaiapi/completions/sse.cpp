#include "internal/serve/openaiapi/completions/sse.hpp"

#include "internal/util/httpserver/streams.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::openaiapi::completions {

SSEWriter::SSEWriter(httpserver::ResponseWriter& w, std::string model)
    : w_(w), model_(std::move(model)), id_(newCompletionID()), created_(unixNow()) {
  w_.SetHeader("Content-Type", "text/event-stream");
  w_.SetHeader("Cache-Control", "no-cache");
  w_.SetHeader("Connection", "keep-alive");
  w_.SetHeader("X-Accel-Buffering", "no");
  // A long answer is thousands of content frames that differ only in their text: the rest of
  // the frame is written once, as the chunk record would write it.
  content_head_ = "data: {\"id\":" + QuoteJSON(id_) +
                  ",\"object\":\"chat.completion.chunk\",\"created\":" + std::to_string(created_) +
                  ",\"model\":" + QuoteJSON(model_) +
                  ",\"choices\":[{\"index\":0,\"delta\":{\"content\":";
}

SSEWriter::~SSEWriter() {
  if (!held_end_.empty()) send(std::move(held_end_));
  if (stream_) stream_->Close();
}

namespace {

// What may wait for the client before the writer waits too.
constexpr size_t kPaceBytes = 1u << 20;
// The connection's own bound: the paced megabyte plus the largest frame (a tool's block).
constexpr size_t kQueueBytes = 64u << 20;

}  // namespace

void SSEWriter::send(std::string bytes) {
  if (!started_) {
    started_ = true;
    w_.WriteHeader(200);
    stream_ = w_.TakeOver();
    if (stream_) {
      httpserver::StreamLimits limits;
      limits.queue_bytes = kQueueBytes;
      if (patience_) limits.stall = *patience_;
      httpserver::SetStreamLimits(*stream_, limits);
    }
  }
  if (stream_) {
    // Dropping frames would end in a clean stop after a gap: wait for the client instead.
    httpserver::StreamAwaitRoom(*stream_, kPaceBytes);
    (void)stream_->Send(std::move(bytes));
  } else {
    w_.Write(bytes);
  }
}

void SSEWriter::writeData(const ordered_json& value) {
  std::string text;
  try {
    text = WriteJSON(value);
  } catch (...) {
    text.clear();
  }
  send("data: " + text + "\n\n");
}

void SSEWriter::writeChunk(ResponseMessage delta, std::optional<std::string> finish,
                           const std::optional<CompletionUsage>& usage) {
  ChatCompletionChunk chunk;
  chunk.ID = id_;
  chunk.Object = "chat.completion.chunk";
  chunk.Created = created_;
  chunk.Model = model_;
  ChatCompletionChoice choice;
  choice.Delta = std::move(delta);
  choice.FinishReason = std::move(finish);
  chunk.Choices.push_back(std::move(choice));
  chunk.Usage = usage;
  writeData(chunk);
}

void SSEWriter::WriteRoleDelta() { writeChunk({.Role = "assistant"}, std::nullopt, std::nullopt); }

void SSEWriter::WriteContentDelta(const std::string& text) {
  if (text.empty()) return writeChunk({}, std::nullopt, std::nullopt);
  constexpr std::string_view kTail = "},\"finish_reason\":null}]}\n\n";
  std::string frame;
  frame.reserve(content_head_.size() + text.size() + 2 + kTail.size());
  frame += content_head_;
  frame += QuoteJSON(text);
  frame += kTail;
  send(std::move(frame));
}

void SSEWriter::WriteToolResult(const toolCallInfo& info, std::string_view detail) {
  WriteContentDelta(formatToolResult(info, detail));
}

void SSEWriter::WriteHostedItem(const std::optional<HostedItemEvent>& item) {
  if (!item) return;
  ordered_json j = *item;
  send("event: hosted_item\ndata: " + WriteJSON(j) + "\n\n");
}

void SSEWriter::WriteDoneReason(const std::optional<CompletionUsage>& usage,
                                std::string_view reason) {
  writeChunk({}, std::string(reason.empty() ? "stop" : reason), usage);
  if (hold_end_) {
    held_end_ = "data: [DONE]\n\n";
  } else {
    send("data: [DONE]\n\n");
  }
}

void SSEWriter::WriteError(const std::string& message) {
  ordered_json err = ordered_json::object();
  err["message"] = message;
  err["type"] = "server_error";
  if (hold_end_) {
    held_end_ = "data: " + WriteJSON({{"error", std::move(err)}}) + "\n\n";
  } else {
    writeData({{"error", std::move(err)}});
  }
}

}  // namespace quarn::serve::openaiapi::completions
