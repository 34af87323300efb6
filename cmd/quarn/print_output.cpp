/*
 * Turns agent events into JSON lines or terminal text, and works out from the same events how the
 * run ended. In JSON mode Handle fills a printJSONEvent, with small helpers building the nested
 * objects, and encodePrintJSONEvent makes one line of it for the out sink. In plain mode answer
 * text gathers in buffer_ until Flush writes it, while progress goes straight to the err sink. The
 * main agent's id has to be set before events that carry it arrive, because events that end a run
 * are judged against it. After a failed Status the run state, error and finished event stay
 * readable.
 */
#include "cmd/quarn/print_output.hpp"

#include <cstdio>
#include <utility>

#include "internal/config/command_rules.hpp"
#include "internal/provider/retry.hpp"
#include "internal/provider/usage.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/context.hpp"
#include "internal/util/sprintf.hpp"
#include "pkg/mdstream/renderer/renderer.hpp"

namespace quarn::cli {

namespace {

constexpr JSONWriteOptions kLineOptions{};  // compact, <>& and U+2028/9 escaped

// Maps inside tool arguments and hosted-item metadata are written with sorted keys, at every
// depth, as a consumer of a decoded map would see them.
ordered_json sortedDeep(const ordered_json& value) {
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    // SortKeys orders this level and the recursion orders the levels below, so
    // {"b":1,"a":{"z":1,"c":2}} becomes {"a":{"c":2,"z":1},"b":1}.
    const ordered_json sorted = SortKeys(value);
    for (const auto& [key, member] : sorted.items()) out[key] = sortedDeep(member);
    return out;
  }
  // Element order carries meaning, so arrays keep it; only objects inside them are sorted.
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& member : value) out.push_back(sortedDeep(member));
    return out;
  }
  return value;
}

