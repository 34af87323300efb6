// Provider creation: a provider id and a model id from the settings become a ready adapter
// (chat completions or Responses, Messages, Gemini or Vertex) with its vendor defaults, key,
// retry settings and headers, and the model to use with it. Also qualified model names, the
// display order of provider ids and the conversion of configured models.
//
// Nothing here keeps state: every function may run on any thread, as long as the settings
// it reads are not changed meanwhile.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/util/error.hpp"

namespace quarn::provider::factory {

/// A created provider and the model selected for it. The model is a private copy: the
/// caller may change it freely.
struct Created {
  std::shared_ptr<provider::Provider> provider{};
  Model model{};
};

/// CreateWithOptions without a default cache-control switch and with strictModel false.
Result<Created> Create(const config::Settings& settings, std::string_view provider_id,
                       std::string_view model_id);

/// Builds the provider `provider_id` (empty: the settings' default provider, and then an
/// empty model id becomes the default model) and selects `model_id` (empty: its first model).
/// An unlisted model id yields a preset-based model unless `strictModel`. A Messages provider
/// without a cache-control setting of its own takes `defaultCacheControl` when given.
/// Errors: "unknown provider: %s (add it to settings.json providers section)", "unsupported
/// API type: %s (use ...)", "invalid Responses API configuration: %w", "model %q is not
/// available for provider %s", "no models available for provider %s", or a wire adapter's
/// constructor error (a refused proxy). On an error nothing is returned and nothing global
/// changes.
Result<Created> CreateWithOptions(const config::Settings& settings, std::string_view provider_id,
                                  std::string_view model_id,
                                  std::optional<bool> defaultCacheControl, bool strictModel);

/// The configured models of a provider (no adapter defaults, no discovery); empty without
/// settings, for a blank id and for an unknown id.
std::vector<ModelPtr> ResolvedModels(const config::Settings* settings,
                                     std::string_view provider_id);

/// The display priority of a provider id (lower first), by keywords of the lower-cased id.
int ProviderSortPriority(std::string_view provider_id);
/// Sorts in place: ascending priority, then byte order; stable.
void SortProviderIDs(std::vector<std::string>& provider_ids);

struct QualifiedModel {
  std::string provider{};
  std::string model{};
  friend bool operator==(const QualifiedModel&, const QualifiedModel&) = default;
};

/// "provider/model", cut at the first "/", both halves trimmed and non-empty. Errors:
/// "requested model is empty", "requested model %q must use provider/model format".
Result<QualifiedModel> ParseQualifiedModel(std::string_view text);

/// The provider's own record (read-only) of `requested`, a bare model id or one qualified
/// with this provider (its id or its Name, any case). Errors: "provider is required", "model
/// is required", "model %q belongs to provider %q, current provider is %q", "model %q is not
/// available for provider %q", or ParseQualifiedModel's.
Result<ModelPtr> ResolveModel(const provider::Provider* provider, std::string_view provider_id,
                              std::string_view requested);

/// The environment variable a user sets for the key of `provider_id`: the variable of a
/// "${NAME}" key reference in `config` (the effective entry, may be null), else the id upper
/// case with every other character an "_", outer "_" trimmed, and "_API_KEY" appended
/// ("my-provider" gives "MY_PROVIDER_API_KEY").
std::string APIKeyVariable(std::string_view provider_id, const config::ProviderConfig* config);

/// Gives a provider that takes retry settings a new record from the settings' `retry`.
void ConfigureRetry(provider::Provider& provider, const config::Settings& settings);
/// Gives a provider that takes headers the resolved headers of `provider_id` (also none).
void ConfigureHeaders(provider::Provider& provider, const config::Settings& settings,
                      std::string_view provider_id);

/// The configured models as provider models of `provider_id`, in the same order: input
/// "text" when none is given; temperature and top-p as configured, an explicit 0 included.
std::vector<ModelPtr> ConvertModelConfigs(std::string_view provider_id,
                                          const std::vector<config::ModelConfig>& models);

}  // namespace quarn::provider::factory
