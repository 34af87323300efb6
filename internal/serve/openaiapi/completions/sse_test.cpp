/*
 * Checks the exact bytes SSEWriter produces, using an in-memory recorder in place of a connection.
 * Expected frames are built from the writer's own id and creation time, since both are made anew
 * for each writer. Where the end of the stream matters, the writer lives in an inner scope,
 * because its destructor sends a held last frame.
 */
#include "internal/serve/openaiapi/completions/sse.hpp"

#include <gtest/gtest.h>

namespace quarn::serve::openaiapi::completions {
namespace {

// Empty text still gives a frame, with an empty delta, while a missing hosted item gives none. An
// empty finish reason becomes "stop".
TEST(SSEWriterTest, FramesAStreamThatEndsWithDone) {
  httpserver::ResponseRecorder rec;
  {
    SSEWriter sse(rec, "m1");
    sse.WriteRoleDelta();
    sse.WriteContentDelta("");
    sse.WriteHostedItem(std::nullopt);
    HostedItemEvent item;
    item.ID = "ws_1";
    item.Type = "web_search_call";
    sse.WriteHostedItem(item);
    sse.WriteDoneReason(CompletionUsage{}, "");
    const std::string head =
        "data: {\"id\":\"" + sse.id() +
        "\",\"object\":\"chat.completion.chunk\",\"created\":" + std::to_string(sse.created()) +
        ",\"model\":\"m1\",\"choices\":[{\"index\":0,";
    // Compared while the writer is still alive: without HoldEnd the end marker goes out at once.
    EXPECT_EQ(
        rec.body(),
        head +
            R"("delta":{"role":"assistant"},"finish_reason":null}]})"
            "\n\n" +
            head +
            R"("delta":{},"finish_reason":null}]})"
            "\n\n"
            "event: hosted_item\ndata: {\"id\":\"ws_1\",\"type\":\"web_search_call\"}\n\n" +
            head +
            R"("delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"
            "\n\ndata: [DONE]\n\n");
  }
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.GetHeader("Content-Type"), "text/event-stream");
  EXPECT_EQ(rec.GetHeader("Cache-Control"), "no-cache");
  EXPECT_EQ(rec.GetHeader("Connection"), "keep-alive");
  EXPECT_EQ(rec.GetHeader("X-Accel-Buffering"), "no");
}

// Content frames are joined from a prebuilt head and tail instead of being serialized from a
// record. This test ties the two together: a change to the chunk record's fields or their order
// must be made in the head and tail too. The texts cover escapes, control characters, multi-byte
// and invalid UTF-8.
TEST(SSEWriterTest, AContentFrameIsTheChunkRecordWritten) {
  for (std::string text : {std::string("plain"), std::string("quote \" back\\slash\nline\ttab"),
                           std::string("\x01 ctl \x7f"), std::string("h\xc3\xa9 \xf0\x9f\x94\xa7"),
                           std::string("bad \xff\xfe utf-8"), std::string("</script>\u2028")}) {
    SCOPED_TRACE(text);
    httpserver::ResponseRecorder rec;
    // The quotes in the model name check that the prebuilt head escapes it as well.
    SSEWriter sse(rec, "model \"x\"");
    sse.WriteContentDelta(text);
    ChatCompletionChunk chunk;
    chunk.ID = sse.id();
    chunk.Object = "chat.completion.chunk";
    chunk.Created = sse.created();
    chunk.Model = "model \"x\"";
    ChatCompletionChoice choice;
    choice.Delta = ResponseMessage{.Content = text};
    chunk.Choices.push_back(std::move(choice));
    EXPECT_EQ(rec.body(), "data: " + WriteJSON(ordered_json(chunk)) + "\n\n");
  }
}

// The line break in the message must be escaped, since a raw one would split the data line and
// break the event's framing.
TEST(SSEWriterTest, AnErrorIsOneDataLineWithoutDone) {
  httpserver::ResponseRecorder rec;
  SSEWriter sse(rec, "m1");
  sse.WriteError("bad \"quote\"\nnext");
  EXPECT_EQ(
      rec.body(),
      "data: {\"error\":{\"message\":\"bad \\\"quote\\\"\\nnext\",\"type\":\"server_error\"}}\n\n");
}

// Only the last frame waits: the role chunk, and on success the chunk with the finish reason, are
// sent at once.
TEST(SSEWriterTest, AHeldEndGoesOutOnlyWithTheWriter) {
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "error" : "done");
    httpserver::ResponseRecorder rec;
    {
      SSEWriter sse(rec, "m1");
      sse.HoldEnd();
      sse.WriteRoleDelta();
      if (failed) {
        sse.WriteError("boom");
      } else {
        sse.WriteDoneReason(std::nullopt, "stop");
      }
      EXPECT_EQ(rec.body().find("[DONE]"), std::string::npos);
      EXPECT_EQ(rec.body().find("boom"), std::string::npos);
    }
    const std::string end =
        failed ? "data: {\"error\":{\"message\":\"boom\",\"type\":\"server_error\"}}\n\n"
               : "data: [DONE]\n\n";
    // Guards the subtraction below, which would wrap around on a body shorter than the expected
    // end.
    ASSERT_GE(rec.body().size(), end.size());
    EXPECT_EQ(rec.body().substr(rec.body().size() - end.size()), end);
  }
}

}  // namespace
}  // namespace quarn::serve::openaiapi::completions
