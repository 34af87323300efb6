// Footer, start-up header and loading indicator.
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

namespace {

constexpr const char* kSpinnerFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
// Must match the number of frames above: spinnerIndex_ is reduced by it, and a larger value would
// read past the array.
constexpr int kSpinnerFrameCount = 10;

const char* const kBanner[] = {
    " ████   ██  ██   ████   █████   ██  ██", "██  ██  ██  ██  ██  ██  ██  ██  ███ ██",
    "██  ██  ██  ██  ██████  █████   ██ ███", "██ ██   ██  ██  ██  ██  ██  ██  ██  ██",
    " ██ ██   ████   ██  ██  ██  ██  ██  ██",
};

// A mode not listed is shown in capitals without an icon, so "review" becomes "REVIEW". Only a to
// z are changed; bytes of multi-byte characters stay as they are.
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

// One decimal below ten units, none above: 1500 gives "1.5k", 12345 gives "12k". The whole-number
// forms cut off, so 999999 is "999k", while the decimal forms round, so 9999 is "10.0k".
std::string formatTokens(int64_t n) {
  if (n < 1000) return Sprintf("%d", n);
  if (n < 10000) return Sprintf("%.1fk", static_cast<double>(n) / 1000);
  if (n < 1000000) return Sprintf("%dk", n / 1000);
  if (n < 10000000) return Sprintf("%.1fM", static_cast<double>(n) / 1000000);
  return Sprintf("%dM", n / 1000000);
}

// Fractions of a second are cut off, and from an hour on the seconds are dropped: 125 s gives
// "2m05s", 3725 s gives "1h02m".
std::string formatDuration(std::chrono::milliseconds d) {
  const int64_t secs = d.count() / 1000;
  if (secs < 1) return "<1s";
  if (secs < 60) return Sprintf("%ds", secs);
  if (secs < 3600) return Sprintf("%dm%02ds", secs / 60, secs % 60);
  return Sprintf("%dh%02dm", secs / 3600, (secs % 3600) / 60);
}

// Keeps the end of the path, which tells directories apart best. The limit counts bytes, not
// columns: of 40 bytes the last 27 stay, from offset 13, and with the dots make 30 again.
std::string footerDirectory(std::string_view dir) {
  if (dir.size() <= 30) return std::string(dir);
  std::size_t start = dir.size() - 27;
  // Never begin inside a multi-byte character.
  while (start < dir.size() && (static_cast<unsigned char>(dir[start]) & 0xC0) == 0x80) ++start;
  return "..." + std::string(dir.substr(start));
}

// Measured in terminal columns, since each block character takes several bytes.
int logoWidth() {
  int widest = 0;
  for (const char* row : kBanner) widest = std::max(widest, term::StringWidth(row));
  return widest;
}

std::string renderHeader(int width, const std::string& version, const std::string& provider,
                         const std::string& model, const std::string& cwd,
                         const i18n::Translator& tr) {
  (void)tr;
  // A width that is not positive is treated as 80 columns.
  if (width <= 0) width = 80;
  const std::string info = term::Style().Bold().Render("Quarn (" + version + ")") + "\n" +
                           provider + " | " + model + "\n" + cwd + "\n" +
                           "Code with a steady hand.";
  const term::Style box = term::Style().BorderStyle(term::RoundedBorder()).BorderForeground(86);
  const std::string boxed = box.Render(info);
  // The 4 covers the banner's right margin of 2 and leaves 2 columns spare.
  if (width < logoWidth() + term::Width(boxed) + 4) {
    // Too narrow for the banner: the box alone, as wide as the terminal, its lines wrapped.
    return box.Width(std::max(1, width - 2)).Render(info);
  }
  // The banner beside the box, as tall as the box and centred on it.
  const int box_rows = term::Height(boxed);
  const int banner_rows = static_cast<int>(std::size(kBanner));
  // Four lines of text and the border make 6 rows; with 5 banner rows, above is (6 - 5) / 2 = 0,
  // so the spare row falls below the banner.
  const int above = std::max(0, (box_rows - banner_rows) / 2);
  std::string art;
  for (int r = 0; r < box_rows; ++r) {
    if (r > 0) art += '\n';
    const int row = r - above;
    if (row >= 0 && row < banner_rows) art += kBanner[row];
  }
  const std::string banner = term::Style().Foreground(86).MarginRight(2).Render(art);
  return term::JoinHorizontal(term::Pos::kTop, {banner, boxed});
}

// Returns -1 while no input has been counted, which callers must tell apart from a true 0. With
// 3000 of 12000 input tokens read from the cache it gives 25; the cap holds it at 100.
double App::cacheHitPercent() const {
  if (totalInputTokens_ <= 0) return -1;
  return std::min(100.0, static_cast<double>(totalCacheRead_) / totalInputTokens_ * 100);
}

// The plain counts appear only while there is no percentage. Once any input is counted, even no
// hits at all show as "Cache: 0%".
std::string App::formatCachePercent() const {
  if (const double pct = cacheHitPercent(); pct >= 0) return Sprintf("Cache: %.0f%%", pct);
  if (totalCacheRead_ > 0) return Sprintf("CacheRead: %d", totalCacheRead_);
  if (totalCacheWrite_ > 0) return Sprintf("CacheWrite: %d", totalCacheWrite_);
  return "";
}

std::string App::expertFooter() const {
  if (!runtime_) return "";
  const auto [binding, mailbox] = runtime_->ExpertState();
  if (!binding) return "";
  const std::string id = renderutil::Sanitize(binding->ID);
  if (!binding->Team) return "Expert:" + id;
  const auto members = static_cast<int64_t>(binding->MemberDefs.size());
  int64_t active = 0;
  for (const auto& [agent_id, a] : agentActivities_) {
    // Only activities with a MemberID are counted, so other agents do not raise the number of
    // active members.
    if (!a.MemberID.empty() && a.State == "running") ++active;
  }
  if (active > 0) return Sprintf("Team:%s %d/%d active", id, active, members);
  return Sprintf("Team:%s %d members", id, members);
}

std::string App::renderApprovalFooterAlert() const {
  const std::string alert = text("footer.approval_alert");
  // Blanks of the same width at every other spinner frame: the alert blinks.
  if (spinnerIndex_ % 2 == 1) {
    return std::string(static_cast<std::size_t>(term::StringWidth(alert)), ' ');
  }
  return styles().warning.Render(alert);
}

// Builds two lines: mode, model and directory above, the hint with the right-hand segments below.
// Both left parts are cut to the same width L.
std::string App::renderBuiltinFooter() const {
  const int W = width_;
  const Styles& st = styles();
  std::vector<std::string> right;
  if (!opts_.sandboxInfo.empty()) right.push_back(opts_.sandboxInfo);
  if (contextUsage_ && contextUsage_->ContextWindow > 0) {
    if (contextUsage_->Percent) {
      const double pct = *contextUsage_->Percent;
      std::string seg = Sprintf("%.1f%%/%s", pct, formatTokens(contextUsage_->ContextWindow));
      // The limits are exclusive: exactly 90 still gets the milder style and exactly 70 none.
      if (pct > 90)
        seg = st.error.Render(seg);
      else if (pct > 70)
        seg = st.user.Render(seg);
      right.push_back(seg);
    } else {
      right.push_back("?/" + formatTokens(contextUsage_->ContextWindow));
    }
  }
  if (std::string cache = formatCachePercent(); !cache.empty()) {
    right.push_back(cacheHitPercent() >= 50 ? st.dim.Render(cache) : cache);
  }
  if (!esmFooter_.empty()) right.push_back(esmFooter_);
  if (std::string expert = expertFooter(); !expert.empty()) right.push_back(std::move(expert));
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
  // A waiting approval hides the spinner and the idle hints, because it needs an answer first.
  if (waitingForApproval_) {
    hint = " " + renderApprovalFooterAlert();
  } else if (isThinking_) {
    hint = std::string(" ") + kSpinnerFrames[spinnerIndex_ % kSpinnerFrameCount] + " " +
           formatDuration(timer_.Elapsed()) + " · " + text("agent.cancel_hint");
  } else {
    if (lastDuration_.count() > 0) {
      hint = " " + textf("footer.last_duration", formatDuration(lastDuration_));
    }
    hint += " | " + text(toolModalOpen_ ? "footer.tool_modal_hints" : "footer.main_hints");
  }
  int rw = term::StringWidth(R);
  // L is the room left of R, less 2 columns of gap: with W 80 and R 30 wide, L is 48.
  int L = W - rw - 2;
  if (L < 10) {
    if (W > 0) {
      // R gives way so that the left part keeps at least 10 columns. With W 30 and R 25 wide, L
      // would be 3; R is cut to 18 and L becomes 10.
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
    // Pads the hint to L plus at least 2 blanks, so R ends near the right edge. With L 48, a hint
    // of 20 gets 28 blanks; one of 48 gets 2 and fills all 80 columns.
    hint +=
        std::string(static_cast<std::size_t>(std::max(2, L - term::StringWidth(hint))), ' ') + R;
  }
  return st.footerBlock.Width(W > 0 ? W : 0).Render(info + "\n" + hint);
}

// Uses the same spinnerIndex_ and timer as the footer, so both show the same frame and time.
std::string App::renderLoadingIndicator() const {
  if (!isThinking_) return "";
  return styles().warning.Render(kSpinnerFrames[spinnerIndex_ % kSpinnerFrameCount]) + " " +
         text("agent.thinking_status") + " " +
         styles().dim.Render("(" + formatDuration(timer_.Elapsed()) + " · " +
                             text("agent.cancel_hint") + ")");
}

}  // namespace quarn::tui::app
