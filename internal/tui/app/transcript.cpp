// The transcript: every entry that can no longer change is printed once above the live area,
// as soon as it is final; the live area renders what still changes (the streamed answer and
// thinking, running tool calls with their group). The approval request waits for its answer
// in the dialog and is printed once answered.
#include <algorithm>

#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/tui/renderutil/wrap.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/strings.hpp"
#include "pkg/mdstream/tvk/stream.hpp"

namespace quarn::tui::app {

namespace {

std::string_view trimTrailingNewlines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// `text` without the blanks and line breaks it ends in: a streamed text's last break would
// take a row of the live area, and a finished entry is printed without it.
std::string_view trimTrailingBlanks(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Where the last `rows` lines of `text` begin (0 when it has no more lines than that).
std::size_t lastLinesStart(std::string_view text, int rows) {
  std::size_t at = text.size();
  for (int r = 0; r < rows; ++r) {
    if (at == 0) return 0;
    const std::size_t nl = text.rfind('\n', at - 1);
    if (nl == std::string_view::npos) return 0;
    at = nl;
  }
  return at + 1;
}

// `text` wrapped by `wrap` at `width`; with `rows` above 0 only its last `rows` lines, and
// only the source lines they come from are wrapped: a line wraps on its own. `whole` tells
// whether nothing of the text was left out.
template <class Wrap>
std::string wrapTail(std::string_view text, int width, int rows, Wrap&& wrap, bool& whole) {
  whole = true;
  if (rows <= 0) return wrap(text, width);
  const std::size_t from = lastLinesStart(text, rows);
  std::string wrapped = wrap(text.substr(from), width);
  const std::size_t keep = lastLinesStart(wrapped, rows);
  whole = from == 0 && keep == 0;
  if (keep > 0) wrapped.erase(0, keep);
  return wrapped;
}

std::string wrapANSI(std::string_view text, int width) { return renderutil::WrapANSI(text, width); }
std::string wrapPlain(std::string_view text, int width) {
  return renderutil::WrapPlainText(text, width);
}

}  // namespace

bool isMarkdownTableHeader(std::string_view line) {
  return line.starts_with('|') && std::count(line.begin(), line.end(), '|') >= 2;
}

bool isMarkdownTableSeparator(std::string_view line) {
  if (!isMarkdownTableHeader(line)) return false;
  if (line.find('-') == std::string_view::npos) return false;
  return line.find_first_not_of("|-: \t") == std::string_view::npos;
}

bool containsMarkdownTable(std::string_view text) {
  std::string_view previous;
  bool have_previous = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        TrimSpace(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (have_previous && isMarkdownTableHeader(previous) && isMarkdownTableSeparator(line)) {
      return true;
    }
    previous = line;
    have_previous = true;
    if (nl == std::string_view::npos) return false;
    start = nl + 1;
  }
}

std::string treeIndentBlock(std::string_view prefix, std::string_view body) {
  std::string out(prefix);
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = body.find('\n', start);
    if (start > 0) out += "\n   ";
    out.append(body.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

void App::addMessage(std::string line) {
  invalidateToolModalCache();
  messages_.push_back(std::move(line));
  printMessageOnce(messages_.size() - 1);
}

void App::addEventMessage(std::string line, bool show) {
  if (show || !compactMode_) {
    addMessage(std::move(line));
    return;
  }
  // Kept, not shown: switching simple display off prints it.
  invalidateToolModalCache();
  hiddenEventIdx_.insert(messages_.size());
  messages_.push_back(std::move(line));
}

void App::addCommandOutput(bool is_error, const std::string& body) {
  addMessage(is_error ? styles().error.RenderLines(body) : styles().dim.RenderLines(body));
}

bool App::isPrinted(std::size_t index) const {
  return index < printedMessageIdx_.size() && printedMessageIdx_[index];
}

void App::markPrinted(std::size_t index) {
  if (index >= printedMessageIdx_.size()) printedMessageIdx_.resize(index + 1, false);
  printedMessageIdx_[index] = true;
}

const toolResult* App::toolResultAt(std::size_t index) const {
  // Entries are added in message order, so the list is sorted by message index.
  auto it = std::lower_bound(toolResults_.begin(), toolResults_.end(), static_cast<int64_t>(index),
                             [](const toolResult& t, int64_t i) { return t.msgIndex < i; });
  if (it == toolResults_.end() || it->msgIndex != static_cast<int64_t>(index)) return nullptr;
  return &*it;
}

std::pair<std::size_t, std::size_t> App::toolGroupRange(const toolResult& member) const {
  const auto at = static_cast<std::size_t>(&member - toolResults_.data());
  if (member.groupID <= 0) return {at, at + 1};
  // A group's calls start one after another, so its members stand together in the list.
  std::size_t first = at, last = at + 1;
  while (first > 0 && toolResults_[first - 1].groupID == member.groupID) --first;
  while (last < toolResults_.size() && toolResults_[last].groupID == member.groupID) ++last;
  return {first, last};
}

bool App::isMultiToolGroup(const toolResult& member) const {
  const auto [first, last] = toolGroupRange(member);
  return last - first > 1;
}

bool App::isLiveIndex(std::size_t index) const {
  const auto i = static_cast<int64_t>(index);
  if (i == currentThinkIdx_ || i == currentAssistantIdx_) return true;
  if (currentApprovalIdx_ >= 0 && i == currentApprovalIdx_) return true;
  const toolResult* tool = toolResultAt(index);
  return tool && tool->status == "running";
}

void App::printMessageOnce(std::size_t index) {
  if (isPrinted(index)) return;
  if (const toolResult* tool = toolResultAt(index); tool && isMultiToolGroup(*tool)) {
    printToolGroupOnce(*tool);
    return;
  }
  const std::string rendered = renderMessageAt(index);
  const std::string_view text = trimTrailingNewlines(rendered);
  // A blank entry is not marked: it can still be printed once it has text.
  if (renderutil::IsANSIBlank(text)) return;
  queuePrint(std::string(text));
  markPrinted(index);
}

void App::printToolGroupOnce(const toolResult& member) {
  const auto [first, last] = toolGroupRange(member);
  if (last - first < 2) return;
  for (std::size_t k = first; k < last; ++k) {
    const toolResult& t = toolResults_[k];
    if (t.status == "running" || isPrinted(static_cast<std::size_t>(t.msgIndex))) return;
  }
  const std::string block = renderToolGroupBlock(member);
  const std::string_view text = trimTrailingNewlines(block);
  if (renderutil::IsANSIBlank(text)) return;
  queuePrint(std::string(text));
  for (std::size_t k = first; k < last; ++k) {
    markPrinted(static_cast<std::size_t>(toolResults_[k].msgIndex));
  }
}

void App::printUnrenderedTranscript() {
  bool settled = true;  // every entry before the one looked at is done with
  for (std::size_t i = printedUpTo_; i < messages_.size(); ++i) {
    if (!isPrinted(i) && !isLiveIndex(i)) printMessageOnce(i);
    bool done = isPrinted(i);
    if (!done && !isLiveIndex(i) && !toolResultAt(i) && !hiddenEventIdx_.count(i)) {
      done = true;  // blank for good: nothing more can be added to it
    }
    settled = settled && done;
    if (settled) printedUpTo_ = i + 1;
  }
}

void App::commitActiveStream() {
  const bool any = currentThinkIdx_ >= 0 || currentAssistantIdx_ >= 0;
  // The thinking of a turn goes out before its answer.
  if (currentThinkIdx_ >= 0) printMessageOnce(static_cast<std::size_t>(currentThinkIdx_));
  if (currentAssistantIdx_ >= 0) {
    printMessageOnce(static_cast<std::size_t>(currentAssistantIdx_));
  }
  if (!any) return;
  currentThinkIdx_ = -1;
  currentAssistantIdx_ = -1;
}

void App::resetTranscriptState() {
  closeToolModal();
  invalidateToolModalCache();
  currentPlan_.reset();
  messages_.clear();
  hiddenEventIdx_.clear();
  historyIndex_ = -1;
  historyIDs_.clear();
  toolResults_.clear();
  toolGroupSeq_ = 0;
  firstRunningTool_ = 0;
  turnFirstTool_ = 0;
  printedMessageIdx_.clear();
  printedUpTo_ = 0;
  currentApprovalIdx_ = -1;
  assistantRaw_.clear();
  thinkRaw_.clear();
  assistantDirty_.clear();
  liveStream_ = {};
  currentAssistantIdx_ = -1;
  currentThinkIdx_ = -1;
  agentActivities_.clear();
  agentActivityOrder_.clear();
}

int App::assistantMarkdownWidth() const {
  const int width = width_ > 0 ? width_ : 80;
  return std::max(1, width - term::StringWidth(text("transcript.assistant_prefix")));
}

void App::configureMarkdownRenderer() {
  // The next rendering builds the stream at the new width.
  liveStream_ = {};
}

const std::string& App::renderAnswerMarkdown(std::size_t index, std::string_view raw) {
  const int width = renderutil::MarkdownStyleWrapWidth(assistantMarkdownWidth());
  if (!liveStream_.stream || liveStream_.index != index || liveStream_.width != width) {
    liveStream_ = {mdstream::tvk::NewStream(width), index, width};
    assistantDirty_[index] = true;
  }
  if (assistantDirty_[index]) {
    liveStream_.stream->Update(renderutil::Sanitize(raw));
    assistantDirty_[index] = false;
  }
  return liveStream_.stream->Output();
}

bool App::answerLooksLikeMarkdown(std::size_t index, std::string_view raw) {
  // A growing text that looked like Markdown still does, so only its new part is looked at,
  // from the line before the one it ended in (a fence may have begun there).
  if (answerScan_.index != index || raw.size() < answerScan_.scanned) {
    answerScan_ = {index, 0, false};
  }
  if (!answerScan_.markdown && raw.size() > answerScan_.scanned) {
    const std::size_t back = lastLinesStart(raw.substr(0, answerScan_.scanned), 2);
    answerScan_.markdown = renderutil::LooksLikeMarkdown(raw.substr(back));
    answerScan_.scanned = raw.size();
  }
  return answerScan_.markdown;
}

std::string App::renderAssistantMessage(std::size_t index, int max_rows) {
  auto raw_it = assistantRaw_.find(index);
  if (raw_it == assistantRaw_.end() || raw_it->second.empty()) return "";
  const std::string& raw = raw_it->second;
  const std::string prefix_text = text("transcript.assistant_prefix");
  const int width = assistantMarkdownWidth();
  bool whole = true;
  if (answerLooksLikeMarkdown(index, raw)) {
    const std::string_view rendering =
        renderutil::TrimANSIBlankLinesView(renderAnswerMarkdown(index, raw));
    if (!rendering.empty()) {
      if (containsMarkdownTable(raw)) {
        // A table takes the full width, below the prefix.
        std::string body = wrapTail(rendering, width_ > 0 ? width_ : 80, max_rows, wrapANSI, whole);
        if (!whole) return body;
        std::string_view bare = prefix_text;
        while (!bare.empty() && bare.back() == ' ') bare.remove_suffix(1);
        return styles().assistant.Render(bare) + "\n" + body;
      }
      std::string body = wrapTail(rendering, width, max_rows, wrapANSI, whole);
      return whole ? styles().assistant.Render(prefix_text) + body : body;
    }
  }
  std::string body =
      wrapTail(renderutil::Sanitize(trimTrailingBlanks(raw)), width, max_rows, wrapANSI, whole);
  return whole ? styles().assistant.Render(prefix_text) + body : body;
}

int App::thinkMessageWidth() const {
  const int width = width_ > 0 ? width_ : 80;
  return std::max(1, width - term::StringWidth(text("transcript.thinking_prefix")));
}

std::string App::renderThinkMessage(std::size_t index, int max_rows) const {
  auto raw = thinkRaw_.find(index);
  if (raw == thinkRaw_.end() || raw->second.empty()) return "";
  bool whole = true;
  std::string body = wrapTail(renderutil::Sanitize(trimTrailingBlanks(raw->second)),
                              thinkMessageWidth(), max_rows, wrapPlain, whole);
  if (!whole) return body;
  return styles().think.Render(text("transcript.thinking_prefix")) + body;
}

std::string App::renderMessageAt(std::size_t index, int max_rows) {
  if (const toolResult* tool = toolResultAt(index)) return renderToolResult(*tool);
  if (assistantRaw_.count(index)) return renderAssistantMessage(index, max_rows);
  if (thinkRaw_.count(index)) return renderThinkMessage(index, max_rows);
  if (index >= messages_.size()) return "";
  if (compactMode_ && hiddenEventIdx_.count(index)) return "";
  return std::string(messages_[index]);
}

std::string App::renderToolGroupBlock(const toolResult& member) const {
  const auto [first, last] = toolGroupRange(member);
  if (last - first < 2) return "";
  const Styles& st = styles();
  bool running = false;
  for (std::size_t k = first; k < last; ++k)
    running = running || toolResults_[k].status == "running";
  const auto count = static_cast<int64_t>(last - first);
  std::string out =
      st.tool.Render(textf(running ? "tool.group.running" : "tool.group.done", count));
  for (std::size_t k = first; k < last; ++k) {
    const std::string rendered = renderToolResult(toolResults_[k]);
    const std::string_view body = trimTrailingNewlines(rendered);
    if (renderutil::IsANSIBlank(body)) continue;
    // The glyph goes by the place in the group, not among the members shown.
    const std::string glyph = st.tool.Render(k + 1 == last ? "└─ " : "├─ ");
    out += "\n" + treeIndentBlock(glyph, body);
  }
  return out;
}

std::string App::renderTranscriptBlock(std::size_t index, int max_rows) {
  std::string rendered = renderMessageAt(index, max_rows);
  rendered.resize(trimTrailingNewlines(rendered).size());
  if (renderutil::IsANSIBlank(rendered)) rendered.clear();
  return rendered;
}

std::string App::joinTranscriptBlocks(const std::vector<std::size_t>& indices, int max_rows) {
  std::string out;
  int64_t last_group = 0;
  for (std::size_t index : indices) {
    std::string block;
    if (const toolResult* tool = toolResultAt(index); tool && isMultiToolGroup(*tool)) {
      if (tool->groupID == last_group) continue;  // the group was drawn at its first member
      last_group = tool->groupID;
      block = std::string(trimTrailingNewlines(renderToolGroupBlock(*tool)));
      if (renderutil::IsANSIBlank(block)) block.clear();
    } else {
      block = renderTranscriptBlock(index, max_rows);
    }
    if (block.empty()) continue;
    if (out.empty()) {
      out = std::move(block);
      continue;
    }
    out += "\n\n";
    out += block;
  }
  return out;
}

std::string App::renderLiveTranscriptContent(int max_rows) {
  std::vector<std::size_t> live;
  auto keep = [&](int64_t index) {
    if (index >= 0 && !isPrinted(static_cast<std::size_t>(index))) {
      live.push_back(static_cast<std::size_t>(index));
    }
  };
  keep(currentThinkIdx_);
  keep(currentAssistantIdx_);
  // The approval waiting for its answer is not drawn here: the dialog below shows it.
  while (firstRunningTool_ < toolResults_.size() &&
         toolResults_[firstRunningTool_].status != "running") {
    ++firstRunningTool_;
  }
  for (std::size_t k = firstRunningTool_; k < toolResults_.size(); ++k) {
    if (toolResults_[k].status == "running") keep(toolResults_[k].msgIndex);
  }
  std::sort(live.begin(), live.end());
  live.erase(std::unique(live.begin(), live.end()), live.end());
  std::string out = joinTranscriptBlocks(live, max_rows);
  if (max_rows > 0) out.erase(0, lastLinesStart(out, max_rows));
  return out;
}

}  // namespace quarn::tui::app