// An empty string leaves the key out, so a reader of the output cannot tell an empty value from an
// absent one.
void setText(ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// The two counts are written even at 0, while empty lists, empty text and a false truncated flag
// are left out.
ordered_json diffJSON(const tools::FileDiff& d) {
  ordered_json j = ordered_json::object();
  setText(j, "path", d.Path);
  j["added"] = d.Added;
  j["deleted"] = d.Deleted;
  if (!d.AddedLines.empty()) j["addedLines"] = d.AddedLines;
  if (!d.DeletedLines.empty()) j["deletedLines"] = d.DeletedLines;
  setText(j, "unified", d.Unified);
  if (d.Truncated) j["truncated"] = true;
  return j;
}

// The title is written even when empty; steps and note appear only when there is something in
// them.
ordered_json planJSON(const tools::TaskPlan& p) {
  ordered_json j = ordered_json::object();
  j["title"] = p.Title;
  if (!p.Steps.empty()) {
    ordered_json steps = ordered_json::array();
    for (const auto& s : p.Steps) {
      ordered_json step = ordered_json::object();
      step["title"] = s.Title;
      step["status"] = s.Status;
      steps.push_back(std::move(step));
    }
    j["steps"] = std::move(steps);
  }
  setText(j, "note", p.Note);
  return j;
}

// The total goes out under both "tokens" and "total_tokens", so a change to one must be made to
// the other. The percentage is optional and is left out when unset, which differs from a known 0.
ordered_json contextJSON(const context::ContextUsage& c) {
  ordered_json j = ordered_json::object();
  j["tokens"] = c.TotalTokens;
  j["total_tokens"] = c.TotalTokens;
  j["input"] = c.Input;
  j["cache_read"] = c.CacheRead;
  j["cache_write"] = c.CacheWrite;
  j["context_window"] = c.ContextWindow;
  if (c.Percent) j["percent"] = *c.Percent;
  return j;
}

ordered_json hostedJSON(const provider::HostedItem& h) {
  ordered_json j = ordered_json::object();
  setText(j, "id", h.ID);
  setText(j, "type", h.Type);
  setText(j, "status", h.Status);
  // Index 0 is left out, so a missing output_index also stands for the first position.
  if (h.OutputIndex != 0) j["output_index"] = h.OutputIndex;
  if (!h.Metadata.empty()) {
    ordered_json meta = ordered_json::object();
    for (const auto& [key, value] : h.Metadata) meta[key] = sortedDeep(value);
    j["metadata"] = std::move(meta);
  }
  return j;
}

ordered_json usageJSON(const provider::Usage& u) {
  ordered_json j;
  to_json(j, u);
  return j;
}

// An event without usage gives nullopt, which the encoder turns into a missing key rather than a
// null.
std::optional<ordered_json> contextOf(const agent::Event& ev) {
  if (!ev.ContextUsage) return std::nullopt;
  return contextJSON(*ev.ContextUsage);
}

std::optional<ordered_json> usageOf(const agent::Event& ev) {
  if (!ev.Usage) return std::nullopt;
  return usageJSON(*ev.Usage);
}

// A failure as a retry line shows it: one line, at most 200 bytes.
std::string retryFailureText(const Error& err) {
  std::string text = provider::sanitizeRetryDetail(err.message());
  if (text.size() <= 200) return text;
  // 197 bytes plus the three dots make 200. The loop steps back while the first dropped byte is a
  // UTF-8 continuation byte, so a character is never split: one occupying bytes 195 to 197 moves
  // the cut to 195 and gives 198 bytes.
  size_t cut = 197;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

// Prefers the total less the output, as with 1700 - 200 = 1500. When the total is unset or does
// not exceed the output, the separate input and cache counts are added up instead.
int64_t inputSideTokens(const provider::Usage& u) {
  if (u.TotalTokens > 0 && u.TotalTokens - u.Output > 0) return u.TotalTokens - u.Output;
  return u.Input + u.CacheRead + u.CacheWrite;
}

}  // namespace

// Keys come out in the order they are assigned here, since ordered_json keeps insertion order;
// moving a statement changes the output format.
std::optional<std::string> encodePrintJSONEvent(const printJSONEvent& ev) {
  ordered_json j = ordered_json::object();
  j["type"] = ev.type;
  setText(j, "text", ev.text);
  setText(j, "think", ev.think);
  setText(j, "id", ev.id);
  setText(j, "name", ev.name);
  setText(j, "provider", ev.provider);
  setText(j, "model", ev.model);
  setText(j, "mode", ev.mode);
  // Arguments that are not an object, or are an empty one, are left out altogether.
  if (ev.arguments && ev.arguments->is_object() && !ev.arguments->empty()) {
    j["arguments"] = sortedDeep(*ev.arguments);
  }
  setText(j, "result", ev.result);
  setText(j, "error", ev.error);
  if (ev.diff) j["diff"] = *ev.diff;
  if (ev.plan) j["plan"] = *ev.plan;
  if (ev.usage) j["usage"] = *ev.usage;
  if (ev.context_usage) j["context_usage"] = *ev.context_usage;
  setText(j, "stop_reason", ev.stop_reason);
  setText(j, "status", ev.status);
  setText(j, "status_message", ev.status_message);
  if (ev.hosted_item) j["hosted_item"] = *ev.hosted_item;
  setText(j, "reason", ev.reason);
  // These are optionals, so a value that was set is written even at 0; a retry without a wait
  // still shows "delay_ms":0.
  if (ev.attempt) j["attempt"] = *ev.attempt;
  if (ev.max_attempts) j["max_attempts"] = *ev.max_attempts;
  if (ev.delay_ms) j["delay_ms"] = *ev.delay_ms;
  try {
    std::string line = WriteJSON(j, kLineOptions);
    // The newline joins the text here so that the sink receives the complete line in one call.
    line.push_back('\n');
    return line;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

printSinks printSinks::Standard() {
  printSinks s;
  s.out = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // stdout is usually fully buffered when it is a pipe, so without the flush a reader would get
    // lines late and in blocks.
    std::fflush(stdout);
  };
  s.err = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return s;
}

void printJSONEmit(const printSinks& sinks, const printJSONEvent& ev) {
  if (auto line = encodePrintJSONEvent(ev)) sinks.out(*line);
}

Error printApprovalError(std::string_view tool_name, std::string_view command) {
  if (tool_name == "bash" && !command.empty()) {
    // Only a bash command with a known text can get the specific refusal. When no reason comes
    // back, control falls through to the general message, which does suggest the allow list.
    if (auto why = config::UnjudgedCommandReason(command)) {
      return Errorf(
          "tool approval required in print mode for bash; the allow list cannot approve a "
          "command with %s; rerun interactively or use --mode yolo",
          *why);
    }
  }
  return Errorf(
      "tool approval required in print mode for %s; rerun interactively, use --mode yolo, or "
      "whitelist the command",
      tool_name);
}

void flushTextBuffer(const printSinks& sinks, std::string& buffer, int width) {
  // Emptying the buffer before writing means a second flush cannot repeat the text.
  std::string text = std::exchange(buffer, std::string());
  if (width >= 1) {
    sinks.out(mdstream::renderer::Render(text, width));
  } else {
    sinks.out(text);
  }
}

// The width matters only in plain mode, because JSON mode never fills the buffer that is rendered
// with it.
printEventHandler::printEventHandler(printSinks sinks, bool json, int width)
    : sinks_(std::move(sinks)), json_(json), width_(width) {}

void printEventHandler::Flush() {
  if (!buffer_.empty()) flushTextBuffer(sinks_, buffer_, width_);
}

// An event without an id counts as the main agent's own. While main_agent_id_ is still empty, an
// event with any id counts as forwarded and could not end the run.
bool printEventHandler::forwarded(const agent::Event& ev) const {
  return !ev.AgentID.empty() && ev.AgentID != main_agent_id_;
}

Status printEventHandler::Handle(const agent::Event& ev) {
  using T = agent::EventType;
  switch (ev.Type) {
    case T::kTextDelta:
      if (json_) {
        emit({.type = "text_delta", .text = ev.TextDelta});
      } else {
        // Text is held back rather than written at once so that the Markdown renderer sees a whole
        // stretch of answer instead of fragments.
        buffer_ += ev.TextDelta;
      }
      break;
    case T::kThinkDelta:
      if (json_) emit({.type = "think_delta", .think = ev.ThinkDelta});
      break;
    case T::kHostedItem:
      if (json_ && ev.HostedItem) {
        emit({.type = "hosted_item", .hosted_item = hostedJSON(*ev.HostedItem)});
      }
      break;
    case T::kToolCall:
      if (!ev.ToolCall) break;
      // The text that led up to the call has to come out first, or the tool line would appear
      // ahead of it on a terminal showing both streams.
      Flush();
      if (json_) {
        emit({.type = "tool_call",
              .id = ev.ToolCall->ID,
              .name = ev.ToolCall->Name,
              .arguments = ev.ToolArgs});
      } else {
        sinks_.err(Sprintf("\n[tool: %s]\n", ev.ToolCall->Name));
      }
      break;
    case T::kToolExecutionStart:
      if (json_) {
        emit({.type = "tool_execution_start", .name = ev.ToolName});
      } else {
        // No newline here: the end event completes the same line with "done" or the error.
        sinks_.err(Sprintf("[running: %s] ", ev.ToolName));
      }
      break;
    case T::kToolExecutionEnd:
      if (json_) {
        emit({.type = "tool_execution_end",
              .name = ev.ToolName,
              .error = ev.ToolError ? ev.ToolError->message() : std::string()});
      } else if (ev.ToolError) {
        sinks_.err(Sprintf("error: %v\n", *ev.ToolError));
      } else {
        sinks_.err("done\n");
      }
      break;
    case T::kToolResult:
      if (json_) {
        printJSONEvent line{.type = "tool_result",
                            .id = ev.ToolCallID,
                            .name = ev.ToolName,
                            .result = ev.ToolResult,
                            .error = ev.ToolError ? ev.ToolError->message() : std::string()};
        if (ev.ToolDiff) line.diff = diffJSON(*ev.ToolDiff);
        emit(line);
      } else if (ev.ToolName == "bash") {
        // Only bash shows its result text. Other tools show a one-line change summary if they have
        // a diff, and otherwise nothing.
        sinks_.err(Sprintf("\n%s\n", ev.ToolResult));
      } else if (ev.ToolDiff) {
        const tools::FileDiff& d = *ev.ToolDiff;
        sinks_.err(Sprintf("\n[change: %s] +%d -%d (-%s +%s)\n", d.Path, d.Added, d.Deleted,
                           formatLineRanges(d.DeletedLines), formatLineRanges(d.AddedLines)));
      }
      break;
    case T::kApprovalRequest: {
      // Nobody can answer an approval here, whichever agent asks: waiting would hang the run.
      std::string command;
      // Arguments of another shape, or a command that is not a string, leave the command empty,
      // which selects the general refusal.
      if (ev.ApprovalArgs && ev.ApprovalArgs->is_object()) {
        auto it = ev.ApprovalArgs->find("command");
        if (it != ev.ApprovalArgs->end() && it->is_string()) command = it->get<std::string>();
      }
      // The refusal reaches the caller through the returned Status alone; run_state_ and
      // run_error_ keep their earlier values, and buffered text waits for the caller's Flush.
      Error err = printApprovalError(ev.ApprovalTool, command);
      if (json_) emitTerminal({.type = "error", .error = err.message()});
      return Fail(std::move(err));
    }
    case T::kPlanUpdate:
      if (!ev.Plan) break;
      if (json_) {
        emit({.type = "plan_update", .plan = planJSON(*ev.Plan)});
      } else {
        sinks_.err(Sprintf("\n%s\n", formatTaskPlan(&*ev.Plan)));
      }
      break;
    case T::kStatusMessage:
      // Progress of sub-agents and workflow runs, under the id of what reported it.
      if (json_ && forwarded(ev)) {
        emit({.type = "status", .id = ev.AgentID, .status_message = ev.StatusMessage});
      }
      break;
    case T::kDone:
      // A sub-agent's done is not the end of this run.
      if (forwarded(ev)) break;
      Flush();
      if (json_) {
        // This goes through emit, not emitTerminal, so wroteTerminalLine() stays false after a
        // normal end.
        emit({.type = "done",
              .usage = usageOf(ev),
              .context_usage = contextOf(ev),
              .stop_reason = ev.StopReason});
      } else if (ev.ContextUsage && ev.ContextUsage->Percent) {
        sinks_.err(Sprintf("\nContext: %.1f%%/%s\n", *ev.ContextUsage->Percent,
                           formatTokenCount(ev.ContextUsage->ContextWindow)));
      }
      break;
    case T::kError:
      if (forwarded(ev)) break;
      Flush();
      // Only the error is recorded. run_state_ keeps what a run-finished event decided, so an
      // "incomplete" finish followed by an error still reads "incomplete".
      run_error_ = ev.Error;
      if (json_) {
        printJSONEvent line{.type = "error",
                            .error = ev.Error ? ev.Error->message() : std::string(),
                            .stop_reason = ev.StopReason};
        // An error event without an error does not end the run.
        if (run_error_) {
          emitTerminal(line);
        } else {
          emit(line);
        }
      }
      if (run_error_) return Fail(*run_error_);
      break;
    case T::kUsage:
      if (json_) {
        emit({.type = "usage", .usage = usageOf(ev), .context_usage = contextOf(ev)});
        break;
      }
      if (ev.ContextUsage && ev.ContextUsage->Percent) {
        // Ends in a separator without a newline so that the token figures below continue the line.
        sinks_.err(Sprintf("Context: %.1f%%/%s | ", *ev.ContextUsage->Percent,
                           formatTokenCount(ev.ContextUsage->ContextWindow)));
      }
      if (ev.Usage) {
        const provider::Usage& u = *ev.Usage;
        std::string cache = u.CacheInfo();
        // The first figure is the whole input side, cache included, not just u.Input. The cache
        // note brings its separator along only when there is one.
        sinks_.err(Sprintf("Tokens: %d↓/%d↑ $%.4f%s\n", inputSideTokens(u), u.Output,
                           u.Cost.Total, cache.empty() ? std::string() : " | " + cache));
      }
      break;
    case T::kRetry:
      if (json_) {
        emit({.type = "retry",
              .error = ev.Error ? retryFailureText(*ev.Error) : std::string(),
              .reason = ev.RetryReason,
              .attempt = ev.RetryAttempt,
              .max_attempts = ev.RetryMaxAttempts,
              .delay_ms = ev.RetryAfterMS});
      } else {
        sinks_.err(formatRetryLine(ev));
      }
      break;
    case T::kCompactionStart:
      if (json_) {
        emit({.type = "compaction_start"});
      } else {
        sinks_.err("\n⏳ Compacting context...\n");
      }
      break;
    case T::kCompactionEnd:
      if (json_) {
        // A failed compaction is reported but does not end the run, as Handle still returns Ok.
        if (ev.Error) {
          emit({.type = "compaction_end", .error = ev.Error->message()});
        } else {
          emit({.type = "compaction_end", .status_message = ev.StatusMessage});
        }
      } else if (ev.Error) {
        sinks_.err(Sprintf("Compaction failed: %v\n", *ev.Error));
      } else if (!ev.StatusMessage.empty()) {
        sinks_.err(Sprintf("✅ %s\n", ev.StatusMessage));
      } else {
        sinks_.err("✅ Context compacted\n");
      }
      break;
    case T::kRunFinished:
      if (forwarded(ev)) break;
      // Stored before the status is judged, so finishedEvent() is available after a failed finish
      // too.
      finished_ = ev;
      if (ev.Status == "error" || ev.Status == "canceled") {
        const bool canceled = ev.Status == "canceled";
        // The run state is spelled "cancelled" while the event status is "canceled"; the JSON line
        // below passes on the event's spelling. Code that compares either must use the right one.
        run_state_ = canceled ? "cancelled" : "failed";
        run_error_ = ev.Error;
        if (!run_error_) {
          // Guarantees an error for the dereferences below, even when the event brought none.
          run_error_ = canceled ? Error(kCanceled) : Error("run failed");
        }
        Flush();
        if (json_) {
          emitTerminal({.type = "finished",
                .error = run_error_->message(),
                .stop_reason = ev.StopReason,
                .status = ev.Status});
        }
        return Fail(*run_error_);
      }
      // An incomplete run is not a failure: Handle returns Ok and later events are still
      // processed. Other statuses leave the state alone.
      if (ev.Status == "incomplete") run_state_ = "incomplete";
      break;
    default:
      break;
  }
  return Ok();
}

std::string formatRetryLine(const agent::Event& ev) {
  // Without a known maximum the count stands alone, as in "Retrying (2)".
  std::string line = ev.RetryMaxAttempts > 0
                         ? Sprintf("Retrying (%d/%d)", ev.RetryAttempt, ev.RetryMaxAttempts)
                         : Sprintf("Retrying (%d)", ev.RetryAttempt);
  if (ev.RetryAfterMS > 0) {
    line += " in " + FormatDuration(std::chrono::milliseconds(ev.RetryAfterMS));
  }
  // A failure takes precedence over the reason, and if the chosen text is empty the colon is
  // dropped as well.
  std::string why = ev.Error ? retryFailureText(*ev.Error) : ev.RetryReason;
  if (!why.empty()) line += ": " + why;
  return line + "\n";
}

// The one-decimal forms round and the whole-number forms truncate, so 9999 gives "10.0k" but
// 999999 gives "999k".
std::string formatTokenCount(int64_t n) {
  if (n < 1000) return Sprintf("%d", n);
  if (n < 10000) return Sprintf("%.1fk", static_cast<double>(n) / 1000);
  if (n < 1000000) return Sprintf("%dk", n / 1000);
  if (n >= 10000000) return Sprintf("%dM", n / 1000000);
  return Sprintf("%.1fM", static_cast<double>(n) / 1000000);
}

std::string formatLineRange(int64_t first, int64_t last) {
  if (first == last) return Sprintf("%d", first);
  return Sprintf("%d-%d", first, last);
}

// Joins neighbours that rise by exactly one and keeps the given order without sorting. {1,2,3,7}
// gives "1-3,7", {3,2} gives "3,2", and a repeated {2,2} gives "2,2".
std::string formatLineRanges(const std::vector<int64_t>& lines) {
  if (lines.empty()) return "none";
  std::string out;
  int64_t first = lines[0];
  int64_t prev = lines[0];
  // Reads first and prev by reference at the time of the call, so it must run before either is
  // moved on to the next range.
  auto close = [&] {
    if (!out.empty()) out += ",";
    out += formatLineRange(first, prev);
  };
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] != prev + 1) {
      close();
      first = lines[i];
    }
    prev = lines[i];
  }
  // The last range is still open when the loop ends.
  close();
  return out;
}

std::string formatTaskPlan(const tools::TaskPlan* plan) {
  // A plan without steps gets this fixed text even if it has a title or a note.
  if (plan == nullptr || plan->Steps.empty()) return "Plan updated.";
  std::string out = plan->Title.empty() ? "Plan" : plan->Title;
  for (const auto& step : plan->Steps) {
    // Any status not matched below, "pending" included, keeps the dash.
    std::string_view marker = "-";
    if (step.Status == "done") {
      marker = "x";
    } else if (step.Status == "failed") {
      marker = "!";
    } else if (step.Status == "running") {
      marker = ">";
    }
    out += Sprintf("\n%s %s", marker, step.Title);
  }
  if (!plan->Note.empty()) out += "\nnote: " + plan->Note;
  return out;
}

}  // namespace quarn::cli
