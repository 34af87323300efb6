// Request preparation: the session-context message, dangling tool calls, the context guard
// with its spill files, media stripping, the image budget, the output cap, cache markers and
// the usage recorded for answers.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "internal/agent/agent.hpp"
#include "internal/agent/request_estimate.hpp"
#include "internal/agent/text.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agent {
namespace {

constexpr const char* kSpillDir = ".quarn/tmp/context-guard";
constexpr size_t kSpillKeep = 50;
// Each pass replaces at most one tool result and the size is checked at the start of a pass, so a
// request has to fit after at most fifteen replacements.
constexpr int kGuardPasses = 16;

bool HasToolCall(const provider::Message& m) {
  for (const auto& b : m.Contents) {
    if (b.Type == "toolCall" && b.ToolCall) return true;
  }
  return false;
}

// Recognizes results already replaced by the prefix that contextGuardToolResult writes. The two
// texts must stay in step, or the guard could pick its own replacement again.
bool isContextGuardToolResult(const provider::Message& m) {
  return m.Role == "toolResult" && m.Content.starts_with("[Context guard]");
}

std::string LocalDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills the local tm instead of the static buffer that localtime shares between threads.
  localtime_r(&now, &tm);
  return Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Estimates

int64_t estimateToolDefinitionTokens(const std::vector<provider::ToolDefinition>& defs) {
  // Without tools the cost is zero, not the tokens of an empty JSON array. Otherwise the
  // definitions are counted as serialized JSON.
  if (defs.empty()) return 0;
  ordered_json list = ordered_json::array();
  for (const auto& def : defs) list.push_back(def);
  return context::EstimateTextTokens(WriteJSON(list));
}

int64_t estimateChatRequestTokens(const std::string& system_prompt,
                                  const std::vector<provider::Message>& messages,
                                  const std::vector<provider::ToolDefinition>& defs,
                                  const context::TokenEstimator* estimator) {
  // The fallback for a null estimator is built once and shared by later calls.
  static const context::GenericTokenEstimator generic;
  const context::TokenEstimator& est = estimator ? *estimator : generic;
  int64_t total = context::EstimateTextTokens(system_prompt) + estimateToolDefinitionTokens(defs);
  for (const auto& m : messages) total += est.EstimateTokens(m);
  return total;
}

// Same sum as estimateChatRequestTokens except that messages are counted with EstimateGuardTokens.
// The context guard decides by this figure, while the output cap and the recorded usage go by the
// other one.
int64_t estimateGuardRequestTokens(const std::string& system_prompt,
                                   const std::vector<provider::Message>& messages,
                                   const std::vector<provider::ToolDefinition>& defs,
                                   const context::TokenEstimator* estimator) {
  int64_t total = context::EstimateTextTokens(system_prompt) + estimateToolDefinitionTokens(defs);
  for (const auto& m : messages) total += context::EstimateGuardTokens(estimator, m);
  return total;
}

provider::Usage estimateProviderUsage(const std::string& system_prompt,
                                      const std::vector<provider::Message>& request,
                                      const std::vector<provider::ToolDefinition>& defs,
                                      const provider::Message& assistant,
                                      const context::TokenEstimator* estimator) {
  static const context::GenericTokenEstimator generic;
  const context::TokenEstimator& est = estimator ? *estimator : generic;
  provider::Usage usage;
  // Input covers the whole request and output only the new answer. The cache counts keep their
  // defaults, since an estimate cannot know them.
  usage.Input = estimateChatRequestTokens(system_prompt, request, defs, &est);
  usage.Output = est.EstimateTokens(assistant);
  usage.TotalTokens = usage.Input + usage.Output;
  return usage;
}

provider::Usage completeProviderUsage(std::optional<provider::Usage> reported,
                                      const std::string& system_prompt,
                                      const std::vector<provider::Message>& request,
                                      const std::vector<provider::ToolDefinition>& defs,
                                      const provider::Message& assistant,
                                      const context::TokenEstimator* estimator) {
  // The estimate needs the tokenizer tables (loaded on first use, tens of megabytes), so it is
  // made only when the reported record lacks a count it supplies.
  std::optional<provider::Usage> estimate;
  // Computes the estimate on first use and keeps it, so a record lacking both input and output
  // pays for it once.
  auto estimated = [&]() -> const provider::Usage& {
    if (!estimate) {
      estimate = estimateProviderUsage(system_prompt, request, defs, assistant, estimator);
    }
    return *estimate;
  };
  if (!reported) return estimated();
  provider::Usage& u = *reported;
  // Counts below 1 are taken as missing. Input is first derived from the other two: a total of
  // 1200 with 200 output gives 1000. If that leaves nothing, as with a total of 200 and 200
  // output, the estimate steps in.
  if (u.Input < 1) {
    if (u.TotalTokens > 0 && u.Output > 0) u.Input = u.TotalTokens - u.Output;
    if (u.Input < 1) u.Input = estimated().Input;
  }
  if (u.Output < 1) u.Output = estimated().Output;
  // Comes last because the sum needs the input and output filled in above. Cache reads and writes
  // are part of it.
  if (u.TotalTokens < 1) u.TotalTokens = u.CacheRead + u.Input + u.CacheWrite + u.Output;
  return u;
}

// ---------------------------------------------------------------------------------------
// Session context and the request list

provider::Message Agent::buildSessionContextMessage() const {
  std::string model_name = "unknown", model_id = "unknown", mode;
  {
    // Copies what the text needs and lets go of the lock before the registry is asked and the text
    // is built.
    std::shared_lock lock(mu_);
    if (config_.Model) {
      model_name = config_.Model->Name;
      model_id = config_.Model->ID;
    }
    mode = config_.Mode;
  }
  std::string work_dir = registry_ ? registry_->GetWorkDir() : "";
  return provider::NewSystemInjectedUserMessage(
      Sprintf("[session context]\n- Current date: %s\n- Model: %s (%s)\n- Working directory: "
              "%s\n- Mode: %s\n",
              LocalDate(), model_name, model_id, work_dir, mode));
}

// Puts the session context ahead of a copy of the history. Neither that message nor the
// placeholders added by the repair are written to messages_, so they are made anew for each
// request.
std::vector<provider::Message> Agent::buildRequestMessages(
    const provider::Message& session_ctx) const {
  std::vector<provider::Message> list;
  {
    std::shared_lock lock(mu_);
    list.reserve(messages_.size() + 1);
    list.push_back(session_ctx);
    list.insert(list.end(), messages_.begin(), messages_.end());
  }
  return repairDanglingToolCalls(std::move(list));
}

// Makes each assistant message with tool calls be followed at once by one result per call ID, as
// chat APIs commonly demand. Example: assistant(A, B), user, result B becomes assistant(A, B),
// result B, placeholder for A, user. Results present are moved up, and missing ones are filled in
// as errors.
std::vector<provider::Message> repairDanglingToolCalls(std::vector<provider::Message> messages) {
  if (std::none_of(messages.begin(), messages.end(), HasToolCall)) return messages;
  // Positions are stored in ascending order, so the search for a later result finds the nearest
  // one first.
  std::map<std::string, std::vector<size_t>> results_by_id;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.Role == "toolResult" && !m.ToolCallID.empty()) results_by_id[m.ToolCallID].push_back(i);
  }
  std::vector<bool> consumed(messages.size(), false);
  std::vector<provider::Message> out;
  out.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    // Already emitted behind its call. A result that no call claimed is not marked and stays where
    // it was.
    if (m.Role == "toolResult" && consumed[i]) continue;
    out.push_back(m);
    if (m.Role != "assistant") continue;
    std::vector<std::string> ids;
    std::map<std::string, std::string> names;
    for (const auto& b : m.Contents) {
      // A call without an ID cannot be matched to a result, so it gets neither a moved result nor
      // a placeholder.
      if (b.Type != "toolCall" || !b.ToolCall || b.ToolCall->ID.empty()) continue;
      // An ID repeated within one message is answered once, under the name of its first call.
      if (!names.contains(b.ToolCall->ID)) {
        ids.push_back(b.ToolCall->ID);
        names[b.ToolCall->ID] = b.ToolCall->Name;
      }
    }
    if (ids.empty()) continue;
    std::set<std::string> pending(ids.begin(), ids.end());
    // The results that follow directly.
    for (size_t j = i + 1; j < messages.size(); ++j) {
      const auto& next = messages[j];
      // Stops at the first message that does not answer an open call. A second result for an ID
      // already answered also ends the run, since that ID has left pending.
      if (next.Role != "toolResult" || consumed[j] || !pending.contains(next.ToolCallID)) break;
      out.push_back(next);
      consumed[j] = true;
      pending.erase(next.ToolCallID);
    }
    // Later results moved up.
    for (const auto& id : ids) {
      if (!pending.contains(id)) continue;
      for (size_t pos : results_by_id[id]) {
        // Only results after this message qualify, and one claimed by an earlier message is not
        // used twice. This keeps IDs that recur across turns apart.
        if (pos <= i || consumed[pos]) continue;
        out.push_back(messages[pos]);
        consumed[pos] = true;
        pending.erase(id);
        break;
      }
    }
    // Placeholders for the rest.
    for (const auto& id : ids) {
      if (!pending.contains(id)) continue;
      out.push_back(provider::NewToolResultMessage(
          id, names[id], "[Interrupted] Tool execution was aborted before a result was recorded.",
          true));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// The context guard

namespace {

// input is the window less the reserve for the answer. With known false the other fields are unset
// and the guard does not run.
struct TokenBudget {
  int64_t input = 0;
  int64_t reserve = 0;
  int64_t window = 0;
  bool known = false;
};

}  // namespace

// Turns a tool name or call ID into part of a file name of at most 40 bytes. Slashes and dots
// become dashes, so the result stays a single path component: "call/1.é" gives "call-1--". The
// fallback serves empty text only; text made of nothing but odd characters gives dashes.
std::string contextGuardSpillToken(std::string_view text, std::string_view fallback) {
  std::string out;
  size_t i = 0;
  while (i < text.size() && out.size() < 40) {
    auto c = static_cast<unsigned char>(text[i]);
    // isalnum follows the current locale, so the range check keeps the token to ASCII.
    if (std::isalnum(c) && c < 0x80) {
      out += char(c);
      ++i;
    } else if (c == '-' || c == '_') {
      out += char(c);
      ++i;
    } else {
      out += '-';
      // One "-" per character: skip the continuation bytes of a multi-byte character.
      ++i;
      // Only a lead byte swallows the continuation bytes after it. A stray continuation byte gets
      // a dash of its own.
      if (c >= 0xC0) {
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
      }
    }
  }
  return out.empty() ? std::string(fallback) : out;
}

// Deletes all but the newest kSpillKeep files. This is housekeeping: errors are swallowed and
// never reach the caller, whose spill has already been written.
void pruneContextGuardSpills(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // Cheap way out before any file times are compared. The count still includes directories and the
  // .gitignore, so the exact check follows on the filtered list.
  if (ec || entries.size() <= kSpillKeep) return;
  struct Timed {
    std::string name;
    fs::file_time_type mod;
  };
  std::vector<Timed> files;
  for (const auto& e : entries) {
    // A separate error per entry, so a file that disappears meanwhile is skipped without ending
    // the whole run.
    std::error_code entry_ec;
    if (e.is_directory(entry_ec) || entry_ec) continue;
    std::string name = e.path().filename().string();
    if (name == ".gitignore") continue;  // keeps the spills out of version control
    auto mod = e.last_write_time(entry_ec);
    if (entry_ec) continue;
    files.push_back({std::move(name), mod});
  }
  if (files.size() <= kSpillKeep) return;
  // Newest first, with equal times ordered by name so that the choice is the same on every run.
  std::sort(files.begin(), files.end(), [](const Timed& a, const Timed& b) {
    return a.mod != b.mod ? a.mod > b.mod : a.name > b.name;
  });
  // With 53 files, the entries at index 50 to 52 are removed.
  for (size_t i = kSpillKeep; i < files.size(); ++i) {
    std::error_code rm_ec;
    fs::remove(fs::path(dir) / files[i].name, rm_ec);
  }
}

namespace {

// Unless saved is true, the text was not stored and the other fields mean nothing.
struct Spill {
  std::string path;
  int64_t lines = 0;
  int64_t bytes = 0;
  bool saved = false;
};

// Writes the full text of a result to a file before it is dropped from the history. Every failure
// returns an unsaved Spill, and contextGuardToolResult then advises a narrower call instead of
// naming a file.
Spill spillOversizedToolResult(const std::string& work_dir, const provider::Message& result) {
  Spill spill;
  if (work_dir.empty()) return spill;
  std::string text = result.Content;
  // Content wins if present; otherwise the text blocks are joined without separators and other
  // block types are left out.
  if (text.empty()) {
    for (const auto& b : result.Contents) {
      if (b.Type == "text") text += b.Text;
    }
  }
  if (text.empty()) return spill;
  std::string dir = JoinPath(work_dir, kSpillDir);
  struct stat st {};
  // Must be asked before EnsureDir, which makes the directory exist. The .gitignore is thus
  // written only on creation, and later edits to it survive.
  const bool existed = ::stat(dir.c_str(), &st) == 0;
  if (!EnsureDir(dir, 0700)) return spill;
  if (!existed) {
    // The spills hold whole tool outputs, secrets possibly among them: never commit them.
    (void)WritePrivateFile(JoinPath(dir, ".gitignore"), "*\n");
  }
  // The nanosecond time keeps two spills of the same call from sharing a name.
  std::string name =
      Sprintf("%s-%s-%d.txt", contextGuardSpillToken(result.ToolName, "tool"),
              contextGuardSpillToken(result.ToolCallID, "call"), Time::Now().UnixNano());
  std::string path = JoinPath(dir, name);
  if (!WritePrivateFile(path, text)) return spill;
  // Runs after the write so that the new file is counted among those kept.
  pruneContextGuardSpills(dir);
  spill.path = path;
  // Newlines plus one: "a\nb" counts as 2 lines, and so does "a\n".
  spill.lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  spill.bytes = static_cast<int64_t>(text.size());
  spill.saved = true;
  return spill;
}

provider::Message contextGuardToolResult(int64_t estimate, int64_t input_budget, int64_t window,
                                         int64_t reserve, const Spill& spill,
                                         const provider::Message& omitted) {
  std::string tool = omitted.ToolName.empty() ? "tool" : omitted.ToolName;
  std::string content = Sprintf(
      "[Context guard] The %q tool output was omitted because sending it would exceed the model "
      "context window (estimated request: %d tokens; input budget: %d tokens; context window: "
      "%d; reserved for output: %d).",
      tool, estimate, input_budget, window, reserve);
  if (spill.saved) {
    content += Sprintf(
        " The full output (%d lines, %d bytes) was preserved at %s. Do not re-run the command to "
        "reproduce it: page through the saved file with read using offset/limit (for example "
        "offset=1 limit=200, then continue from the next offset), or search it with grep "
        "path=%s. Extract only what the task needs and summarize incrementally.",
        spill.lines, spill.bytes, spill.path, spill.path);
  } else {
    content +=
        " Retry with a narrower scope: use read with offset/limit, grep/find with "
        "path/include/maxResults, or request smaller chunks and summarize incrementally.";
  }
  provider::Message m;
  m.Role = "toolResult";
  m.Content = std::move(content);
  // The call ID must be kept: it ties the replacement to its call, and without it
  // repairDanglingToolCalls would add a placeholder for that call.
  m.ToolCallID = omitted.ToolCallID;
  m.ToolName = omitted.ToolName;
  m.Timestamp = omitted.Timestamp;
  m.IsError = true;
  return m;
}

// Splits the window between request and answer. Example: a window of 128000 with no output cap
// reserves 16384 and leaves 111616 for input; a window of 8192 with a cap of 8192 falls back to
// half, 4096 each.
TokenBudget RequestTokenBudget(const provider::Model* model, int64_t max_tokens) {
  TokenBudget b;
  if (model == nullptr || model->ContextWindow <= 0) return b;
  b.window = model->ContextWindow;
  b.reserve = max_tokens > 0 ? max_tokens : 16384;
  // A reserve as large as the window would leave nothing for input.
  if (b.reserve >= b.window) b.reserve = b.window / 2;
  b.input = b.window - b.reserve;
  b.known = true;
  return b;
}

}  // namespace

// A byte-level token spans at least one byte, and a symbol outside the vocabulary counts its
// text, at most two bytes per byte; the tool-result floor of a quarter of the bytes stays
// below that.
int64_t requestEstimateBound(const std::string& system_prompt,
                             const std::vector<provider::Message>& messages,
                             const std::vector<provider::ToolDefinition>& defs) {
  int64_t bytes = static_cast<int64_t>(system_prompt.size());
  if (!defs.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& def : defs) list.push_back(def);
    bytes += static_cast<int64_t>(WriteJSON(list).size());
  }
  for (const provider::Message& m : messages) {
    for (const provider::ContentBlock& block : m.Contents) {
      // The byte reasoning above covers text only, so a request with an image gets the largest
      // value and goes on to the real estimate. Returning at once also avoids doubling that value
      // below.
      if (block.Type == "image") return std::numeric_limits<int64_t>::max();
    }
    bytes += context::estimateMessageChars(m);
  }
  return 2 * bytes;
}

