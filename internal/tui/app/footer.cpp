// Footer, start-up header and loading indicator.
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

namespace {

constexpr const char* kSpinnerFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr int kSpinnerFrameCount = 10;

const char* const kBanner[] = {
    " ████   ██  ██   ████   █████   ██  ██", "██  ██  ██  ██  ██  ██  ██  ██  ███ ██",
    "██  ██  ██  ██  ██████  █████   ██ ███", "██ ██   ██  ██  ██  ██  ██  ██  ██  ██",
    " ██ ██   ████   ██  ██  ██  ██  ██  ██",
};

std::string modeLabel(std::string_view mode) {
  if (mode == "plan") return "🗒 PLAN";
  if (mode == "agent") return "🔧 AGENT";
  if (mode == "yolo") return "🚀 YOLO";
  if (mode == "os") return "🖥 OS";
  std::string upper(mode);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace

std::string formatTokens(int64_t n) {
  if (n < 1000) return Sprintf("%d", n);
  if (n < 10000) return Sprintf("%.1fk", static_cast<double>(n) / 1000);
  if (n < 1000000) return Sprintf("%dk", n / 1000);
  if (n < 10000000) return Sprintf("%.1fM", static_cast<double>(n) / 1000000);
  return Sprintf("%dM", n / 1000000);
}

std::string formatDuration(std::chrono::milliseconds d) {
  const int64_t secs = d.count() / 1000;
  if (secs < 1) return "<1s";
  if (secs < 60) return Sprintf("%ds", secs);
  if (secs < 3600) return Sprintf("%dm%02ds", secs / 60, secs % 60);
  return Sprintf("%dh%02dm", secs / 3600, (secs % 3600) / 60);
}

std::string footerDirectory(std::string_view dir) {
  if (dir.size() <= 30) return std::string(dir);
  std::size_t start = dir.size() - 27;
  // Never begin inside a multi-byte character.
  while (start < dir.size() && (static_cast<unsigned char>(dir[start]) & 0xC0) == 0x80) ++start;
  return "..." + std::string(dir.substr(start));
}

std::string renderHeader(int width, const std::string& version, const std::string& provider,
                         const std::string& model, const std::string& cwd,
                         const i18n::Translator& tr) {
  (void)tr;
  const term::Style banner = term::Style().Foreground(86);
  std::string art;
  for (const char* row : kBanner) {
    if (!art.empty()) art += '\n';
    art += banner.Render(row);
  }
  std::string info = term::Style().Bold().Render("quarn") + " " + version + "\n";
  info += (provider.empty() ? model : provider + "/" + model) + "\n";
  info += footerDirectory(cwd) + "\n";
  info += "Code with a steady hand.";
  const term::Style box = term::Style().BorderStyle(term::RoundedBorder()).BorderForeground(86);
  std::string boxed = box.Render(info);
  const int art_width = term::Width(art);
  if (width > 0 && art_width + 2 + term::Width(boxed) > width) return boxed;
  return term::JoinHorizontal(term::Pos::kCenter, {art, "  ", boxed});
}

std::string App::renderBuiltinFooter() const {
  const int W = width_;
  const Styles& st = styles();
  std::vector<std::string> right;
  if (!esmFooter_.empty()) right.push_back(esmFooter_);
  if (!opts_.sandboxInfo.empty()) right.push_back(opts_.sandboxInfo);
  if (contextUsage_ && contextUsage_->ContextWindow > 0) {
    if (contextUsage_->Percent) {
      const double pct = *contextUsage_->Percent;
      std::string seg = Sprintf("%.1f%%/%s", pct, formatTokens(contextUsage_->ContextWindow));
      if (pct > 90)
        seg = st.error.Render(seg);
      else if (pct > 70)
        seg = st.user.Render(seg);
      right.push_back(seg);
    } else {
      right.push_back("?/" + formatTokens(contextUsage_->ContextWindow));
    }
  }
  if (totalInputTokens_ > 0) {
    const double pct =
        std::min(100.0, static_cast<double>(totalCacheRead_) / totalInputTokens_ * 100);
    std::string seg = Sprintf("Cache: %.0f%%", pct);
    right.push_back(pct >= 50 ? st.dim.Render(seg) : seg);
  } else if (totalCacheRead_ > 0) {
    right.push_back(Sprintf("CacheRead: %d", totalCacheRead_));
  } else if (totalCacheWrite_ > 0) {
    right.push_back(Sprintf("CacheWrite: %d", totalCacheWrite_));
  }
  std::string R;
  for (const auto& seg : right) {
    if (!R.empty()) R += " | ";
    R += seg;
  }
  const std::string sep = st.footerFaint.Render("|");
  const std::string model_text = opts_.model ? opts_.model->Name : "unknown";
  std::string info = " " + st.footerDim.Render(modeLabel(mode_)) + " " + sep + " " +
                     st.footerDim.Render(model_text) + " " + sep + " " +
                     st.footerDim.Render(footerDirectory(currentCwd()));
  std::string hint;
  if (waitingForApproval_) {
    hint = " " + st.warning.Render("⚠ " + text("approval.choose_hint"));
  } else if (isThinking_) {
    hint = std::string(" ") + kSpinnerFrames[spinnerIndex_ % kSpinnerFrameCount] + " " +
           formatDuration(timer_.Elapsed()) + " · " + text("agent.cancel_hint");
  } else {
    if (lastDuration_.count() > 0) {
      hint = " " + textf("footer.last_duration", formatDuration(lastDuration_));
    }
    hint += " | " + text("footer.main_hints");
  }
  int rw = term::StringWidth(R);
  int L = W - rw - 2;
  if (L < 10) {
    if (W > 0) {
      const int maxR = std::max(0, W - 12);
      if (rw > maxR) {
        R = term::Truncate(R, maxR, "…");
        rw = term::StringWidth(R);
      }
    }
    L = std::max(10, W - rw - 2);
  }
  if (term::StringWidth(info) > L) info = term::Truncate(info, L, "…");
  if (term::StringWidth(hint) > L) hint = term::Truncate(hint, L, "…");
  if (!R.empty()) {
    hint +=
        std::string(static_cast<std::size_t>(std::max(2, L - term::StringWidth(hint))), ' ') + R;
  }
  return st.footerBlock.Width(W > 0 ? W : 0).Render(info + "\n" + hint);
}

std::string App::renderLoadingIndicator() const {
  if (!isThinking_) return "";
  return styles().warning.Render(kSpinnerFrames[spinnerIndex_ % kSpinnerFrameCount]) + " " +
         text("agent.thinking_status") + " " +
         styles().dim.Render("(" + formatDuration(timer_.Elapsed()) + " · " +
                             text("agent.cancel_hint") + ")");
}

}  // namespace quarn::tui::app
