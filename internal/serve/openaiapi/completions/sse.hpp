// The server-sent event stream of one streamed chat completion. The first frame sends status
// 200 and takes the connection over, so every frame reaches the client as soon as it is
// written; a writer without a connection (an in-memory recorder) gets the same bytes. Write
// failures are ignored: a client that left must not stop the run behind the stream. A client
// that reads slowly or pauses is waited for (the writer blocks while a megabyte waits for it),
// for as long as the writer's patience, so that it gets every frame; one that takes nothing for
// longer loses the connection, never single frames.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/serve/openaiapi/completions/toolmd.hpp"
#include "internal/serve/openaiapi/completions/wire.hpp"
#include "internal/serve/openaiapi/transcript.hpp"
#include "internal/util/httpserver/server.hpp"

namespace quarn::serve::openaiapi::completions {

class SSEWriter {
 public:
  /// Sets the four stream headers; writes nothing yet.
  SSEWriter(httpserver::ResponseWriter& w, std::string model);
  /// Sends a held end of the stream, then closes a taken-over connection once everything
  /// queued is written.
  ~SSEWriter();
  SSEWriter(const SSEWriter&) = delete;
  SSEWriter& operator=(const SSEWriter&) = delete;

  void WriteRoleDelta();
  void WriteContentDelta(const std::string& text);
  void WriteToolResult(const toolCallInfo& info, std::string_view detail);
  void WriteHostedItem(const std::optional<HostedItemEvent>& item);
  void WriteDoneReason(const std::optional<CompletionUsage>& usage, std::string_view reason);
  void WriteError(const std::string& message);

  /// Keeps the stream's last frame ("data: [DONE]" or the error frame) until the writer is
  /// destroyed, so that the owner can finish its own work first: a client that sends its next
  /// request the moment it has read the end must find the session free.
  void HoldEnd() { hold_end_ = true; }

  /// How long a client may take nothing before its connection is closed (the request's time
  /// limit for a completion); set before the first write. The stream's default otherwise.
  void SetPatience(std::chrono::milliseconds patience) { patience_ = patience; }

  const std::string& id() const { return id_; }
  int64_t created() const { return created_; }

 private:
  void writeData(const ordered_json& value);
  void writeChunk(ResponseMessage delta, std::optional<std::string> finish,
                  const std::optional<CompletionUsage>& usage);
  void send(std::string bytes);

  httpserver::ResponseWriter& w_;
  std::shared_ptr<httpserver::Stream> stream_;
  bool started_ = false;
  bool hold_end_ = false;
  std::optional<std::chrono::milliseconds> patience_;
  std::string held_end_;
  std::string model_;
  std::string id_;
  int64_t created_ = 0;
  std::string content_head_;
};

}  // namespace quarn::serve::openaiapi::completions
