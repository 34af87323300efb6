/*
 * Checks how chat parameters become the JSON body, address and headers of a Gemini request, by
 * comparison with exact expected text. Small builders make messages, content blocks and a model;
 * one long conversation goes through buildRequest and encodeRequest, and tables then exercise
 * generation settings, media resolution, endpoints, headers and call ids one function at a time.
 * Bodies are compared as whole strings, so a changed key order or an extra empty field fails a
 * test just as a wrong value does.
 */
#include "internal/provider/google/request.hpp"

#include <gtest/gtest.h>

namespace quarn::provider::google {
namespace {

Message Msg(std::string role, std::string text) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(text);
  return m;
}

ContentBlock Text(std::string text) {
  ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  return b;
}

ContentBlock Image(std::string data, std::string detail = "") {
  ContentBlock b;
  b.Type = "image";
  b.Image = ImageContent{};
  b.Image->Data = std::move(data);
  b.Image->MimeType = "image/png";
  b.Image->Detail = std::move(detail);
  return b;
}

// Without args the block has no arguments at all, which the body shows by leaving out "args"
// instead of writing an empty object.
ContentBlock Call(std::string id, std::string name, std::optional<std::string> args,
                  std::string signature = "") {
  ContentBlock b;
  b.Type = "toolCall";
  b.ToolCall = ToolCallBlock{};
  b.ToolCall->ID = std::move(id);
  b.ToolCall->Name = std::move(name);
  b.ToolCall->Arguments = std::move(args);
  b.ToolCall->ThoughtSignature = std::move(signature);
  return b;
}

// The text goes to Content and the blocks to Contents; the conversation below uses one result with
// both and one whose text sits only in the blocks.
Message ToolResult(std::string id, std::string name, std::string content,
                   std::vector<ContentBlock> blocks = {}) {
  Message m = Msg("toolResult", std::move(content));
  m.ToolCallID = std::move(id);
  m.ToolName = std::move(name);
  m.Contents = std::move(blocks);
  return m;
}

// Reasoning is on by default because a thinkingConfig is expected only for a reasoning model; the
// "not reasoning" case turns it off.
ModelPtr Gemini(bool reasoning = true) {
  auto m = std::make_shared<Model>();
  m->ID = "gemini-2.5-pro";
  m->Reasoning = reasoning;
  return m;
}

TEST(GoogleRequest, ConversationWithToolsBecomesOneBody) {
  Adapter a;
  a.models = {Gemini()};
  // This text must not turn up in the expected body: once a message has blocks, they replace its
  // plain content.
  Message assistant = Msg("assistant", "ignored when blocks exist");
  ContentBlock thought;
  thought.Type = "thinking";
  thought.Thinking = "plan";
  thought.Signature = "sig-a";
  // A thought with a signature but no text still has to be sent, as a part without a "text" key,
  // so that "sig-b" is not lost.
  ContentBlock empty_thought;
  empty_thought.Type = "thinking";
  empty_thought.Signature = "sig-b";
  // A block type with no place in the request is dropped: the five blocks of this message give
  // four parts.
  ContentBlock file;
  file.Type = "file";
  // The two calls differ in their ids: "google_toolcall_7" is left off the wire, while " call_x "
  // is sent trimmed as "call_x". The signature of the first goes beside its functionCall, not
  // inside it.
  assistant.Contents = {thought, empty_thought, file,
                        Call("google_toolcall_7", "read", R"({"path":"a"})", "sig-c"),
                        Call(" call_x ", "ls", std::nullopt)};
  // With empty content the response text comes from the text blocks, joined by line breaks. The
  // empty one adds no blank line, so "no", "" and "such dir" give "no\nsuch dir".
  Message failed = ToolResult("call_x", "ls", "", {Text("no"), Text(""), Text("such dir")});
  failed.IsError = true;

  ChatParams p;
  p.SystemPrompt = "Be brief.";
  p.ThinkingLevel = "medium";
  p.MaxTokens = 1000;
  // Seven messages become five contents. The system message is sent as a user turn, the two
  // adjacent tool results share one user turn with the image placed after both responses, and the
  // empty assistant message vanishes. The first two user turns stay separate, so merging applies
  // to tool results and not to equal roles.
  p.Messages = {Msg("user", "hi"),
                Msg("system", "rules"),
                assistant,
                ToolResult("google_toolcall_7", "read", "contents", {Image("iVBOR", "low")}),
                failed,
                Msg("assistant", ""),
                Msg("user", "thanks")};
  // The hosted tool is not declared as a function, and a tool without description or parameters is
  // declared by its name alone.
  p.Tools = {
      ToolDefinition{.Name = "read", .Description = "Read", .Parameters = R"({"type":"object"})"},
      ToolDefinition{.Name = "web_search", .Kind = "hosted"}, ToolDefinition{.Name = "ls"}};

  EXPECT_EQ(
      encodeRequest(buildRequest(a, p)),
      R"({"systemInstruction":{"parts":[{"text":"Be brief."}]},"contents":[)"
      R"({"role":"user","parts":[{"text":"hi"}]},)"
      R"({"role":"user","parts":[{"text":"rules"}]},)"
      R"({"role":"model","parts":[{"text":"plan","thought":true,"thoughtSignature":"sig-a"},)"
      R"({"thought":true,"thoughtSignature":"sig-b"},)"
      R"({"thoughtSignature":"sig-c","functionCall":{"name":"read","args":{"path":"a"}}},)"
      R"({"functionCall":{"id":"call_x","name":"ls"}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"read","response":{"content":"contents"}}},)"
      R"({"functionResponse":{"id":"call_x","name":"ls","response":{"content":"no\nsuch dir","error":true}}},)"
      R"({"inlineData":{"mimeType":"image/png","data":"iVBOR"}}]},)"
      R"({"role":"user","parts":[{"text":"thanks"}]}],)"
      R"("tools":[{"functionDeclarations":[{"name":"read","description":"Read","parameters":{"type":"object"}},)"
      R"({"name":"ls"}]}],)"
      R"("generationConfig":{"maxOutputTokens":1000,"mediaResolution":"MEDIA_RESOLUTION_LOW",)"
      R"("thinkingConfig":{"thinkingBudget":4096,"includeThoughts":true}}})");

  // When no message yields a part, "contents" is null and not an empty array. The unset thinking
  // level still asks for a budget of 4096, the same as "medium" above.
  ChatParams empty;
  empty.Messages = {Msg("assistant", "")};
  EXPECT_EQ(encodeRequest(buildRequest(a, empty)),
            R"({"contents":null,"generationConfig":{"thinkingConfig":{"thinkingBudget":4096,)"
            R"("includeThoughts":true}}})");
}

TEST(GoogleRequest, GenerationSettings) {
  // Builds the three states of the switch: unset, false and true. Compat itself is present in all
  // of them, unlike in the plain Gemini() model.
  auto with_sampling = [](std::optional<bool> disable) {
    auto m = Gemini();
    m->Compat = ModelCompat{};
    m->Compat->DisableSamplingParams = disable;
    return m;
  };
  struct Case {
    std::string name;
    ModelPtr model;
    std::string level;
    std::string want;
  };
  // Sampling values pass only when the switch is explicitly false; unset, true and a model without
  // Compat all hold them back. Thinking needs both a reasoning model and a level other than "off",
  // so "high" gives "{}" for a plain model and for no model.
  const Case cases[] = {
      {"off", Gemini(), "off", "{}"},
      {"empty level", Gemini(), "",
       R"({"thinkingConfig":{"thinkingBudget":4096,"includeThoughts":true}})"},
      {"minimal", Gemini(), "minimal",
       R"({"thinkingConfig":{"thinkingBudget":128,"includeThoughts":true}})"},
      {"max", Gemini(), "max",
       R"({"thinkingConfig":{"thinkingBudget":24576,"includeThoughts":true}})"},
      {"not reasoning", Gemini(false), "high", "{}"},
      {"no model record", nullptr, "high", "{}"},
      {"sampling unset", with_sampling(std::nullopt), "off", "{}"},
      {"sampling allowed", with_sampling(false), "off", R"({"temperature":0.2,"topP":0.9})"},
      {"sampling disabled", with_sampling(true), "off", "{}"},
  };
  for (const auto& c : cases) {
    ChatParams p;
    p.ThinkingLevel = c.level;
    // Set in every case, so a "{}" result proves that the values were withheld and not merely
    // absent.
    p.Temperature = 0.2;
    p.TopP = 0.9;
    googleRequest req;
    // The pointer is null in the "no model record" case, which generationConfig has to accept.
    req.generationConfig = generationConfig(p, c.model.get());
    // The settings are read back from the JSON of a whole request, so the comparison also covers
    // which fields the conversion leaves out.
    ordered_json j = req;
    EXPECT_EQ(WriteJSON(j["generationConfig"]), c.want) << c.name;
  }
}

TEST(GoogleRequest, MediaResolutionFromImageDetails) {
  struct Case {
    std::vector<std::string> details;
    std::string want;
  };
  // The most demanding detail wins: "low" with " ORIGINAL " gives high, which also shows that case
  // and surrounding spaces do not matter. "medium" gives no setting, just like a message without
  // images.
  const Case cases[] = {
      {{"low", " ORIGINAL "}, "MEDIA_RESOLUTION_HIGH"},
      {{"fast"}, "MEDIA_RESOLUTION_LOW"},
      {{"medium"}, ""},
      {{}, ""},
      {{"raw"}, "MEDIA_RESOLUTION_HIGH"},
  };
  for (const auto& c : cases) {
    Message m = Msg("user", "");
    for (const auto& d : c.details) m.Contents.push_back(Image("x", d));
    EXPECT_EQ(googleMediaResolution({m}), c.want) << c.details.size();
  }
}

TEST(GoogleRequest, EndpointsAndVertexRewrite) {
  struct Case {
    std::string name;
    std::string kind;
    std::string key;
    std::string base;
    std::string model;
    std::string want;
  };
  const std::string vertex_default =
      "https://aiplatform.googleapis.com/v1/publishers/google/models";
  // An address bound to a project. The cases below expect it to be replaced by the default one for
  // an API key, but kept for a "ya29." token.
  const std::string projects =
      "https://us-central1-aiplatform.googleapis.com/v1/projects/p/locations/us-central1/"
      "publishers/google/models";
  // Slashes at the end of the base and around the model are trimmed, and a "models/" prefix is not
  // doubled. A slash inside the model stays a path separator, so "/tuned/abc/" ends as
  // "/tuned/abc".
  const Case cases[] = {
      {"gemini plain", "gemini", "AIzaKey", "https://g.example/v1beta/models//", "gemini-2.5-pro",
       "https://g.example/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse"},
      {"models/ prefix dropped", "gemini", "AIzaKey", "https://g.example/v1beta/models",
       "models/gemini-2.5-pro",
       "https://g.example/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse"},
      {"slashes around a path", "gemini", "k", "https://g.example", "/tuned/abc/",
       "https://g.example/tuned/abc:streamGenerateContent?alt=sse"},
      {"vertex key with projects", "vertex", "AIzaKey", projects, "gemini-2.5-flash",
       vertex_default + "/gemini-2.5-flash:streamGenerateContent?alt=sse"},
      {"vertex token keeps projects", "vertex", "ya29.a0token", projects, "gemini-2.5-flash",
       projects + "/gemini-2.5-flash:streamGenerateContent?alt=sse"},
      {"vertex publisher gains models", "vertex", "AIzaKey",
       "https://v.example/v1/publishers/google", "m",
       "https://v.example/v1/publishers/google/models/m:streamGenerateContent?alt=sse"},
      {"vertex other base unchanged", "vertex", "AIzaKey", "https://v.example/custom", "m",
       "https://v.example/custom/m:streamGenerateContent?alt=sse"},
      {"vertex empty base", "vertex", "AIzaKey", "", "m",
       vertex_default + "/m:streamGenerateContent?alt=sse"},
  };
  for (const auto& c : cases) {
    Adapter a;
    a.apiKind = c.kind;
    a.apiKey = c.key;
    a.baseURL = c.base;
    EXPECT_EQ(streamEndpoint(a, c.model), c.want) << c.name;
  }
}

TEST(GoogleRequest, AuthenticationHeaders) {
  struct Case {
    std::string kind, key, header, value;
  };
  // The kind is decided before the shape of the key: a "ya29." key still goes out as an API key
  // for "gemini". For "vertex" the prefix is found despite leading spaces, yet the key is sent
  // untrimmed, hence the two spaces after "Bearer".
  const Case cases[] = {
      {"gemini", "ya29.looks-like-a-token", "x-goog-api-key", "ya29.looks-like-a-token"},
      {"vertex", " ya29.tok ", "Authorization", "Bearer  ya29.tok "},
      {"vertex", "AIzaKey", "x-goog-api-key", "AIzaKey"},
      {"vertex", "   ", "x-goog-api-key", "   "},
  };
  for (const auto& c : cases) {
    Adapter a;
    a.apiKind = c.kind;
    a.apiKey = c.key;
    HttpRequest req;
    setHeaders(a, req);
    EXPECT_EQ(req.headers.Get(c.header), c.value) << c.kind << "/" << c.key;
    EXPECT_EQ(req.headers.Get("Accept"), "text/event-stream");
    EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
    EXPECT_FALSE(req.headers.Get("User-Agent").empty());
  }
  Adapter a;
  a.apiKind = "vertex";
  a.apiKey = "ya29.tok";
  // The lower-case name must match the "Authorization" set from the key and replace it; added
  // beside it, Values would return two entries.
  a.headers = std::map<std::string, std::string>{{"authorization", "Bearer other"}};
  HttpRequest req;
  setHeaders(a, req);
  EXPECT_EQ(req.headers.Values("Authorization"), std::vector<std::string>{"Bearer other"});
}

// Ids with the "google_toolcall_" or "agent_toolcall_" prefix are turned into an empty id, which
// the request leaves out. Any other id passes through trimmed, even one with a similar form such
// as "openai_toolcall_2".
TEST(GoogleRequest, WireCallIDs) {
  EXPECT_EQ(googleWireCallID("google_toolcall_3"), "");
  EXPECT_EQ(googleWireCallID(" agent_toolcall_9 "), "");
  EXPECT_EQ(googleWireCallID("  call_1\t"), "call_1");
  EXPECT_EQ(googleWireCallID("openai_toolcall_2"), "openai_toolcall_2");
}

}  // namespace
}  // namespace quarn::provider::google
