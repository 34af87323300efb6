/*
 * Turns agent events into one activity record per agent and draws short views of what the agents
 * do. The first event of an agent creates its record and fixes its place in the order list; later
 * ones update the state, the latest texts and the timeline, which the summary then reads newest
 * agent first. Apart from these records, the app reports its own agent's start and end to the
 * agent manager, whose list and states feed the tab bar.
 */
#include "internal/tui/app/activity.hpp"

#include "internal/agent/agent_adapter.hpp"
#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/render_tools.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

namespace {

constexpr std::size_t kActivityTimelineLimit = 200;

// Byte offset of the `n`th code point of UTF-8 text (its size when shorter).
std::size_t codePointOffset(std::string_view s, std::size_t n) {
  // Each step passes one lead byte and the continuation bytes (10xxxxxx) after it, so the offset
  // falls between characters. For "日本" and n = 1 it is 3.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size() && seen < n; ++seen) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

std::size_t codePointCount(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes add nothing, so the six bytes of "日本" count as 2.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool isTerminalActivityState(std::string_view state) {
  // In these states a closing event changes nothing more. They do not block other events: new text
  // or a new tool call sets the record back to running.
  return state == "done" || state == "incomplete" || state == "error" || state == "canceled";
}

std::string argText(const ordered_json& v) { return toolArgText(v); }

}  // namespace

std::string truncatePlain(std::string_view text, int n) {
  std::string out;
  bool blank = false;
  // White space is only remembered here and written as one blank before the next visible byte.
  // Leading and trailing white space therefore never reaches the output.
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  // With "abcdefghij" and n = 6, ten code points exceed the limit, so three stay and the dots fill
  // the rest. A limit of zero or less cuts nothing.
  if (n <= 0 || codePointCount(out) <= static_cast<std::size_t>(n)) return out;
  if (n <= 3) return out.substr(0, codePointOffset(out, n));
  return out.substr(0, codePointOffset(out, n - 3)) + "...";
}

std::vector<activityLine> appendActivityLine(std::vector<activityLine> lines, Time at,
                                             std::string_view text) {
  // Only the ends are trimmed; line breaks inside an entry stay, as tool results need them.
  std::string trimmed(TrimSpace(text));
  if (trimmed.empty()) return lines;
  lines.push_back({at, std::move(trimmed)});
  if (lines.size() > kActivityTimelineLimit) {
    // The oldest entries stand in front: with 201 lines, one is erased there.
    lines.erase(lines.begin(), lines.begin() + (lines.size() - kActivityTimelineLimit));
  }
  return lines;
}

std::string formatActivityTool(const std::string& name,
                               const std::optional<tools::ToolArgs>& args) {
  if (!args) return name;
  std::vector<std::string> parts;
  // This list sets the order of the output, whatever the order in the arguments. Keys outside it
  // are left out.
  for (const char* key :
       {"path", "cmd", "query", "pattern", "handle", "message", "source", "task"}) {
    if (!args->is_object() || !args->contains(key)) continue;
    // Shortening comes before quoting, so a line break in a command shows as a blank, not as an
    // escape, and the cut cannot split an escape or drop the closing quote.
    parts.push_back(Sprintf("%s=%q", key, truncatePlain(argText(args->at(key)), 80)));
  }
  if (parts.empty()) return name;
  std::string out = name + "(";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out + ")";
}

std::string activityFailureMessage(const std::optional<Error>& err) {
  auto info = agentruntime::execution::ClassifyError(err, {});
  std::string out(TrimSpace(agentruntime::execution::DisplayErrorMessage(info)));
  // A message that is blank after trimming still gives the reader a sentence.
  return out.empty() ? "The run could not be completed." : out;
}

void App::recordAgentActivity(const agent::Event& ev) {
  if (ev.AgentID.empty()) return;
  using T = agent::EventType;
  // The id joins the order list only when the map gained a new record, so repeated events do not
  // list an agent twice.
  auto [it, created] = agentActivities_.try_emplace(ev.AgentID);
  agentActivity& a = it->second;
  if (created) {
    a.AgentID = ev.AgentID;
    a.Kind = ev.AgentID.starts_with("workflow:") ? "workflow" : "subagent";
    a.State = "running";
    agentActivityOrder_.push_back(ev.AgentID);
  }
  // Events without a member id keep the member data learned earlier.
  if (!ev.MemberID.empty()) {
    a.MemberID = ev.MemberID;
    a.MemberDisplayName = ev.MemberDisplayName;
    a.MemberEmoji = ev.MemberEmoji;
  }
  const Time now = Time::Now();
  a.UpdatedAt = now;
  auto line = [&](std::string_view text) {
    // The timeline is moved out and back, so adding a line does not copy the older ones.
    a.Events = appendActivityLine(std::move(a.Events), now, text);
  };
  auto toolName = [&] {
    if (!ev.ToolName.empty()) return ev.ToolName;
    return ev.ToolCall ? ev.ToolCall->Name : std::string();
  };
  // Shared by the two events that can end a run with an error. The short result is cut for the
  // summary while the full one keeps the whole message.
  auto fail = [&](const std::string& message) {
    a.State = "error";
    a.LastResult = truncatePlain(message, 320);
    a.FullResult = message;
    line(textf("activity.error", message));
  };
  switch (ev.Type) {
    case T::kTextDelta:
      a.State = "running";
      a.LastText = truncatePlain(a.LastText + renderutil::Sanitize(ev.TextDelta), 320);
      a.FullText += ev.TextDelta;
      break;
    case T::kThinkDelta:
      a.State = "running";
      a.LastThink = truncatePlain(a.LastThink + renderutil::Sanitize(ev.ThinkDelta), 240);
      a.FullThink += ev.ThinkDelta;
      break;
    case T::kHostedItem:
      a.State = "running";
      if (ev.HostedItem) {
        std::string text = this->text("activity.hosted_item");
        if (!ev.HostedItem->Type.empty()) text += " [" + ev.HostedItem->Type + "]";
        if (!ev.HostedItem->Status.empty()) text += ": " + ev.HostedItem->Status;
        text = renderutil::Sanitize(text);
        a.LastResult = truncatePlain(text, 160);
        line(text);
      }
      break;
    case T::kToolCall:
    case T::kToolExecutionStart: {
      a.State = "running";
      const std::string name = toolName();
      // A call without a name still marks the agent as running but leaves the last known tool in
      // place.
      if (name.empty()) break;
      a.LastTool = renderutil::Sanitize(formatActivityTool(name, ev.ToolArgs));
      a.LastToolName = name;
      a.LastToolArgs = ev.ToolArgs;
      line(textf("activity.tool_started", a.LastTool));
      break;
    }
    case T::kToolExecutionEnd:
    case T::kToolResult: {
      const std::string name = toolName();
      std::string text;
      // A tool error marks the agent as failed only until it goes on: the next text, thought or
      // tool call sets it to running again. A good result leaves the state alone.
      if (ev.ToolError) {
        a.State = "error";
        text = activityFailureMessage(ev.ToolError);
      } else {
        text = std::string(TrimSpace(ev.ToolResult));
      }
      text = renderutil::Sanitize(text);
      // An empty result keeps the previous one on show.
      if (!text.empty()) {
        a.LastResult = truncatePlain(text, 320);
        a.FullResult = text;
      }
      // The entry takes whichever parts exist: name "bash" and text "ok" add " [bash]" and then
      // ":" with "ok" on a new line. With neither, no line is written.
      if (!name.empty() || !text.empty()) {
        std::string entry = this->text("activity.tool_result");
        if (!name.empty()) entry += " [" + name + "]";
        if (!text.empty()) entry += ":\n" + text;
        line(entry);
      }
      break;
    }
    case T::kStatusMessage:
      // Messages flagged as retry status add nothing here; the retry event below writes its own
      // line.
      if (!ev.RetryStatus && !ev.StatusMessage.empty()) {
        const std::string text = renderutil::Sanitize(ev.StatusMessage);
        a.LastResult = truncatePlain(text, 160);
        line(text);
      }
      break;
    case T::kRetry: {
      a.State = "running";
      // The counts appear only when both are positive; otherwise the text without numbers is used.
      const std::string text =
          ev.RetryAttempt > 0 && ev.RetryMaxAttempts > 0
              ? textf("agent.automatic_retry", ev.RetryAttempt, ev.RetryMaxAttempts)
              : this->text("agent.automatic_retry_unknown");
      a.LastResult = truncatePlain(text, 160);
      line(text);
      break;
    }
    case T::kDone:
      // More than one closing event may come for an agent. The first final state stands, and the
      // later ones add no second closing line.
      if (!isTerminalActivityState(a.State)) {
        a.State = "done";
        line(text("activity.done"));
      }
      break;
    case T::kError:
      if (!isTerminalActivityState(a.State))
        fail(renderutil::Sanitize(activityFailureMessage(ev.Error)));
      break;
    case T::kRunFinished:
      if (isTerminalActivityState(a.State)) break;
      if (ev.Status == "error") {
        fail(renderutil::Sanitize(activityFailureMessage(ev.Error)));
      } else if (ev.Status == "canceled") {
        a.State = "canceled";
        line(text("activity.canceled"));
      } else if (ev.Status == "incomplete") {
        // An agent that stopped short did not finish its task.
        a.State = "incomplete";
        line("incomplete");
      } else {
        // Any other status, "success" and the empty one included, counts as done.
        a.State = "done";
        line(text("activity.done"));
      }
      break;
    default:
      break;
  }
}

bool App::agentManagementEnabled() const {
  return opts_.multiAgent || opts_.delegateMode || opts_.workflows;
}

void App::registerManagedAgent() {
  // Children need a live parent in the manager; the tab bar lists the lead with them.
  if (!agentManagementEnabled() || !opts_.agentMgr || !agent_) return;
  const std::string id = agent_->ID();
  // The adapter is registered once; a later run finds the id known and is only marked as running.
  if (!opts_.agentMgr->Get(id).second) {
    opts_.agentMgr->Register(std::make_shared<agent::AgentAdapter>(agent_));
  }
  opts_.agentMgr->MarkRunning(id);
  activeAgent_ = id;
}

void App::finishManagedAgent(const std::optional<Error>& err) {
  if (!agentManagementEnabled() || !opts_.agentMgr || !agent_) return;
  const std::string id = agent_->ID();
  opts_.agentMgr->Finish(id, err);
  // Cleared only while this agent is still the active one, so a switch to another agent survives.
  if (activeAgent_ == id) activeAgent_.clear();
}

void App::markManagedAgentFinished(const agent::Event& ev) {
  if (!agentManagementEnabled() || !opts_.agentMgr || !agent_) return;
  const std::string id = agent_->ID();
  if (ev.Status == "success") {
    opts_.agentMgr->MarkDone(id, "");
  } else if (ev.Status == "canceled") {
    opts_.agentMgr->MarkCanceled(id, ev.Error);
  } else if (ev.Status == "incomplete") {
    opts_.agentMgr->MarkIncomplete(id, ev.Error);
  } else {
    // Only the three statuses above are told apart; anything else, an empty status too, is marked
    // as an error.
    opts_.agentMgr->MarkError(id, ev.Error);
  }
}

void App::projectMemberLifecycle(const agent::Event& ev) {
  if (ev.MemberID.empty()) return;
  using T = agent::EventType;
  if (ev.Type != T::kRunStart && ev.Type != T::kRunFinished) return;
  // The label grows from the id outwards: "reviewer", then "Rita (reviewer)", then the emoji in
  // front. It is sanitized once, when complete.
  std::string label = ev.MemberID;
  if (!ev.MemberDisplayName.empty()) label = ev.MemberDisplayName + " (" + ev.MemberID + ")";
  if (!ev.MemberEmoji.empty()) label = ev.MemberEmoji + " " + label;
  label = renderutil::Sanitize(label);
  if (ev.Type == T::kRunStart) {
    addMessage(styles().dim.Render("Member started: " + label));
  } else {
    const std::string status = ev.Status.empty() ? "completed" : renderutil::Sanitize(ev.Status);
    addMessage(styles().dim.Render("Member " + status + ": " + label));
  }
}

std::string App::renderActivitySummary(int width) const {
  std::vector<std::string> lines;
  // Walks back from the agent seen last and stops at four lines. The order follows each agent's
  // first event, not its latest update.
  for (auto it = agentActivityOrder_.rbegin(); it != agentActivityOrder_.rend() && lines.size() < 4;
       ++it) {
    auto found = agentActivities_.find(*it);
    if (found == agentActivities_.end()) continue;
    const agentActivity& a = found->second;
    std::string line = Sprintf("%s [%s]", renderutil::Sanitize(a.AgentID),
                               a.State.empty() ? std::string("running") : a.State);
    // The first non-empty detail wins, so a tool call hides the result, the text and the thoughts.
    for (const std::string* detail : {&a.LastTool, &a.LastResult, &a.LastText, &a.LastThink}) {
      if (detail->empty()) continue;
      line += " " + *detail;
      break;
    }
    // Cut before styling, because truncatePlain would count the style codes as characters.
    if (width > 0) line = truncatePlain(line, width - 2);
    lines.push_back(styles().dim.Render(line));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string renderAgentTabBar(const i18n::Translator& tr, const agent::AgentManager* manager,
                              const std::string& active, int width) {
  if (!manager) return "";
  const std::vector<agent::AgentID> ids = manager->List();
  if (ids.size() < 2) return "";
  std::string row;
  for (const auto& id : ids) {
    auto [status, found] = manager->Status(id);
    const std::string state = found ? status.State : "";
    // A state without an icon of its own keeps this blank, and its word below stays the unknown
    // one.
    std::string icon = " ";
    if (state == "running")
      icon = term::Style().Foreground(82).Render("●");
    else if (state == "done")
      icon = term::Style().Foreground(82).Render("✓");
    else if (state == "error")
      icon = term::Style().Foreground(196).Render("✗");
    else if (state == "ready")
      icon = term::Style().Foreground(240).Render("○");
    else if (state == "canceled")
      icon = term::Style().Foreground(214).Render("⊘");
    std::string tab = tr.Text("tool.modal.agent_tab", icon, renderutil::Sanitize(id));
    if (!state.empty()) {
      std::string word = "tool.modal.state.unknown";
      for (const char* known : {"running", "done", "error", "ready", "canceled"}) {
        if (state == known) word = std::string("tool.modal.state.") + known;
      }
      tab += " (" + tr.Text(word) + ")";
    }
    const term::Style style =
        id == active ? term::Style().Bold(true).Foreground(86) : term::Style().Foreground(240);
    if (!row.empty()) row += " ";
    row += style.Render(tab);
  }
  // The row already holds style codes, so the terminal helpers measure and cut it.
  if (width > 0 && term::StringWidth(row) > width) row = term::Truncate(row, width, "...");
  // The blank line is as wide as the bar; a negative width counts as 0, since the string's length
  // must not wrap around.
  return row + "\n" + std::string(std::max(width, 0), ' ');
}

}  // namespace quarn::tui::app