// Builds the request and, while it is too large for the model's window, replaces the largest tool
// result and tries again. Replacements are made in the stored history, so later requests keep
// them. The status event tells the user what was left out.
Result<std::vector<provider::Message>> Agent::prepareRequestMessages(
    const EventChannel& ch, const provider::Message& session_ctx) {
  provider::ModelPtr model;
  int64_t max_tokens = 0;
  {
    // The lock has to be gone before the loop, because buildRequestMessages locks mu_ again and
    // replaceLargestToolResultForContext needs it exclusively.
    std::shared_lock lock(mu_);
    model = config_.Model;
    max_tokens = config_.MaxTokens;
  }
  TokenBudget budget = RequestTokenBudget(model.get(), max_tokens);
  // Without a known window there is no limit to measure against, so the request goes out as built.
  if (!budget.known) return buildRequestMessages(session_ctx);
  auto estimator = context::ResolveTokenEstimator(model);
  for (int pass = 0; pass < kGuardPasses; ++pass) {
    // Rebuilt in each pass, since the previous one may have changed the history.
    std::vector<provider::Message> list = buildRequestMessages(session_ctx);
    // A request whose byte size bounds its estimate within the budget passes without
    // loading the tokenizer tables.
    if (requestEstimateBound(frozen_system_prompt_, list, frozen_tool_defs_) <= budget.input) {
      return list;
    }
    int64_t estimate =
        estimateGuardRequestTokens(frozen_system_prompt_, list, frozen_tool_defs_, estimator.get());
    if (estimate <= budget.input) return list;
    Replacement r =
        replaceLargestToolResultForContext(estimate, budget.input, budget.window, budget.reserve);
    // No tool result is left to drop; what remains is the prompt, the tool definitions and the
    // other messages, which the guard does not touch.
    if (!r.replaced) {
      return Fail(Errorf(
          "estimated request tokens %d exceed input budget %d for context window %d (reserved "
          "output: %d). Narrow the request or reduce context before retrying",
          estimate, budget.input, budget.window, budget.reserve));
    }
    std::string tool = r.tool_name.empty() ? "tool" : r.tool_name;
    Event ev{.Type = EventType::kStatusMessage};
    ev.StatusMessage =
        r.spill_path.empty()
            ? Sprintf(
                  "Context guard omitted oversized %s output; asking model to retry with a "
                  "narrower scope.",
                  tool)
            : Sprintf(
                  "Context guard omitted oversized %s output (full output saved to %s); "
                  "asking model to retry with a narrower scope.",
                  tool, r.spill_path);
    sendEvent(ch, std::move(ev));
  }
  return Fail("estimated request still exceeds context after omitting oversized tool outputs");
}

