// The steps that every durable run creation shares (the first run of an intent and later
// attempts alike): the defaults of the run and its start event, and the writes after the run
// row inside the creation transaction. Internal to the run stores.
#pragma once

#include <memory>
#include <string_view>

#include "internal/db/database.hpp"
#include "internal/session/conversation_turns.hpp"
#include "internal/session/lease/leases.hpp"
#include "internal/session/run.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::session::detail {

/// Attempt at least 1; error info and progress "{}" unless valid JSON; usage and context
/// usage "{}" when empty and refused when not valid JSON; UpdatedAt = StartedAt when unset
/// (StartedAt itself is the caller's).
[[nodiscard]] Status applyRunDefaults(SessionRun& run);

/// Fills an event from its run: id (GenerateID), session, run, status, source, model, mode
/// and the run's start time where the event leaves them empty. Data stays as given.
void applyStartEventDefaults(SessionRunEvent& event, const SessionRun& run);

/// The turn must belong to the run's session and name no other run; empty run and intent
/// ids take the run's. Error: "conversation turn identity does not match run".
[[nodiscard]] Status applyTurnDefaults(ConversationTurn& turn, const SessionRun& run,
                                       std::string_view intent_id);

}  // namespace quarn::session::detail
