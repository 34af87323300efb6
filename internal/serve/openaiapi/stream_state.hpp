// The server's state for relaying what other processes and runs do: per session the cursor of
// records already relayed, and the sub-agents of runs the server does not execute.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/serve/openaiapi/session_stream.hpp"
#include "internal/serve/openaiapi/transcript.hpp"

namespace quarn::agent {
struct Event;
}

namespace quarn::serve::openaiapi {

/// The most sub-agents kept per session (finished ones are dropped first) and the most entries
/// kept per sub-agent transcript (oldest first): a long-running server stays bounded.
inline constexpr size_t kExternalSubAgentsPerSession = 256;
inline constexpr size_t kExternalSubAgentTranscriptEntries = 2000;

struct externalSubAgentHistory {
  mutable std::shared_mutex mu;
  std::map<std::string, SessionSubAgentInfo> agents;                 // mu
  std::map<std::string, std::vector<SessionMessageEntry>> messages;  // mu
  std::map<std::string, uint64_t> order;  // mu: agent id -> arrival number, for eviction
  uint64_t next = 0;                      // mu
};

struct serverStreamState {
  std::mutex externalSyncMu;  // one relay at a time for the whole server
  std::map<std::string, sessionStreamCursor> externalCursors;  // externalSyncMu

  std::mutex externalSubAgentMu;  // guards the map only
  std::map<std::string, std::shared_ptr<externalSubAgentHistory>> externalSubAgents;
};

class Server;

/// The relay state of `srv`'s broker, made on first use and kept while that broker lives.
serverStreamState& streamStateFor(Server& srv);

/// Relays a sub-agent event of a run this server does not execute.
void PublishExternalSubAgentEvent(Server& srv, const std::string& session_id,
                                  const agent::Event& ev);
/// The relayed sub-agents of the session and one's transcript (found false when unknown).
std::vector<SessionSubAgentInfo> externalSubAgents(Server& srv, const std::string& session_id);
std::pair<std::vector<SessionMessageEntry>, bool> externalSubAgentTranscript(
    Server& srv, const std::string& session_id, const std::string& agent_id);
/// Forgets the relayed sub-agents and the relay cursor of a deleted session.
void forgetExternalSubAgents(Server& srv, const std::string& session_id);

/// The status entry of a sub-agent's transcript: id "<agent>:status:<status>:<error>".
SessionMessageEntry externalSubAgentStatusEntry(const std::string& agent_id,
                                                const std::string& status,
                                                const std::string& error_text);
/// The transcript with its last assistant entry set to `final_text`, and the part of the final
/// text that readers have not seen yet (empty when the streamed text already holds it).
std::pair<std::vector<SessionMessageEntry>, std::string> reconcileExternalAssistantResult(
    std::vector<SessionMessageEntry> transcript, const std::string& agent_id,
    const std::string& final_text);

}  // namespace quarn::serve::openaiapi