Agent::Replacement Agent::replaceLargestToolResultForContext(int64_t estimate, int64_t input_budget,
                                                             int64_t window, int64_t reserve) {
  // Held to the end, file write included, so that the chosen index still names the same message
  // when it is overwritten.
  std::unique_lock lock(mu_);
  auto estimator = context::ResolveTokenEstimator(config_.Model);
  std::optional<size_t> chosen;
  int64_t best = 0;
  for (size_t i = 0; i < messages_.size(); ++i) {
    const auto& m = messages_[i];
    if (m.Role != "toolResult" || isContextGuardToolResult(m)) continue;
    int64_t tokens = estimator->EstimateTokens(m);
    // Strictly greater from zero: a result estimated at zero is never chosen, and among equals the
    // earliest wins.
    if (tokens > best) {
      best = tokens;
      chosen = i;
    }
  }
  if (!chosen) return {};
  // A copy, because the slot is overwritten below and the tool name is still needed for the return
  // value.
  const provider::Message omitted = messages_[*chosen];
  Spill spill = spillOversizedToolResult(registry_ ? registry_->GetWorkDir() : "", omitted);
  provider::Message guard =
      contextGuardToolResult(estimate, input_budget, window, reserve, spill, omitted);
  // Equal length is taken to mean that both lists line up, so the same index is replaced in each.
  if (!context_follows_history_ && context_.Messages.size() == messages_.size()) {
    context_.Messages[*chosen] = guard;
  } else {
    // Out of step with the history (or following it): the context shows the history.
    context_follows_history_ = true;
    // Swapping with an empty vector gives the memory back, which clear() would not.
    std::vector<provider::Message>().swap(context_.Messages);
  }
  messages_[*chosen] = std::move(guard);
  return {omitted.ToolName, spill.saved ? spill.path : "", true};
}

