/*
 * Connects to the configured MCP servers and offers what they list as agent tools: callable tools,
 * resource readers and prompt renderers. ConnectServers drives the setup: per server it connects,
 * installs an image policy, lists the three kinds in turn and registers an adapter for each usable
 * entry. One set of taken names, seeded from the registry, spans all servers and keeps the
 * adapters' names distinct. At call time an adapter asks its shared client; tool and resource
 * replies are projected into text plus prepared images, while prompts are reduced to text.
 */
#include "internal/mcp/agent_tools.hpp"

#include <algorithm>
#include <cctype>

#include "internal/imageproc/prepare.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/timefmt.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::mcp {
namespace {

// Counts images that were actually kept; omitted ones do not use up a place.
constexpr int kMaxImagesPerResult = 4;
// A shortened name is this many bytes, an underscore and 8 hex digits, 55 + 1 + 8 = 64 in all.
// Change it together with kMaxToolNameLength, which that sum must not exceed.
constexpr size_t kHashedStem = 55;

// The digest is taken over the full name, so two long names that share their first 55 bytes still
// come out different, and the same name is shortened the same way on each run.
std::string capToolName(std::string_view name) {
  if (name.size() <= kMaxToolNameLength) return std::string(name);
  std::string digest = Sha256Hex(name).substr(0, 8);
  return std::string(name.substr(0, kHashedStem)) + "_" + digest;
}

// One name with a suffix, the stem cut so that the whole stays within the limit.
std::string withSuffix(std::string_view name, std::string_view suffix) {
  // The comparison comes first because the sizes are unsigned: subtracting a suffix longer than
  // the limit would wrap to a huge number and leave the stem uncut.
  size_t room = kMaxToolNameLength > suffix.size() ? kMaxToolNameLength - suffix.size() : 0;
  return std::string(name.substr(0, std::min(room, name.size()))) + std::string(suffix);
}

// The parts are sanitised separately, so the separators in `middle` are kept as given. Server "my
// server" with tool "get-item" and middle "_" gives "mcp_my_server_get_item". The result may still
// be too long; uniqueToolName shortens it.
std::string composedName(const Client& client, std::string_view middle, std::string_view item) {
  return "mcp_" + SanitizeToolName(client.Name()) + std::string(middle) + SanitizeToolName(item);
}

// Choosing and reserving happen together here, because uniqueToolName only looks at the set. A
// name used without being inserted could be handed out again.
std::string registerName(std::string composed, std::set<std::string>& used) {
  std::string name = uniqueToolName(composed, used);
  used.insert(name);
  return name;
}

// What `classifyMCPBlock` decides for one block.
struct BlockKind {
  // The type the block declares, or "image", "blob" or "text" inferred from its filled fields when
  // it declares none.
  std::string kind;
  // Still base64, and set only for images.
  std::string payload;
};

// A declared type wins outright, and a declared image takes its payload from Data alone. An
// untyped block is judged by its fields in the order Blob, Data, then text, so one that has both
// Blob and Data is treated as a blob.
BlockKind classifyBlock(const ContentBlock& block) {
  if (!block.Type.empty()) {
    if (block.Type == "image") return {"image", block.Data};
    return {block.Type, {}};
  }
  if (!block.Blob.empty()) {
    // Trimmed and lower-cased for the prefix test only: " Image/PNG " counts as an image.
    std::string media = ToLowerASCII(TrimSpace(block.MimeType));
    if (media.starts_with("image/")) return {"image", block.Blob};
    return {"blob", {}};
  }
  if (!block.Data.empty()) return {"image", block.Data};
  return {"text", {}};
}

std::string encodeBlock(const ContentBlock& block) {
  ordered_json out = ordered_json::object();
  if (!block.Type.empty()) out["type"] = block.Type;
  SetUnlessEmpty(out, "text", block.Text);
  SetUnlessEmpty(out, "data", block.Data);
  SetUnlessEmpty(out, "blob", block.Blob);
  SetUnlessEmpty(out, "uri", block.URI);
  SetUnlessEmpty(out, "mimeType", block.MimeType);
  if (!block.JSON.empty()) out["json"] = RawJSON(block.JSON);
  // Returning an empty string rather than "{}" lets the callers drop a block that carries nothing.
  if (out.empty()) return {};
  return WriteJSON(out);
}

// Standard base64 with its padding; line breaks inside are skipped.
Result<std::string> decodeBase64Payload(std::string_view payload) {
  std::string compact;
  compact.reserve(payload.size());
  for (char c : payload) {
    // Only CR and LF are dropped, as found in line-wrapped base64; any other stray character is
    // left for Base64Decode to deal with.
    if (c != '\n' && c != '\r') compact.push_back(c);
  }
  return Base64Decode(compact);
}

struct ProjectedImage {
  // Absent when the image was omitted.
  std::optional<provider::ContentBlock> block;
  // Filled in either case, so the text says what was attached or why an image is missing.
  std::string note;
};

// The policy built from defaults alone, for when there is no client or the registry no longer
// exists.
imageproc::Policy baseImagePolicy(std::string_view mode) {
  imageproc::Policy base;
  base.Mode = imageproc::NormalizeMode(mode);
  return imageproc::NormalizePolicy(base);
}

// Problems come back as a note and not as an error, so one bad image does not lose the rest of the
// reply. The blank and count checks come before decoding, which spares that work for images that
// would be dropped anyway.
ProjectedImage projectMCPImage(const Client* client, std::string_view payload,
                               std::string_view media_type, int kept) {
  std::string media(TrimSpace(media_type));
  if (media.empty()) media = "unknown";
  if (TrimSpace(payload).empty())
    return {std::nullopt, Sprintf("[Image %s omitted: empty payload]", media)};
  // `kept` excludes omitted images: of five images whose second is invalid, the other four are all
  // attached, and a sixth would be refused.
  if (kept >= kMaxImagesPerResult) {
    return {std::nullopt, Sprintf("[Image %s omitted: at most %d images per tool result]", media,
                                  kMaxImagesPerResult)};
  }
  auto bytes = decodeBase64Payload(payload);
  if (!bytes) return {std::nullopt, Sprintf("[Image %s omitted: invalid base64 payload]", media)};
  auto prepared = imageproc::PrepareBytes(
      *bytes, client ? client->imagePolicyFor("auto") : baseImagePolicy("auto"));
  if (!prepared) {
    return {std::nullopt, Sprintf("[Image %s omitted: %v]", media, prepared.error().message())};
  }
  provider::ImageContent image;
  // Encoded again from the prepared bytes, which may be scaled or converted. The type likewise
  // comes from the preparation and not from the server's claim; `media` serves only the omission
  // notes.
  image.Data = Base64Encode(prepared->Data);
  image.MimeType = prepared->MediaType;
  image.Width = prepared->Width;
  image.Height = prepared->Height;
  image.Bytes = prepared->Bytes;
  image.OriginalWidth = prepared->OriginalWidth;
  image.OriginalHeight = prepared->OriginalHeight;
  image.OriginalBytes = prepared->OriginalBytes;
  image.Detail = prepared->Mode;
  image.Scale = prepared->Scale;
  image.Cropped = prepared->Cropped;
  image.CropX = prepared->CropX;
  image.CropY = prepared->CropY;
  image.CropWidth = prepared->CropWidth;
  image.CropHeight = prepared->CropHeight;
  provider::ContentBlock block;
  block.Type = "image";
  block.Image = std::move(image);
  // The note reads from `prepared`, since the image has been moved into the block by now. The size
  // shown is that of the binary data, not of its longer base64 form.
  return {std::move(block), Sprintf("[Image: %s %dx%d, %s]", prepared->MediaType, prepared->Width,
                                    prepared->Height, mcpFormatBytes(prepared->Bytes))};
}

tools::ToolResult resultOf(ProjectedContent projected) {
  tools::ToolResult result;
  result.Text = std::move(projected.Text);
  result.Contents = std::move(projected.Contents);
  return result;
}

// Adapter for one server tool. It holds two names: name_ is the unique one the agent sees,
// info_.Name the one the server knows, and calls must use the latter. Sharing ownership of the
// client keeps it alive for as long as the tool exists.
class MCPTool final : public tools::Tool {
 public:
  MCPTool(std::shared_ptr<Client> client, ToolInfo info, std::string name)
      : client_(std::move(client)), info_(std::move(info)), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override {
    if (!info_.Description.empty()) return info_.Description;
    return "Tool provided by MCP server " + client_->Name();
  }
  std::string Parameters() const override {
    // A tool listed without a schema still needs one to present, so it gets an object schema with
    // no constraints.
    return info_.InputSchema.empty() ? R"({"type":"object"})" : info_.InputSchema;
  }
  std::vector<std::string> PromptGuidelines() const override { return {}; }
  std::string PromptSnippet() const override {
    return Sprintf("%s: MCP tool %q from server %q", name_, info_.Name, client_->Name());
  }
  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override {
    auto reply = client_->callTool(ctx, info_.Name, args);
    if (!reply) return Fail(reply.error());
    ProjectedContent projected = projectMCPContent(client_.get(), reply->Content);
    // The call itself worked but the tool reported failure, so the content becomes an error. The
    // projected text is the message, with the plain rendering as its cause; attached images are
    // dropped and leave only their notes. The projection can be empty when the plain form is not:
    // a "json" block without JSON is skipped by the former and rendered as {"type":"json"} by the
    // latter.
    if (reply->IsError) {
      Error err(mcpContentToText(reply->Content));
      return Fail(projected.Text.empty() ? err : Error::WithCause(projected.Text, err));
    }
    return resultOf(std::move(projected));
  }

