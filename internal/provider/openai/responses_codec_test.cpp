/*
 * Exercises the Responses codec from raw bytes to finished results: splitting an event stream,
 * canonical JSON under a size limit, redaction of sensitive members, and the normalizer that
 * gathers items and events. Stream cases go through Split, which records what the decoder hands to
 * its callback. Normalizer cases decode JSON first, feed it to one responsesNormalizer, and then
 * read attachments, tool calls, metadata or the policy error, so the order of the feeding calls
 * matters. No state passes between tests.
 */
#include "internal/provider/openai/responses_codec.hpp"

#include <gtest/gtest.h>

namespace quarn::provider::openai {
namespace {

struct Dispatched {
  std::string event, id, data;
  int64_t seq;
};

// Returning Ok from the callback keeps the decoder going to the end of the body. A decoding error
// is recorded as a test failure, and the events gathered so far are still returned.
std::vector<Dispatched> Split(std::string body) {
  auto reader = NewStringBody(std::move(body));
  std::vector<Dispatched> out;
  auto st = decodeResponsesSSE(*reader, [&](std::string_view e, std::string_view id,
                                            std::string_view data, int64_t seq) -> Status {
    out.push_back({std::string(e), std::string(id), std::string(data), seq});
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

TEST(DecodeResponsesSSE, FramingAndEarlyDispatch) {
  // Bare JSON data lines go out at once, without a blank line; named events wait for it;
  // a comment, CR line ends and an unterminated last event are handled.
  auto events = Split(
      ": keep-alive\r\n"
      "data: {\"type\":\"a\"}\n"
      "data: {\"type\":\"b\"}\n"
      "event: response.created\r\n"
      "id: 7\n"
      "data: {\"type\":\n"
      "data: \"c\"}\n"
      "\n"
      "data: [DONE]\n"
      "data:{\"type\":\"tail\"");
  // Six data lines give five events, because the two under response.created are joined with a
  // newline.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].data, R"({"type":"a"})");
  EXPECT_EQ(events[1].data, R"({"type":"b"})");
  EXPECT_EQ(events[2].event, "response.created");
  EXPECT_EQ(events[2].id, "7");
  EXPECT_EQ(events[2].data, "{\"type\":\n\"c\"}");
  EXPECT_EQ(events[3].data, "[DONE]");
  // This text lacks its closing brace, so it is never complete JSON and comes out only when the
  // body ends. As the fifth event it has seq 5, so numbering starts at 1 and the comment line
  // takes no number.
  EXPECT_EQ(events[4].data, R"({"type":"tail")");
  EXPECT_EQ(events[4].seq, 5);

  // A callback error stops decoding and comes back unchanged.
  auto reader = NewStringBody("data: {}\ndata: {}\n");
  int calls = 0;
  auto st = decodeResponsesSSE(*reader, [&](auto, auto, auto, int64_t) -> Status {
    ++calls;
    return Fail("stop here");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop here");
  EXPECT_EQ(calls, 1);
}

TEST(CanonicalResponsesJSON, SortedLiteralNumbersEscapedAndBounded) {
  // Members are sorted at each depth while array order stays, and 1.50 and 1e3 keep their written
  // form instead of becoming 1.5 and 1000.
  EXPECT_EQ(canonicalResponsesJSON(R"({"b":1.50,"a":[1e3,{"z":"<&>","y":null}]})", 1000),
            R"({"a":[1e3,{"y":null,"z":"\u003c\u0026\u003e"}],"b":1.50})");
  EXPECT_EQ(canonicalResponsesJSON("not json", 1000), "");

  const std::string fits = R"({"k":")" + std::string(100, 'x') + R"("})";
  EXPECT_EQ(canonicalResponsesJSON(fits, fits.size()), fits);
  // The text is 108 bytes: 6 before the 100 x's and 2 after. A limit of 108 returns it whole,
  // while 107 yields a valid JSON marker with the full size and a digest, not a cut-off string.
  std::string marker = canonicalResponsesJSON(fits, fits.size() - 1);
  auto parsed = ParseJSON(marker);
  ASSERT_TRUE(parsed) << marker;
  EXPECT_EQ((*parsed)["_truncated"], true);
  EXPECT_EQ((*parsed)["bytes"], fits.size());
  EXPECT_EQ((*parsed)["sha256"].get<std::string>().size(), 64u);
}

TEST(RedactResponsesValue, SensitiveMembersWhateverTheirValue) {
  for (auto key : {"Authorization", "X-Api-Key", "client_secret", "Set Cookie", "refresh_token",
                   "token", "x-auth-token", "private_key", "bearer"}) {
    EXPECT_TRUE(isSensitiveResponsesKey(key)) << key;
  }
  // The plural tokens stays visible although token is sensitive, so usage counts such as
  // input_tokens survive redaction.
  for (auto key : {"tokens", "input_tokens", "output_tokens_details", "text", "url"}) {
    EXPECT_FALSE(isSensitiveResponsesKey(key)) << key;
  }
  ordered_json in = *ParseJSON(
      R"({"headers":{"Authorization":{"scheme":"Bearer","v":"sk"}},"list":[{"password":"p"}],"input_tokens":3})");
  // The whole Authorization object is replaced, not just the strings in it, and the password
  // inside an array is reached too.
  EXPECT_EQ(redactResponsesValue(in).dump(),
            R"({"headers":{"Authorization":"[REDACTED]"},"list":[{"password":"[REDACTED]"}],"input_tokens":3})");
  EXPECT_EQ(in["list"][0]["password"], "p") << "the input is not changed";
}

TEST(ResponsesAttachments, FoundInItemsOncePerResponse) {
  responsesNormalizer n;
  // Number text is kept while parsing, so that start_index and score can be compared as written
  // further down.
  auto add = [&](std::string_view json, int64_t index) {
    auto item = decodeResponsesOutputItem(*ParseJSON(json, {.keep_number_text = true}), index);
    ASSERT_TRUE(item) << item.error().message();
    n.upsertDecodedItem(std::move(*item));
  };
  const char* cite =
      R"({"type":"url_citation","url":"HTTPS://docs.example.com/a","title":"A","start_index":1,"end_index":2})";
  add(std::string(R"({"id":"m1","type":"message","status":"completed","content":[{"type":"output_text","annotations":[)") +
          cite + "]}]}",
      0);
  add(std::string(R"({"id":"m2","type":"message","content":[{"type":"output_text","annotations":[)") + cite +
          R"(,{"type":"url_citation","url":"http://plain.example.com"},{"type":"url_citation","url":"https://127.0.0.1/x"}]}]})",
      1);
  add(R"({"id":"fs","type":"file_search_call","results":[{"file_id":"file_9","filename":"notes.md","score":0.75}]})", 2);
  add(R"({"id":"ci","type":"code_interpreter_call","container_id":"cnt_1","outputs":[{"type":"container_file_citation","file_id":"file_c"}]})", 3);
  add(R"({"id":"mcp","type":"mcp_call","output":{"type":"url_citation","url":"https://example.com"}})", 4);

  auto found = n.attachments();
  // Four remain: m2 repeats the m1 citation, its other two URLs are plain http and a loopback
  // address, and the mcp_call type lists no attachment kinds. The code interpreter item gives two,
  // its container and the file.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].Kind, "citation");
  EXPECT_EQ(found[0].URL, "https://docs.example.com/a");
  EXPECT_EQ(found[0].Metadata.at("responseItemId"), "m1");
  EXPECT_EQ(WriteJSON(found[0].Metadata.at("start_index")), "1");
  EXPECT_EQ(found[1].Kind, "file");
  EXPECT_EQ(found[1].ProviderRef, "file_9");
  EXPECT_EQ(found[1].Name, "notes.md");
  EXPECT_EQ(WriteJSON(found[1].Metadata.at("score")), "0.75");
  EXPECT_EQ(found[2].Kind, "artifact");
  EXPECT_EQ(found[2].Name, "Code Interpreter container");
  EXPECT_EQ(found[2].ProviderRef, "cnt_1");
  EXPECT_EQ(found[3].Kind, "file");
  EXPECT_EQ(found[3].ProviderRef, "file_c");
  EXPECT_EQ(found[3].Metadata.at("containerId"), "cnt_1");

  for (auto url : {"http://example.com", "https://localhost/x", "https://a.localhost", "https://10.1.2.3",
                   "https://169.254.1.1", "https://[::1]/", "https://u:p@example.com", "::"}) {
    EXPECT_EQ(safeResponsesAttachmentURL(url), "") << url;
  }
}

TEST(ResponsesNormalizer, ArgumentsItemsAndMetadata) {
  responsesNormalizer n;
  // An ASSERT in this lambda returns from the lambda only, so the test body carries on after a
  // failed step.
  auto apply = [&](std::string_view json) {
    auto parsed = ParseJSON(json, {.keep_number_text = true});
    auto ev = decodeResponsesEvent(*parsed);
    ASSERT_TRUE(ev) << ev.error().message();
    auto st = n.apply(*parsed, *ev);
    ASSERT_TRUE(st) << st.error().message();
  };
  // Argument deltas without an added item, a custom call's input, an unknown event.
  apply(R"({"type":"response.function_call_arguments.delta","item_id":"fc","output_index":0,"delta":"{\"a\":"})");
  apply(R"({"type":"response.function_call_arguments.delta","item_id":"fc","output_index":0,"delta":"1}"})");
  // The finished item carries no arguments of its own, so the two deltas must remain joined as
  // {"a":1}; it supplies the call_id and name.
  apply(R"({"type":"response.output_item.done","output_index":0,"item":{"id":"fc","type":"function_call","call_id":"c1","name":"f"}})");
  apply(R"({"type":"response.custom_tool_call_input.done","item_id":"ct","output_index":1,"input":"raw text"})");
  apply(R"({"type":"response.something_new"})");
  apply(R"({"type":"response.completed","response":{"id":"r1","status":"completed","previous_response_id":"r0","conversation":{"id":"conv_1"}}})");

  auto calls = n.toolCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ID, "c1");
  EXPECT_EQ(calls[0].Arguments, R"({"a":1})");
  EXPECT_EQ(calls[1].Kind, "custom");
  EXPECT_EQ(calls[1].Input, "raw text");
  // Raw custom input is also wrapped in an object, so Arguments is JSON for both kinds of call.
  EXPECT_EQ(calls[1].Arguments, R"({"input":"raw text"})");

  JSONMap meta = n.metadata();
  EXPECT_EQ(meta.at("itemCount"), 2);
  EXPECT_EQ(meta.at("responseId"), "r1");
  EXPECT_EQ(meta.at("previousResponseId"), "r0");
  EXPECT_EQ(meta.at("conversationId"), "conv_1");
  EXPECT_EQ(meta.at("unknownEventTypes"), ordered_json::array({"response.something_new"}));

  // An argument event without identity is malformed.
  auto parsed = ParseJSON(R"({"type":"response.function_call_arguments.delta","output_index":-1})");
  auto ev = decodeResponsesEvent(*parsed);
  ASSERT_TRUE(ev);
  auto st = n.apply(*parsed, *ev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "responses event is missing item identity");

  JSONMap big{{"k", std::string(20000, 'x')}};
  EXPECT_EQ(limitResponsesMetadata(big), (JSONMap{{"metadataTruncated", true}}));
}

TEST(ResponsesNormalizer, CodeInterpreterQuota) {
  responsesHostedPolicy policy{.MaxCalls = 2, .MaxCallsSet = true, .Configured = true};
  responsesNormalizer n({{"code_interpreter", policy}});
  // The items at 0 and 1 use up the quota of 2, and the one at 2 sets the error. Their ids differ,
  // so they are separate calls rather than updates of one.
  for (int i = 0; i < 3; ++i) {
    auto item = decodeResponsesOutputItem(
        *ParseJSON(R"({"id":"ci)" + std::to_string(i) + R"(","type":"code_interpreter_call"})"), i);
    n.upsertDecodedItem(std::move(*item));
    EXPECT_EQ(n.hostedPolicyError().has_value(), i == 2) << i;
  }
}

}  // namespace
}  // namespace quarn::provider::openai
