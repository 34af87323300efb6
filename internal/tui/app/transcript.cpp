// The transcript: entries that can no longer change are printed once above the live area, in
// order; the live area renders the rest.
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/tui/renderutil/wrap.hpp"
#include "pkg/mdstream/tvk/stream.hpp"

namespace quarn::tui::app {

void App::addMessage(std::string line) {
  invalidateToolModalCache();
  messages_.push_back(std::move(line));
  printPending();
}

void App::addCommandOutput(bool is_error, const std::string& body) {
  addMessage(is_error ? styles().error.Render(body) : styles().dim.Render(body));
}

void App::printMessageOnce(std::size_t index) {
  if (index < printedMessageIdx_.size() && printedMessageIdx_[index]) return;
  if (index >= printedMessageIdx_.size()) printedMessageIdx_.resize(index + 1, false);
  printedMessageIdx_[index] = true;
  std::string line = renderedMessage(index);
  if (!line.empty()) queuePrint(std::move(line));
}

// Prints every entry from the first unprinted one while each is final.
void App::printPending() {
  while (printedUpTo_ < messages_.size()) {
    const std::size_t i = printedUpTo_;
    if (static_cast<int64_t>(i) == currentApprovalIdx_) {
      // Printed by the answer; what follows it need not wait.
      ++printedUpTo_;
      continue;
    }
    if (static_cast<int64_t>(i) == currentAssistantIdx_ ||
        static_cast<int64_t>(i) == currentThinkIdx_) {
      return;
    }
    for (const auto& tool : toolResults_) {
      if (tool.msgIndex == static_cast<int64_t>(i) && tool.status == "running") return;
    }
    printMessageOnce(i);
    ++printedUpTo_;
  }
}

void App::commitActiveStream() { finalizeStreams(); }

void App::finalizeStreams() {
  currentThinkIdx_ = -1;
  currentAssistantIdx_ = -1;
  printPending();
}

void App::resetTranscriptState() {
  closeToolModal();
  invalidateToolModalCache();
  currentPlan_.reset();
  messages_.clear();
  historyIndex_ = -1;
  historyIDs_.clear();
  toolResults_.clear();
  toolGroupSeq_ = 0;
  printedMessageIdx_.clear();
  printedUpTo_ = 0;
  currentApprovalIdx_ = -1;
  assistantRaw_.clear();
  thinkRaw_.clear();
  assistantRendered_.clear();
  assistantDirty_.clear();
  liveStream_ = {};
  currentAssistantIdx_ = -1;
  currentThinkIdx_ = -1;
  agentActivities_.clear();
  agentActivityOrder_.clear();
}

std::string App::renderAssistant(std::size_t index) {
  auto raw = assistantRaw_.find(index);
  if (raw == assistantRaw_.end() || raw->second.empty()) return "";
  auto cached = assistantRendered_.find(index);
  if (cached != assistantRendered_.end() && !assistantDirty_[index]) return cached->second;
  const int width = width_ > 0 ? width_ : 80;
  if (!liveStream_.stream || liveStream_.index != index || liveStream_.width != width) {
    liveStream_ = {mdstream::tvk::NewStream(width), index, width};
  }
  liveStream_.stream->Update(renderutil::Sanitize(raw->second));
  std::string out = renderutil::TrimANSIBlankLines(liveStream_.stream->Output());
  assistantRendered_[index] = out;
  assistantDirty_[index] = false;
  return out;
}

std::string App::renderThink(std::size_t index) const {
  auto raw = thinkRaw_.find(index);
  if (raw == thinkRaw_.end() || raw->second.empty()) return "";
  const int width = width_ > 0 ? width_ : 80;
  std::string body = renderutil::WrapPlainText(renderutil::Sanitize(raw->second), width);
  std::string out;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t nl = body.find('\n', start);
    if (nl == std::string::npos) nl = body.size();
    if (!out.empty()) out += '\n';
    out += styles().think.Render(body.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string App::renderedMessage(std::size_t index) {
  if (assistantRaw_.count(index)) return renderAssistant(index);
  if (thinkRaw_.count(index)) return renderThink(index);
  for (const auto& tool : toolResults_) {
    if (tool.msgIndex == static_cast<int64_t>(index)) return renderTool(tool);
  }
  return index < messages_.size() ? std::string(messages_[index]) : std::string();
}

std::string App::renderLive() {
  std::string out;
  for (std::size_t i = printedUpTo_; i < messages_.size(); ++i) {
    if (static_cast<int64_t>(i) == currentApprovalIdx_ ||
        (i < printedMessageIdx_.size() && printedMessageIdx_[i])) {
      continue;
    }
    std::string part = renderedMessage(i);
    if (part.empty()) continue;
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

}  // namespace quarn::tui::app