 private:
  std::shared_ptr<Client> client_;
  ToolInfo info_;
  std::string name_;
};

// Adapter that reads one listed resource, by default the one at info_.URI, through the same
// projection as tool replies, so image resources arrive as images.
class MCPResourceTool final : public tools::Tool {
 public:
  MCPResourceTool(std::shared_ptr<Client> client, ResourceInfo info, std::string name)
      : client_(std::move(client)), info_(std::move(info)), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override {
    if (!TrimSpace(info_.Description).empty()) return info_.Description;
    return "Read MCP resource " + info_.URI + " from server " + client_->Name();
  }
  std::string Parameters() const override {
    return R"({"type":"object","properties":{"uri":{"type":"string","description":"Override resource URI (optional)."}}})";
  }
  std::vector<std::string> PromptGuidelines() const override { return {}; }
  std::string PromptSnippet() const override {
    return Sprintf("%s: MCP resource reader for %q on %q", name_, info_.URI, client_->Name());
  }
  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override {
    std::string uri = info_.URI;
    if (args.is_object()) {
      // The override counts only if it is a string that is not blank; anything else silently falls
      // back to the listed URI. Trimming is just for that test, and the value is passed on as
      // written.
      if (auto it = args.find("uri");
          it != args.end() && it->is_string() && !TrimSpace(it->get<std::string>()).empty()) {
        uri = it->get<std::string>();
      }
    }
    auto contents = client_->readResource(ctx, uri);
    if (!contents) return Fail(contents.error());
    return resultOf(projectMCPContent(client_.get(), *contents));
  }

