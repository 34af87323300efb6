// The status line: a user command that draws the footer. The UI describes its state as one
// JSON object on the command's stdin; the command's stdout replaces the built-in footer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/settings.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::tui::statusline {

/// Each stream of the command is kept to this many bytes.
inline constexpr std::size_t kOutputLimit = 0x10000;

struct ModelInfo {
  std::string ID;
  std::string DisplayName;
};
struct Workspace {
  std::string CurrentDir;
  std::string ProjectDir;
};
struct OutputStyle {
  std::string Name;
};
struct Effort {
  std::string Level;
};
struct CostInfo {
  double TotalCostUSD = 0;
  std::int64_t TotalDurationMs = 0;
  std::int64_t TotalAPIDurationMs = 0;
  std::int64_t TotalLinesAdded = 0;
  std::int64_t TotalLinesRemoved = 0;
};
struct CurrentUsage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CacheCreationInputTokens = 0;
  std::int64_t CacheReadInputTokens = 0;
};
struct ContextWindow {
  std::int64_t ContextWindowSize = 0;
  std::int64_t TotalInputTokens = 0;
  std::int64_t TotalOutputTokens = 0;
  std::optional<CurrentUsage> Current;
  std::optional<double> UsedPercentage;
  std::optional<double> RemainingPercentage;
};

/// What the command reads on stdin. Empty texts, zero numbers and absent objects are left
/// out; a present object is written even when all its members are empty.
struct Payload {
  std::string HookEventName = "Status";
  std::string SessionID;
  std::string Cwd{};
  std::optional<ModelInfo> Model{};
  std::optional<struct Workspace> Workspace{};
  std::string Version{};
  std::optional<struct OutputStyle> OutputStyle{};
  std::optional<struct Effort> Effort{};
  std::optional<CostInfo> Cost{};
  std::optional<struct ContextWindow> ContextWindow{};
};

/// On, of type "command" (any case, blanks around) and with a non-blank command.
bool Enabled(const config::StatusLineSettings& block);
/// SHA-256 over the width, the command and the payload, as 64 lower-case hex digits.
std::string Hash(std::string_view payload, int width, std::string_view command);
/// Compact JSON with the keys in their fixed order.
Result<std::string> MarshalPayload(const Payload& payload);
/// The time limit of one run: 800 ms unless set above 0.
std::chrono::milliseconds Timeout(const config::StatusLineSettings& block);
/// The periodic refresh, at most 60 s; zero means event-driven.
std::chrono::seconds RefreshInterval(const config::StatusLineSettings& block);

struct RunResult {
  std::string output;        // trailing CR and LF removed
  std::string errText;       // stderr, trimmed
  std::optional<Error> err;  // non-zero exit, start failure or time-out
};

/// Runs the command through the settings' shell (the defaults' when `settings` is null) with
/// `payload` on stdin and CCSTATUSLINE_WIDTH set. The context's end or the time-out kills
/// the command's whole process group.
RunResult Run(const Context& ctx, const config::Settings* settings, std::string_view payload,
              int width, const config::StatusLineSettings& block);

}  // namespace quarn::tui::statusline