// ---------------------------------------------------------------------------------------
// Media, images, output cap and cache markers

bool Agent::supportsInput(std::string_view kind) const {
  // Takes the lock itself, so it must not be called while the same thread holds mu_ exclusively.
  std::shared_lock lock(mu_);
  return provider::SupportsInput(config_.Model.get(), kind);
}

// Works on its own copy of the list, so the history keeps the audio and video and a model that
// accepts them can still be sent them later. Each unsupported block is replaced in place by a text
// note.
std::vector<provider::Message> Agent::stripUnsupportedMedia(
    std::vector<provider::Message> messages) const {
  const bool audio = supportsInput("audio");
  const bool video = supportsInput("video");
  for (size_t i = 0; i < messages.size(); ++i) {
    auto& m = messages[i];
    for (size_t j = 0; j < m.Contents.size(); ++j) {
      const auto& b = m.Contents[j];
      std::string kind;
      // Either the type or the payload is enough, so a block with audio data under another type is
      // caught too.
      if (b.Type == "audio" || b.Audio) {
        kind = "audio";
      } else if (b.Type == "video" || b.Video) {
        kind = "video";
      } else {
        continue;
      }
      if ((kind == "audio" && audio) || (kind == "video" && video)) continue;
      provider::ContentBlock text;
      text.Type = "text";
      text.Text = Sprintf(
          "[%s unavailable: the selected model does not support %s input; the original file "
          "remains available in the project workspace]",
          kind, kind);
      m.Contents[j] = std::move(text);
    }
  }
  return messages;
}

