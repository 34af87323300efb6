// Service hosts the OpenAI-compatible adapter treats specially. They match the base URLs of
// the built-in catalogue.
#pragma once

#include <string_view>

namespace quarn::provider::openai {

/// Used when a provider has no base URL.
inline constexpr std::string_view kOpenAIDefaultBaseURL = "https://api.openai.com/v1";
/// Hosts that accept the image "detail" key.
inline constexpr std::string_view kOpenAIAPIHost = "api.openai.com";
inline constexpr std::string_view kXAIAPIHost = "api.x.ai";
/// The korbe platform's model-serving hosts, whose image cap is 5.
inline constexpr std::string_view kKorbeAIHost = "api.korbe.invalid";
inline constexpr std::string_view kDrovelAPIHost = "api.drovel.invalid";
/// Part of every host of the Xiaomi MiMo service.
inline constexpr std::string_view kXiaomiMiMoHostFragment = "xiaomimimo";
/// Moonshot's Kimi service.
inline constexpr std::string_view kKimiDomain = "kimi.com";

}  // namespace quarn::provider::openai
