// The expert surface of the API server: the experts available for a session's work directory,
// one expert described, the session's bound expert, binding it, forking a session into another
// expert, and telling busy refusals apart.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/expert/bundle.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::openaiapi {

/// The session is running a request or another process holds it.
inline const ErrorKind ErrSessionExpertIdentity{
    "session expert identity cannot change while a run is active"};

struct ExpertSummary {
  std::string ID, ExpertType;
  expert::LocalizedText DisplayName;
  std::string Source;
  bool Invalid = false;
  std::string Reason;
};
struct ExpertMember {
  std::string ID;
  expert::LocalizedText Name, Profession;
  std::string Avatar, Role;
};
struct ExpertDetail {
  std::string ID, ExpertType;
  expert::LocalizedText DisplayName;
  std::string CategoryID;
  std::vector<expert::LocalizedText> QuickPrompts;
  expert::LocalizedText DefaultInitPrompt;
  std::vector<ExpertMember> Members;
  bool Invalid = false;
  std::string Reason;
};
struct SessionExpertState {
  std::string SessionID;
  std::optional<ExpertDetail> Expert;
};
void to_json(ordered_json& j, const ExpertSummary& s);
void to_json(ordered_json& j, const ExpertMember& m);
void to_json(ordered_json& j, const ExpertDetail& d);
void to_json(ordered_json& j, const SessionExpertState& s);

ExpertDetail expertDetailOf(const expert::Bundle& bundle);
/// The expert-identity error or one of the execution layer's busy errors, wrapped or not.
bool IsSessionExpertMutationBusy(const Error& err);

}  // namespace quarn::serve::openaiapi