Agent::GatedResult Agent::gateToolResultImages(std::string text,
                                               std::vector<provider::ContentBlock> blocks,
                                               bool is_error) const {
  // A model that reads images gets the result unchanged, with the tool's own error flag.
  if (supportsInput("image")) return {std::move(text), std::move(blocks), is_error, std::nullopt};
  const bool has_image = std::any_of(blocks.begin(), blocks.end(), [](const auto& b) {
    return b.Type == "image" || b.Image.has_value();
  });
  if (!has_image) return {std::move(text), std::move(blocks), is_error, std::nullopt};
  const std::string refusal =
      "tool result contains image content, but the selected model does not support image "
      "input; select a vision-capable model to continue";
  // One image is enough to drop the whole result, its text included. The refusal is returned both
  // as the result text and as the error in the last field.
  return {refusal, {}, true, Error(refusal)};
}

namespace {

struct ImageBudget {
  int64_t max_images = 0;  // 0: no limit
  // Unlike the other two, this limit is compared without a check for zero, so each budget has to
  // give a real value.
  int64_t max_bytes = 0;
  int64_t max_total = 0;  // 0: no limit
};

ImageBudget providerImageRequestBudget(const provider::Provider* p, const std::string& vendor) {
  ImageBudget def{0, 20971520, 0};
  if (p == nullptr) return def;
  std::string joined = Lower(vendor + " " + p->Name() + " " + p->API());
  // The first match wins, so the order counts: a vendor "bedrock" whose API name contains
  // "anthropic" gets the 5242880-byte limit, not 10485760.
  if (Contains(joined, "groq")) return {5, 4194304, 4194304};
  if (Contains(joined, "bedrock")) return {0, 5242880, 0};
  if (Contains(joined, "anthropic")) return {0, 10485760, 0};
  return def;
}

}  // namespace