 private:
  std::shared_ptr<Client> client_;
  ResourceInfo info_;
  std::string name_;
};

// Adapter that renders one prompt into a single text result.
class MCPPromptTool final : public tools::Tool {
 public:
  MCPPromptTool(std::shared_ptr<Client> client, PromptInfo info, std::string name)
      : client_(std::move(client)), info_(std::move(info)), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override {
    if (!TrimSpace(info_.Description).empty()) return info_.Description;
    return "Render MCP prompt " + info_.Name + " from server " + client_->Name();
  }
  std::string Parameters() const override {
    // The schema is open because the prompt's arguments are not spelled out in it; whatever the
    // caller passes goes to getPrompt as it is.
    return R"({"type":"object","additionalProperties":true,"description":"Arguments passed to prompts/get."})";
  }
  std::vector<std::string> PromptGuidelines() const override { return {}; }
  std::string PromptSnippet() const override {
    return Sprintf("%s: MCP prompt %q from server %q", name_, info_.Name, client_->Name());
  }
  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override {
    auto prompt = client_->getPrompt(ctx, info_.Name, args);
    if (!prompt) return Fail(prompt.error());
    std::vector<std::string> parts;
    if (!TrimSpace(prompt->Description).empty()) parts.push_back(prompt->Description);
    for (const auto& message : prompt->Messages) {
      // This uses the plain text rendering and not the projection, so an image or audio message
      // becomes a short placeholder and no attachment.
      std::string text = mcpContentToText({message.Content});
      if (TrimSpace(text).empty()) continue;
      // Each message is headed by its role, for example "[user]" on one line and the text below
      // it; a blank line separates the parts.
      parts.push_back("[" + message.Role + "]\n" + text);
    }
    tools::ToolResult result;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) result.Text += "\n\n";
      result.Text += parts[i];
    }
    return result;
  }

 private:
  std::shared_ptr<Client> client_;
  PromptInfo info_;
  std::string name_;
};

