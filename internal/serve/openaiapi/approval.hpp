// The records of tool approvals and agent questions as web clients see and answer them, and
// the pure rules that build them. The server operations that register, resolve, clear and
// record them are members of Server (approval.cpp, question.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/json.hpp"

namespace quarn::serve::openaiapi {

struct SessionApprovalRequest {
  std::string ApprovalID, ToolCallID, SessionID, RunID, Timestamp, AgentID, Mode, Risk, Summary,
      Reason;
  ordered_json Tool;     // {"name", "label", "args", "details"}; null when empty
  ordered_json Context;  // {"workDir"}; null when empty
  std::vector<std::string> Actions;
};
void to_json(ordered_json& j, const SessionApprovalRequest& r);
/// Reads the request over `out`; false when the value is not an object.
bool readApprovalRequest(const ordered_json& j, SessionApprovalRequest& out);

struct SessionApprovalResponse {
  std::string Action;
};

struct SessionApprovalResolution {
  std::string ApprovalID, SessionID, Action, Status, Message;
};
void to_json(ordered_json& j, const SessionApprovalResolution& r);
bool readApprovalResolution(const ordered_json& j, SessionApprovalResolution& out);

struct SessionQuestionRequest {
  std::string QuestionID, SessionID, RunID, Question;
  std::vector<std::string> Options;
  std::string Context, Timestamp;
};
void to_json(ordered_json& j, const SessionQuestionRequest& r);
bool readQuestionRequest(const ordered_json& j, SessionQuestionRequest& out);

struct SessionQuestionResponse {
  std::string Answer;
};

struct SessionQuestionResolution {
  std::string QuestionID, SessionID, RunID, Answer, Status, Message;
};
void to_json(ordered_json& j, const SessionQuestionResolution& r);

inline constexpr std::string_view kApprovalReason = "requires confirmation in agent mode";

/// The trimmed "command" or "cmd" argument; empty when neither is a non-blank string.
std::string approvalCommand(const ordered_json& args);
/// The command's first word, or first two words, with a trailing space when one follows.
std::string suggestedApprovalCommandPrefix(std::string_view command);
/// Whether a prefix rule may be offered for the command: not for shells, interpreters and
/// always-high programs, whose prefix would approve any script.
bool approvalPrefixAllowed(std::string_view command);
/// "git_access" -> "Git Access".
std::string approvalToolLabel(std::string_view tool_name);
/// The actions that answer the agent "approved".
bool isAcceptingApprovalAction(std::string_view action);
bool isKnownApprovalAction(std::string_view action);

}  // namespace quarn::serve::openaiapi