// Checks each image against the size limit as it is met, then the number of images and the sum.
// Under the groq limits, three images of 1500000 bytes each pass singly but are refused together,
// since 4500000 is above 4194304.
Status Agent::validateImageRequestBudget(const std::vector<provider::Message>& messages) const {
  ImageBudget budget = providerImageRequestBudget(config_.Provider.get(), config_.Vendor);
  int64_t count = 0;
  int64_t total = 0;
  for (const auto& m : messages) {
    for (const auto& b : m.Contents) {
      if (b.Type != "image" || !b.Image) continue;
      // Counted before the size check so that the error numbers images from 1, in request order.
      ++count;
      int64_t size = static_cast<int64_t>(b.Image->Data.size() + b.Image->MimeType.size()) + 141;
      if (size > budget.max_bytes) {
        return Fail(
            Errorf("image request exceeds %d-byte provider limit: image %d is %d bytes "
                   "(detail=%s)",
                   budget.max_bytes, count, size, b.Image->Detail));
      }
      total += size;
    }
  }
  if (count == 0) return Ok();
  if (budget.max_images > 0 && count > budget.max_images) {
    return Fail(Errorf("image request contains %d images, but provider limit is %d", count,
                       budget.max_images));
  }
  if (budget.max_total > 0 && total > budget.max_total) {
    return Fail(Errorf("image request payload exceeds %d-byte provider limit: %d bytes",
                       budget.max_total, total));
  }
  return Ok();
}