// -32601 is JSON-RPC's "method not found", the answer of a server that does not offer a listing.
// Errors that carry no RPCError, such as a lost connection, do not count.
bool isMethodNotFound(const Error& err) {
  const RPCError* rpc = err.As<RPCError>();
  return rpc != nullptr && rpc->Code == -32601;
}

}  // namespace

// Each character that is not an ASCII letter or digit becomes one underscore, then underscores at
// both ends are cut. Runs inside remain, so "__a--b!" gives "a__b".
std::string SanitizeToolName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    // Decoding whole characters gives one underscore per character and not per byte: "naïve"
    // becomes "na_ve".
    DecodedRune rune = DecodeRune(name);
    // At least one byte is consumed even if the decoder reports none, otherwise the loop would not
    // end.
    size_t size = std::max<size_t>(rune.size, 1);
    unsigned char c = static_cast<unsigned char>(name[0]);
    if (size == 1 && c < 0x80 && std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
    name.remove_prefix(size);
  }
  size_t first = out.find_first_not_of('_');
  // Nothing usable was left, as with an empty name or one made only of punctuation.
  if (first == std::string::npos) return "tool";
  size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

// Shortens first and checks afterwards, since two names can collide only in their final form. The
// first clash gets "_2". The set is left unchanged; recording the choice is up to registerName.
std::string uniqueToolName(std::string_view name, const std::set<std::string>& used) {
  std::string capped = capToolName(name);
  if (!used.contains(capped)) return capped;
  for (int n = 2; n <= 999999; ++n) {
    std::string candidate = withSuffix(capped, "_" + std::to_string(n));
    if (!used.contains(candidate)) return candidate;
  }
  // Reached only when every suffix from 2 to 999999 is taken; the clock then supplies the number.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return withSuffix(
      capped,
      "_" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

// Units step by 1024 and stop at MB: 1023 gives "1023B", 1536 gives "1.5KB" and 1 GiB gives
// "1024.0MB".
std::string mcpFormatBytes(int64_t bytes) {
  if (bytes < 1024) return Sprintf("%dB", bytes);
  double kb = double(bytes) / 1024;
  if (kb < 1024) return Sprintf("%.1fKB", kb);
  return Sprintf("%.1fMB", double(bytes) / 1048576);
}

// Text-only rendering, used for prompt messages and error causes. Unlike projectMCPContent it does
// not infer a kind for untyped blocks: they reach encodeBlock and appear as JSON.
std::string mcpContentToText(const std::vector<ContentBlock>& blocks) {
  std::vector<std::string> parts;
  for (const auto& block : blocks) {
    if (block.Type == "text") {
      // Tested inside the branch so that an empty text block is dropped. As part of the outer
      // condition it would fall through to encodeBlock and show up as {"type":"text"}.
      if (!block.Text.empty()) parts.push_back(block.Text);
    } else if (block.Type == "audio" || block.Type == "image") {
      parts.push_back(Sprintf("[%s content: %s]", block.Type, block.MimeType));
    } else if (block.Type == "json" && !block.JSON.empty()) {
      parts.push_back(block.JSON);
    } else if (std::string encoded = encodeBlock(block); !encoded.empty()) {
      parts.push_back(std::move(encoded));
    }
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

// Notes and texts are joined in block order, while the images are collected separately and follow
// after the text.
ProjectedContent projectMCPContent(const Client* client, const std::vector<ContentBlock>& blocks) {
  std::vector<std::string> parts;
  std::vector<provider::ContentBlock> images;
  for (const auto& block : blocks) {
    BlockKind kind = classifyBlock(block);
    if (kind.kind == "blob") {
      parts.push_back(Sprintf("[binary content: %s]", block.MimeType));
    } else if (kind.kind == "json") {
      if (!block.JSON.empty()) parts.push_back(block.JSON);
    } else if (kind.kind == "text") {
      if (!block.Text.empty()) parts.push_back(block.Text);
    } else if (kind.kind == "audio") {
      parts.push_back(Sprintf("[%s content: %s]", block.Type, block.MimeType));
    } else if (kind.kind == "image") {
      // The number of images kept so far is what enforces the per-result limit.
      ProjectedImage image =
          projectMCPImage(client, kind.payload, block.MimeType, static_cast<int>(images.size()));
      if (image.block) images.push_back(std::move(*image.block));
      if (!image.note.empty()) parts.push_back(std::move(image.note));
    } else if (std::string encoded = encodeBlock(block); !encoded.empty()) {
      parts.push_back(std::move(encoded));
    }
  }
  ProjectedContent out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.Text += '\n';
    out.Text += parts[i];
  }
  // Without images Contents stays empty and Text alone carries the reply.
  if (images.empty()) return out;
  if (!out.Text.empty()) {
    provider::ContentBlock text;
    text.Type = "text";
    // Copied and not moved, because the same text must also remain in out.Text.
    text.Text = out.Text;
    out.Contents.push_back(std::move(text));
  }
  for (auto& image : images) out.Contents.push_back(std::move(image));
  return out;
}

std::shared_ptr<tools::Tool> newMCPTool(std::shared_ptr<Client> client, ToolInfo info,
                                        std::set<std::string>& used) {
  // The name is worked out in a statement of its own because it reads the client and info that the
  // next line moves away.
  std::string name = registerName(composedName(*client, "_", info.Name), used);
  return std::make_shared<MCPTool>(std::move(client), std::move(info), std::move(name));
}

std::shared_ptr<tools::Tool> newMCPResourceTool(std::shared_ptr<Client> client, ResourceInfo info,
                                                std::set<std::string>& used) {
  std::string item = TrimSpace(info.Name).empty() ? info.URI : info.Name;
  std::string name = registerName(composedName(*client, "_resource_", item), used);
  return std::make_shared<MCPResourceTool>(std::move(client), std::move(info), std::move(name));
}

std::shared_ptr<tools::Tool> newMCPPromptTool(std::shared_ptr<Client> client, PromptInfo info,
                                              std::set<std::string>& used) {
  // The extra "_prompt_" keeps a prompt apart from a tool of the same name: on server "s", "x"
  // gives "mcp_s_prompt_x" against "mcp_s_x".
  std::string name = registerName(composedName(*client, "_prompt_", info.Name), used);
  return std::make_shared<MCPPromptTool>(std::move(client), std::move(info), std::move(name));
}

// Servers are handled in the order given, which also decides who gets the plain name when two
// names clash. The first failure ends the whole call and closes the clients connected so far.
Result<std::vector<std::shared_ptr<Client>>> ConnectServers(
    const Context& ctx, const std::vector<config::MCPServer>& servers,
    const std::shared_ptr<tools::Registry>& registry, const Callbacks& callbacks,
    const Limits& limits) {
  if (!registry) return Fail("MCP tool registry is required");
  std::set<std::string> used;
  // Tools already in the registry reserve their names, so an MCP tool that clashes gets a suffix.
  for (const auto& tool : registry->All()) used.insert(tool->Name());
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<std::string> names;
  auto fail = [&clients](Error err) -> Result<std::vector<std::shared_ptr<Client>>> {
    // All clients are closed before any is waited for, so the children can shut down side by side
    // and not one after another.
    for (const auto& client : clients) client->Close();
    // Their tools may keep the clients alive; their children must not outlive the failure.
    for (const auto& client : clients) client->WaitForChildEnd(std::chrono::seconds(5));
    return Fail(std::move(err));
  };
  // The registry holds the tools, the tools hold the client and the client holds this callback. A
  // strong pointer would close that cycle and none of them would be freed.
  std::weak_ptr<tools::Registry> weak_registry = registry;
  for (const auto& server : servers) {
    std::string trimmed(TrimSpace(server.Name));
    // Compared without surrounding spaces, so "db" and " db " are duplicates, and checked before
    // connecting so that a duplicate is never started.
    if (std::find(names.begin(), names.end(), trimmed) != names.end()) {
      return fail(Errorf("duplicate MCP server name %q", server.Name));
    }
    names.push_back(trimmed);
    auto client = Client::Connect(ctx, callbacks, server, limits);
    if (!client) return fail(client.error());
    (*client)->SetImagePolicy([weak_registry](std::string_view mode) {
      // Locked anew on each use; once the registry is gone the defaults apply.
      if (auto strong = weak_registry.lock()) return strong->ImagePolicy(mode);
      return baseImagePolicy(mode);
    });
    // Added before anything is listed, so that fail() also closes this client if a listing goes
    // wrong.
    clients.push_back(*client);

    auto listed = (*client)->listTools(ctx);
    if (!listed) return fail(listed.error());
    for (auto& info : *listed) {
      if (TrimSpace(info.Name).empty()) continue;
      registry->Register(newMCPTool(*client, std::move(info), used));
    }
    auto resources = (*client)->listResources(ctx);
    // A server that lacks the method simply has no resources, whereas any other error aborts. The
    // tool listing above has no such exception.
    if (!resources && !isMethodNotFound(resources.error())) {
      return fail(Errorf("list MCP resources for %q: %w", server.Name, resources.error()));
    }
    if (resources) {
      for (auto& info : *resources) {
        // Only the URI is required, as newMCPResourceTool can do without a name.
        if (TrimSpace(info.URI).empty()) continue;
        registry->Register(newMCPResourceTool(*client, std::move(info), used));
      }
    }
    auto prompts = (*client)->listPrompts(ctx);
    // Prompts are optional in the same way as resources.
    if (!prompts && !isMethodNotFound(prompts.error())) {
      return fail(Errorf("list MCP prompts for %q: %w", server.Name, prompts.error()));
    }
    if (prompts) {
      for (auto& info : *prompts) {
        if (TrimSpace(info.Name).empty()) continue;
        registry->Register(newMCPPromptTool(*client, std::move(info), used));
      }
    }
  }
  return clients;
}

}  // namespace quarn::mcp
