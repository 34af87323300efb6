// Image policies: the limits an image must meet before it goes to a model, chosen by the
// preparation mode and by the model family of the session's provider and model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::imageproc {

/// Preparation modes. Any other text counts as "auto".
inline constexpr std::string_view kModeRaw = "raw";
inline constexpr std::string_view kModeAuto = "auto";
inline constexpr std::string_view kModeFast = "fast";
inline constexpr std::string_view kModeDetail = "detail";

/// A rectangle in source pixels, from (X, Y) to (X + Width, Y + Height), end exclusive.
struct Crop {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  friend bool operator==(const Crop&, const Crop&) = default;
};

/// The limits of one preparation. A limit of 0 or less means none.
struct Policy {
  /// The mode the limits were taken from.
  std::string Mode{};
  /// Largest accepted input in bytes.
  int64_t MaxFileBytes = 0;
  /// Largest accepted width × height of the input.
  int64_t MaxPixels = 0;
  /// Longest side of what is sent; 0 or less: no scaling.
  int64_t MaxLongEdge = 0;
  /// Byte budget of what is sent.
  int64_t MaxOutputBytes = 0;
  /// Cut out before scaling.
  std::optional<imageproc::Crop> Crop{};
  friend bool operator==(const Policy&, const Policy&) = default;
};

/// What is known about the session's provider and model; any field may be empty.
struct Hint {
  std::string ProviderID{};
  std::string ProviderName{};
  std::string Vendor{};
  /// The provider's API kind ("anthropic-messages", "openai-responses", ...).
  std::string API{};
  std::string BaseURL{};
  std::string ModelID{};
  friend bool operator==(const Hint&, const Hint&) = default;
};

/// `mode` trimmed and lower-cased when it is "raw", "fast" or "detail"; "auto" otherwise.
std::string NormalizeMode(std::string_view mode);

/// The limits of `mode` (matched exactly; anything else is "auto") adjusted for the model
/// family of `hint` and for Groq. Pure; never fails.
Policy PolicyForHint(std::string_view mode, const Hint& hint);

/// One of the 17 family keys ("anthropic", "openai", "gemini", ..., "generic") for `hint`,
/// judged by the model id first and by the provider otherwise. Pure; never fails.
std::string InferFamily(const Hint& hint);

/// The mode's limits with every positive limit of `policy` laid over them; an empty mode
/// counts as "auto". The crop is copied.
Policy NormalizePolicy(const Policy& policy);

}  // namespace quarn::imageproc