// Lowers the output cap to what the window has left after the request and a margin of 512.
// Example: window 128000, estimate 100000 and cap 32000 give 27488. A request that already fills
// the window still gets 1, never zero or less.
int64_t clampMaxTokensToContext(int64_t max_tokens, int64_t window, int64_t estimate) {
  int64_t room = std::max<int64_t>(window - estimate - 512, 1);
  return std::min(room, max_tokens);
}

int64_t Agent::maxTokensForRequest(const std::vector<provider::Message>& messages) const {
  provider::ModelPtr model;
  int64_t m = 0;
  {
    std::shared_lock lock(mu_);
    model = config_.Model;
    m = config_.MaxTokens;
  }
  // Without a known window there is nothing to clamp to, and without a positive cap there is
  // nothing to clamp, so the configured value is returned as it is.
  if (!model || model->ContextWindow <= 0 || m <= 0) return m;
  auto estimator = context::ResolveTokenEstimator(model);
  int64_t estimate = estimateChatRequestTokens(frozen_system_prompt_, messages, frozen_tool_defs_,
                                               estimator.get());
  if (estimate <= 0) return m;
  return clampMaxTokensToContext(m, model->ContextWindow, estimate);
}

// Finds the last two messages that are not system-injected, with -1 for one that does not exist.
// For injected, user, assistant, injected it returns {2, 1}. The pair is {last, second to last},
// while applyCacheMarkers and markCacheBlocks take the second to last first.
std::pair<int, int> selectCacheMarkers(const std::vector<provider::Message>& messages) {
  int last = -1, second = -1;
  for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i) {
    if (messages[size_t(i)].SystemInjected) continue;
    if (last < 0) {
      last = i;
    } else {
      second = i;
      break;
    }
  }
  return {last, second};
}

std::vector<provider::Message> applyCacheMarkers(const std::vector<provider::Message>& messages,
                                                 int second_to_last, int last) {
  // Records are held by value, so the copy never shares a block with the history.
  std::vector<provider::Message> out = messages;
  markCacheBlocks(out, second_to_last, last);
  return out;
}

// Marks the list in place. Positions outside it, including the -1 for a missing message, are
// skipped.
void markCacheBlocks(std::vector<provider::Message>& out, int second_to_last, int last) {
  for (int pos : {second_to_last, last}) {
    if (pos < 0 || size_t(pos) >= out.size()) continue;
    provider::Message& m = out[size_t(pos)];
    // The marker sits on a block, so a message with plain text only is first turned into one with
    // a single text block. A message with neither stays unmarked.
    if (!m.Contents.empty()) {
      m.Contents.back().CacheControl = provider::CacheControl{"ephemeral"};
    } else if (!m.Content.empty()) {
      provider::ContentBlock text;
      text.Type = "text";
      text.Text = std::move(m.Content);
      text.CacheControl = provider::CacheControl{"ephemeral"};
      // A moved-from string has no guaranteed value, so it is cleared to keep the text from
      // appearing twice.
      m.Content.clear();
      m.Contents.push_back(std::move(text));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Context usage

std::optional<context::ContextUsage> Agent::GetContextUsage() const {
  // Held during the whole count because messages_ is read in place and not copied.
  std::shared_lock lock(mu_);
  if (!config_.Model || config_.Model->ContextWindow <= 0) return std::nullopt;
  auto estimator = context::ResolveTokenEstimator(config_.Model);
  context::ContextUsage usage = context::ContextUsageFromMessages(messages_, estimator.get());
  usage.ContextWindow = config_.Model->ContextWindow;
  // 32000 tokens in a window of 128000 give 25. The value is not capped and passes 100 when the
  // history outgrows the window; the check above rules out a division by zero.
  usage.Percent = double(usage.TotalTokens) / double(usage.ContextWindow) * 100;
  return usage;
}

}  // namespace quarn::agent
