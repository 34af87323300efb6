// The interactive terminal UI: one model driven by the terminal program. Finished transcript
// lines go above the live area through the print loop; the live area shows only what still
// changes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/agent/agent.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/session/input_resources.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/config/allow.hpp"
#include "internal/config/settings.hpp"
#include "internal/context/context.hpp"
#include "internal/esm/guidance.hpp"
#include "internal/esm/objective.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/serve/channels/background.hpp"
#include "internal/session/manager.hpp"
#include "internal/tui/app/activity.hpp"
#include "internal/tui/app/background_runs.hpp"
#include "internal/tui/app/clipboard.hpp"
#include "internal/tui/app/input_queue.hpp"
#include "internal/tui/app/render_tools.hpp"
#include "internal/tui/app/run_bridge.hpp"
#include "internal/tui/app/side_views.hpp"
#include "internal/tui/app/stats.hpp"
#include "internal/tui/app/statusline.hpp"
#include "internal/tui/app/throttle.hpp"
#include "internal/tui/app/transcript_lines.hpp"
#include "internal/tui/commands/dispatch.hpp"
#include "internal/tui/commands/host.hpp"
#include "internal/tui/commands/skillmgr.hpp"
#include "internal/tui/components/editor/editor.hpp"
#include "internal/tui/components/stopwatch/stopwatch.hpp"
#include "internal/tui/components/suggest/suggest.hpp"
#include "internal/tui/config/dialog.hpp"
#include "internal/tui/config/pickers.hpp"
#include "internal/tui/i18n/i18n.hpp"
#include "internal/tui/skillhub/browser.hpp"
#include "internal/tui/statusline/statusline.hpp"
#include "internal/tui/term/program.hpp"
#include "pkg/mdstream/tvk/stream.hpp"

namespace quarn::tui::app {

/// Keys that reach a dialog this soon after it shows were typed for something else.
inline constexpr std::chrono::milliseconds kBlindKeyGuard{300};

struct agentStreamStartMsg {
  std::string input;
  agentruntime::session::InputSubmission submission;
  agent::EventChannel eventCh;
  std::optional<Error> err;
  std::shared_ptr<tuiRun> run;
  bool compacting = false;
};
struct agentEventMsg {
  agent::Event event;
  agent::EventChannel eventCh;
};
struct agentDoneMsg {
  agent::EventChannel eventCh;
};
struct queuedPromptStartMsg {};
/// The wait after a rejected supervisor pass is over; stale when another wait, a run or a
/// change of the objective came since, or the session changed.
struct esmNextPassMsg {
  int64_t generation = 0;
  std::string sessionID;
};
struct spinnerTickMsg {};
struct renderRequestMsg {};
struct noticeMsg {
  std::string text;
};
struct updateNoticeMsg {
  std::string text;
};
struct inputQueueTickMsg {
  std::chrono::steady_clock::time_point at;
};

/// What the command line hands to the terminal UI.
struct AppOptions {
  std::shared_ptr<provider::Provider> provider;
  provider::ModelPtr model;
  std::shared_ptr<const config::Settings> settings;
  std::shared_ptr<session::Manager> session;
  std::shared_ptr<tools::Registry> registry;
  std::string sandboxInfo;
  std::string extraContext;
  std::string ruleContent;
  std::string mode;
  bool multiAgent = false;
  bool delegateMode = false;
  bool workflows = false;
  std::shared_ptr<agent::AgentManager> agentMgr;
  std::string providerName;
  std::shared_ptr<config::AllowConfig> allow;
  std::string version;
  /// The zone the "auto" interface language is resolved in; the local one when unset.
  std::optional<i18n::Zone> zone;
  /// Where `/stats server` listens; empty: 127.0.0.1:7878.
  std::string statsAddr;
  /// With cron enabled: the session's view of the jobs and the running scheduler.
  std::shared_ptr<cron::CronStore> cronStore;
  std::shared_ptr<cron::Scheduler> scheduler;
};

/// A queued approval request.
struct pendingApproval {
  std::string agentID;
  std::string approvalID;
  std::string toolName;
  std::optional<tools::ToolArgs> args;
};

/// The rows of the approval dialog, in the order offered.
enum class approvalAction { approveOnce = 0, deny = 1, rememberExact = 2, rememberPrefix = 3 };

struct approvalOption {
  approvalAction Action = approvalAction::approveOnce;
  std::string Title;
  std::string Description;
};

/// A queued question of the agent.
struct pendingQuestion {
  std::string questionID;
  std::string question;
  std::vector<std::string> options;
  std::string context;
};

struct queuedPrompt {
  std::string text;
  std::vector<agentruntime::session::PreparedInput> resources;  // pasted before it was queued
};

struct esmRuntimeAdapter;

class App : public term::Model, private skillhub::Host {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit App(AppOptions options);
  ~App() override;

  void SetInitialMessage(std::string text) { initialMessage_ = std::move(text); }
  /// Opens the provider dialog at the start (a default settings file was just created).
  void SetAutoOpenAuthDialog(bool on) { autoOpenAuthDialog_ = on; }
  void SetRuntime(std::shared_ptr<agentruntime::session::SessionRuntime> runtime);
  /// Attaches the program and starts the print loop once.
  void SetProgram(term::Program* program);
  void stopPrintLoop() override;
  /// Stops the print loop, waits for it and forgets the program (before it is destroyed).
  void DetachProgram();
  bool ReloadRequested() const { return reloadRequested_; }
  /// Safe from any thread; dropped when empty or before a program is attached.
  void ShowNotice(const std::string& text);
  void ShowUpdateNotice(const std::string& text);
  /// Replaces the clock the input and render timing read (tests).
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  /// Prompts go to `submitter` when the provider runs Responses in background mode; none by
  /// default. Installing one picks up the session's unfinished runs.
  void SetBackgroundSubmitter(serve::channels::BackgroundSubmitter submitter);
  void SetClipboardImageSource(std::shared_ptr<ClipboardImageSource> source) {
    clipboardImageSource_ = std::move(source);
  }
  void SetFileOpener(std::shared_ptr<FileOpener> opener) { fileOpener_ = std::move(opener); }

  term::Cmd Init() override;
  term::Cmd Update(const term::Msg& msg) override;
  std::string View() override;
  bool FullScreen() const override { return fullScreen_; }

  // Read by tests.
  const TranscriptLines& messages() const { return messages_; }
  const std::string& mode() const override { return mode_; }
  bool isThinking() const override { return isThinking_; }
  const std::vector<queuedPrompt>& queuedPrompts() const { return queuedPrompts_; }
  std::string inputValue() const { return input_.Value(); }
  bool waitingForQuestion() const { return waitingForQuestion_; }
  const std::map<std::string, agentActivity>& agentActivities() const { return agentActivities_; }
  std::string renderBuiltinFooter() const;

 private:
  friend class AppTestPeer;
  friend class ToolFormsTestPeer;
  friend struct esmRuntimeAdapter;
  friend class SideViewsTestPeer;
  friend class StatusLineTestPeer;
  friend class StatsTestPeer;
  friend class PastedInputTestPeer;
  friend class PromptQueueTestPeer;

  // start-up and history
  void LoadHistoryMessages();
  /// The header, the start-up message and the history, printed in that order.
  void printStartupTranscript();
  /// Calls `fn` with each line of the printed history, read back from the session.
  void forEachHistoryLine(const std::function<void(std::string_view)>& fn);
  // The styled speaker prefixes of history lines, styled once rather than per line: a long
  // session has thousands.
  struct historyPrefixes {
    std::string you, assistant;
  };
  historyPrefixes historyLinePrefixes() const;
  static bool historyLine(std::string& line, const provider::Message& m,
                          const historyPrefixes& prefixes);
  std::string currentCwd() const override;
  std::string text(std::string_view id) const;
  template <class... Args>
  std::string textf(std::string_view id, const Args&... args) const {
    return translator_.Text(id, args...);
  }

  // keys and loop
  term::Cmd handleKey(const term::Key& key);
  term::Cmd handleWindowSize(int width, int height);
  /// `text` as exactly `height_` lines: cut at its top or padded below.
  std::string renderFixedHeight(std::string_view text) const;
  /// The open full-screen view with the footer below it, fitted to the terminal; "" when
  /// none is open or an approval waits.
  std::string renderOverlay(const std::string& footer);
  term::Cmd handleStreamStart(const agentStreamStartMsg& msg);
  term::Cmd handleAgentDone(const agentDoneMsg& msg);
  term::Cmd tickSpinner() const;
  void scheduleRender();
  void retireEventStream();
  void drainStream(agent::EventChannel ch);
  void finalizeForQuit() override;
  term::Cmd abortPendingRequest(const std::string& reason);
  bool isAgentActive() const { return isThinking_ || waitingForApproval_; }
  std::string activeProviderName() const;
  term::Cmd stopwatchCmd(term::Cmd cmd) const { return cmd; }

  // submission
  term::Cmd handleInputSubmit();
  term::Cmd processInput(const std::string& text);
  /// Starts `prompt` as a durable run of the current session under its admission lease: the
  /// one road of typed prompts, generated prompts (/systeminit) and the supervisor's
  /// continuation of the main agent. Only a typed prompt takes the prepared files and shows
  /// its "You:" line; a system-injected one is stored by the agent, marked as such.
  enum class sessionRunInput { kTyped, kGenerated, kSystemInjected };
  term::Cmd startSessionRun(const std::string& prompt, sessionRunInput input);
  term::Cmd startNextQueuedPrompt();
  term::Cmd scheduleNextQueuedPrompt() const;
  Status ensureSession() override;
  Status activateSession(std::shared_ptr<session::Manager> manager);
  // where the sessions are
  std::string getSessionDir() const;
  std::string getCurrentSessionID() const;
  std::string sessionsCwd() const;
  /// One status line when the session just made current is executed elsewhere, interrupted,
  /// reserved, remote or failed recovery.
  void notifySessionExecutionState(const std::string& id);
  void ensureAgent();
  /// Loads the current session's conversation, read again from the log, into `agent`; with
  /// sessionMu_ held and a session current.
  Status loadAgentHistoryLocked(agent::Agent& agent);
  Result<std::shared_ptr<agent::Agent>> buildRuntimeAgent();
  Status ensureRuntime() override;
  void resetAgent(const std::string& reason) override;
  void discardAgent();
  void finalizeAbortedRun();
  void finishRequestTimer() override;
  void cycleMode();
  void recordInputHistory(const std::string& text);
  bool navigateInputHistory(int direction);
  void resetInputHistoryNavigation();
  std::string renderQueuedPrompts(int width) const;
  term::Cmd handleCommand(const std::string& line);
  term::Cmd submitAgentPrompt(const std::string& prompt) override;
  void clearConversation() override;
  /// Saves and applies the interface language (the settings dialog's save too).
  Status saveTUILangForScope(const std::string& value, const std::string& scope);

  // the slash commands' host
  const i18n::Translator& translator() const override { return translator_; }
  bool manualCompactionActive() const override { return manualCompactionActive_; }
  bool hasAgent() const override { return agent_ != nullptr; }
  void setMode(const std::string& mode) override { mode_ = mode; }
  void abortAndResetAgent(const std::string& reason) override;
  void setPendingAbortReason(const std::string& reason) override { pendingAbortReason_ = reason; }
  void clearThinking() override { isThinking_ = false; }
  bool switchModel(const std::string& id) override;
  std::string modelName() const override { return opts_.model ? opts_.model->Name : ""; }
  std::string modelID() const override { return opts_.model ? opts_.model->ID : ""; }
  std::vector<std::string> modelIDs() const override;
  void openModelDialog() override;
  void openDefaultModelDialog(const std::string& scope) override;
  void openSkillMgr() override;
  void openAuthDialog() override;
  term::Cmd startManualCompaction() override;
  void requestReload() override { reloadRequested_ = true; }
  void setRuleContent(const std::string& content) override;
  commands::activeSkillState& skills() override { return skills_; }
  std::string settingsTUILang() const override;
  std::string tuiLangOffset() const override { return tuiLangOffset_; }
  std::string tuiLangScope() const override { return tuiLangScope_; }
  i18n::Zone zone() const override { return opts_.zone ? *opts_.zone : i18n::Zone::Local(); }
  std::string processCwd() const override;
  void applyTUILanguage(const std::string& scope, const std::string& settings_value,
                        const std::string& configured, const std::string& language,
                        const std::string& offset) override;
  std::shared_ptr<agentruntime::session::SessionRuntime> sessionRuntime() const override {
    return runtime_;
  }
  void setRuntime(std::shared_ptr<agentruntime::session::SessionRuntime> runtime) override {
    SetRuntime(std::move(runtime));
  }
  std::shared_ptr<session::Manager> sessionManager() const override { return session_; }
  std::string sessionDir() const override { return getSessionDir(); }
  std::string mainAgentID() const override { return agent_ ? agent_->ID() : std::string(); }
  std::shared_ptr<agent::AgentManager> agentManager() const override { return opts_.agentMgr; }
  void setAgentManager(std::shared_ptr<agent::AgentManager> manager) override {
    opts_.agentMgr = std::move(manager);
  }
  std::string activeAgent() const override { return activeAgent_; }
  void setActiveAgent(const std::string& id) override { activeAgent_ = id; }
  bool multiAgent() const override { return opts_.multiAgent; }
  bool delegateMode() const override { return opts_.delegateMode; }
  void setDelegateMode(bool on) override { opts_.delegateMode = on; }
  bool workflows() const override { return opts_.workflows; }
  std::shared_ptr<provider::Provider> activeProvider() const override { return opts_.provider; }
  provider::ModelPtr activeModel() const override { return opts_.model; }
  std::string providerName() const override { return providerName_; }
  std::shared_ptr<const config::Settings> runningSettings() const override { return settings_; }
  std::shared_ptr<config::AllowConfig> allowConfig() const override { return allow_; }
  void setAllowConfig(std::shared_ptr<config::AllowConfig> allow) override {
    allow_ = std::move(allow);
  }
  std::shared_ptr<cron::CronStore> cronStore() const override { return opts_.cronStore; }
  browserToolFactory browserTools() const override {
    return runtime_ ? runtime_->Services().CoreTools.NewBrowserTool : browserToolFactory();
  }
  std::shared_ptr<cron::Scheduler> cronScheduler() const override { return opts_.scheduler; }

  // the skill hub browser's host (skillhub_host.cpp)
  std::shared_ptr<const config::Settings> skillHubSettings() const override { return settings_; }
  std::shared_ptr<tools::Registry> toolRegistry() const override;
  int terminalWidth() const override { return width_; }
  int terminalHeight() const override { return height_; }
  int footerLineBreaks() const override;
  term::Cmd handleSkillHubKey(const term::Key& key);

  // event intake
  term::Cmd listenAgentEvents(agent::EventChannel ch) const;
  term::Cmd handleAgentEvent(const agent::Event& ev);
  void appendToolExecutionStart(const std::string& id, const std::string& name,
                                const std::optional<tools::ToolArgs>& args);
  void appendToolResult(const agent::Event& ev);
  void finalizeInterruptedTools();
  std::string formatAgentError(const agent::Event& ev) const;
  /// An in-progress hosted item stays hidden in simple display.
  bool shouldShowHostedItem(const std::optional<provider::HostedItem>& item) const;
  /// The truncation warning and the attachment list of a finished run.
  void addRunEndNotices(const agent::Event& ev);

  // input queue, pastes and suggestions
  term::Cmd queueInput(const term::Key& key);
  term::Cmd inputQueueTick() const;
  term::Cmd handleInputQueueTick();
  bool shouldQueueEnterForSplitPaste() const;
  term::Cmd flushInputQueue();
  void clearQueuedInput() override;
  void handlePaste(std::string_view text);
  void updateCommandSuggestions();
  bool commandSuggestionsVisible() const;
  bool commandNameInputActive() const;
  bool commandInputActive() const;
  /// A dialog, overlay or prompt is open: the command popup stays hidden.
  bool commandPopupBlocked() const;
  bool applySelectedCommandSuggestion();
  void resetCommandSuggestions();

  // activity of the other agents
  void recordAgentActivity(const agent::Event& ev);
  void projectMemberLifecycle(const agent::Event& ev);
  std::string renderActivitySummary(int width) const;
  bool agentManagementEnabled() const;
  void registerManagedAgent();
  void finishManagedAgent(const std::optional<Error>& err);
  void markManagedAgentFinished(const agent::Event& ev);

  // questions
  void showNextQuestion();
  void answerQuestion(const std::string& answer);
  void clearQuestionState();

  // approvals
  term::Cmd handleApprovalKey(const term::Key& key, bool& taken);
  void showNextApproval();
  void confirmApprovalSelection(approvalAction action);
  Status saveApprovalBashRule(const std::string& exact, const std::string& prefix);
  void finishApproval(bool approved, const std::string& label, bool rule_saved);
  int64_t approveQueuedAllowedBashApprovals();
  Status resolveApprovalDecision(const pendingApproval& p, bool approved);
  void handlePendingApprovalResponse(const pendingApproval& p, bool approved);
  void clearApprovalState();
  std::string currentApprovalCommand() const;
  std::vector<approvalOption> approvalOptions() const;
  std::string renderApprovalRequest(const pendingApproval& p, std::size_t queued) const;
  std::string renderApprovalDialog() const;
  std::string renderApprovalDialogDetails(int width) const;
  std::string renderBashApprovalDialogDetails(const tools::ToolArgs& args, int width) const;

  // transcript (transcript.cpp, render_tools.cpp)
  void addMessage(std::string line);
  /// A notice of the run: kept hidden, not printed, when `show` is false in simple display.
  void addEventMessage(std::string line, bool show);
  void addCommandOutput(bool is_error, const std::string& text) override;
  void addCommandError(const std::string& text) { addCommandOutput(true, text); }
  void addCommandStatus(const std::string& text) { addCommandOutput(false, text); }
  bool isPrinted(std::size_t index) const;
  void markPrinted(std::size_t index);
  /// The entry at `index` (or its whole group) goes to the print loop once it has text.
  void printMessageOnce(std::size_t index);
  void printToolGroupOnce(const toolResult& member);
  /// Prints every entry not printed yet that is not live, in order.
  void printUnrenderedTranscript();
  void commitActiveStream();
  /// The call whose entry is `index`, or null.
  const toolResult* toolResultAt(std::size_t index) const;
  /// Where the group of `member` stands in toolResults_: [first, last).
  std::pair<std::size_t, std::size_t> toolGroupRange(const toolResult& member) const;
  bool isMultiToolGroup(const toolResult& member) const;
  /// The entry still changes: the streamed answer or thinking, a running call, the approval
  /// waiting for its answer.
  bool isLiveIndex(std::size_t index) const;
  int assistantMarkdownWidth() const;
  int thinkMessageWidth() const;
  void configureMarkdownRenderer();
  const std::string& renderAnswerMarkdown(std::size_t index, std::string_view raw);
  bool answerLooksLikeMarkdown(std::size_t index, std::string_view raw);
  /// An entry's text; with `max_rows` above 0 an answer or thinking gives only its last rows.
  std::string renderMessageAt(std::size_t index, int max_rows = 0);
  std::string renderAssistantMessage(std::size_t index, int max_rows = 0);
  std::string renderThinkMessage(std::size_t index, int max_rows = 0) const;
  std::string renderToolResult(const toolResult& tool) const;
  std::string renderBashToolResult(const toolResult& tool) const;
  std::string renderToolGroupBlock(const toolResult& member) const;
  std::string renderTranscriptBlock(std::size_t index, int max_rows);
  std::string joinTranscriptBlocks(const std::vector<std::size_t>& indices, int max_rows);
  /// The live area: at most `max_rows` lines (all with 0), cut at the top.
  std::string renderLiveTranscriptContent(int max_rows = 0);
  void resetTranscriptState();
  void queuePrint(std::string line);

  // footer, header and loading
  /// The status line's output when it has one, else the built-in footer.
  std::string renderFooter() const;
  /// The share of input tokens read from the cache in percent, -1 before any input.
  double cacheHitPercent() const;
  std::string formatCachePercent() const;
  /// "Expert:id" or the team's members, "" without an expert.
  std::string expertFooter() const;
  std::string renderApprovalFooterAlert() const;

  // status line
  config::StatusLineSettings statusLineConfig() const;
  bool statusLineEnabled() const;
  term::Cmd tickStatusLine() const;
  term::Cmd requestStatusLineRefresh(bool force);
  void startStatusLineRequest(statusLineRequest req);
  /// Starts `req` now, or for an unforced one too soon after the last start, keeps it
  /// waiting and arms the one timer that starts it.
  term::Cmd startStatusLineSpaced(statusLineRequest req);
  term::Cmd handleStatusLineRendered(const statusLineRenderedMsg& msg);
  void invalidateStatusLineRequests();
  std::pair<std::string, std::string> statusLineScope() const;
  statusline::Payload buildStatusLinePayload() const;
  bool handleStatusLineMsg(const term::Msg& msg, term::Cmd& out);
  term::Cmd statusLineOnWindowSize();
  term::Cmd handleStatusLineCommand(const std::vector<std::string>& words);
  void showStatusLineStatus();
  void toggleStatusLine(bool on, const std::string& scope);
  void setStatusLineCommand(const std::vector<std::string>& words);
  void setStatusLineRefresh(const std::vector<std::string>& words);
  void applyStatusLineBlock(const std::string& scope, const config::StatusLineSettings& block);
  Result<config::StatusLineSettings> loadStatusLineSettings(const std::string& scope) const;
  Status saveStatusLineSettings(const std::string& scope,
                                const config::StatusLineSettings& block) const;
  // statistics
  term::Cmd handleStatsCommand(const std::vector<std::string>& words);
  term::Cmd startStatsServer();
  term::Cmd stopStatsServer();
  term::Cmd openStatsOverlay();
  void handleStatsServerStopped(const std::optional<Error>& err, bool requested);
  bool handleStatsMsg(const term::Msg& msg, term::Cmd& out);
  bool handleStatsOverlayKey(const term::Key& key);
  std::string renderStatsOverlay();
  void stopStatsServerForQuit();

  /// The App's own routes: the side tools.
  void registerSideCommands();
  std::string renderLoadingIndicator() const;

  // the provider dialog (auth_dialog.cpp)
  class authDialogHost;
  friend class authDialogHost;
  bool authDialogOpen() const { return auth_ && auth_->isOpen(); }
  configdlg::AuthDialog& authDialog();
  /// Routes a key to the open provider dialog; `taken` tells whether it consumed the key.
  term::Cmd handleAuthDialogKey(const term::Key& key, bool& taken);

  // agent details modal and todo box (tool_modal.cpp)
  void invalidateToolModalCache();
  int footerLineCount() const;
  toolModalTarget toolModalTargetFor(const std::string& id) const;
  std::vector<toolModalTarget> toolModalTargets();
  const toolModalText& toolModalLines(const std::vector<toolModalTarget>& targets);
  void buildToolModalLines(const std::vector<toolModalTarget>& targets, int wrap,
                           toolModalText& out);
  std::string renderAgentActivity(const std::string& id) const;
  std::string renderToolModalTabs(const std::vector<toolModalTarget>& targets, int width) const;
  std::string renderExpandedMessageAt(std::size_t i, const std::map<int64_t, std::size_t>& tool_at);
  std::string renderExpandedToolResultAt(std::size_t index);
  std::string renderExpandedToolResult(const toolResult& t) const;
  std::string formatExpandedEditHeader(const toolResult& t) const;
  std::string formatToolModalContent(const toolResult& t) const;
  std::string renderToolModal();
  std::string renderToolModalWithAvailableHeight(int rows);
  void switchToolModalTarget(int step);
  void scrollToolModal(int delta);
  int toolModalPageSize();
  int maxToolModalOffset();
  void openLatestToolModal();
  void closeToolModal();
  void openToolModalFromKey();
  term::Cmd handleToolModalKey(const term::Key& key, bool& handled);

  // sessions (sessions.cpp)
  term::Cmd handleSessionsCommand(const std::vector<std::string>& words) override;
  Result<std::vector<session::SessionDetail>> listProjectSessions() const;
  std::map<std::string, agentruntime::execution::SessionExecutionSnapshot> sessionsExecutionStates(
      const std::vector<session::SessionDetail>& items) const;
  Result<session::SessionDetail> resolveSessionPrefix(const std::string& prefix) const;
  Status deleteSessionByID(const std::string& id);
  void resetSessionViewState();
  Status switchToSession(const session::SessionDetail& detail) override;
  void sessionsList();
  void sessionsSet(const std::string& id);
  void sessionsDel(const std::string& id);
  void sessionsClear();
  void forkCurrentSession();
  term::Cmd openSessionsDialog();
  void closeSessionsDialog();
  /// Takes the dialog's badges; false for any other message.
  bool handleSessionsBadges(const term::Msg& msg);
  term::Cmd moveSessionsCursor(int delta);
  void confirmSessionsDialog();
  term::Cmd deleteSelectedSessionDialog();
  session::SessionListFilter sessionsDialogFilter() const;
  /// Reads the dialog's rows around row `around` (and the badges they lack, as the command).
  term::Cmd readSessionsDialogRows(int around);
  /// Reads further rows when the cursor came near the end of those read.
  term::Cmd keepSessionsCursorRead();
  /// The read row `row` of the listing, or null.
  const session::SessionDetail* sessionsDialogRow(int row) const;
  term::Cmd handleSessionsKey(const term::Key& key, bool& handled);
  std::string renderSessionsDialog() const;

  // supervisor mode (esm_controller.cpp, esm_pass.cpp, esm_panel.cpp)
  term::Cmd handleESMCommand(const std::string& line) override;
  std::shared_ptr<esm::Store> ensureESMStore();
  std::shared_ptr<tools::Registry> esmRegistry() const;
  std::string currentESMRunID() const;
  std::string currentSessionIDForTools() const;
  void noteESMSessionID();
  Result<esm::Objective> loadESMObjective(const Context& ctx);
  void setESMFooter(const std::optional<esm::Objective>& objective);
  Status syncESMTools();
  void showESMStatus();
  void prepareESMRun();
  std::vector<provider::Message> nextESMSteeringMessages();
  void recordESMUsage(const std::optional<provider::Usage>& usage);
  term::Cmd finishESMRun(const std::optional<Error>& run_err);
  term::Cmd startESMContinuationIfIdle();
  /// The next pass after a run on the objective: at once, or after the wait that the
  /// objective's streak of rejected passes asks for.
  term::Cmd scheduleESMContinuation(const std::optional<esm::Objective>& objective);
  term::Cmd handleESMNextPass(const esmNextPassMsg& msg);
  /// Drops a pending wait for the next pass (the user acted on the objective or the session).
  void cancelESMWait() { ++esmWaitGeneration_; }
  /// The line that a status of an active objective ends with in a mode that runs no pass.
  std::string esmModeNote() const;
  /// After a change of mode: the pass that the new mode allows, when the UI is idle.
  term::Cmd continueESMAfterModeChange(const std::string& previous);
  term::Cmd startESMSubAgentContinuation(const esm::Objective& objective,
                                         const std::string& role_mode);
  void abortActiveESMAgent();
  void setActiveESMAgent(const std::string& id);
  void clearActiveESMAgent(const std::string& id);
  std::string activeESMAgentID() const;
  void refreshESMPanel();
  std::string renderESMPanel();
  int esmPanelPageSize() const;
  int maxESMPanelOffset() const;
  int esmPanelFooterHeight() const;
  std::vector<std::string> esmPanelLines(int width) const;
  std::string esmPanelNow(const esm::Objective& o) const;
  std::vector<std::string> activeESMPanelActivity(int width) const;
  term::Cmd handleESMPanelKey(const term::Key& key, bool& handled);
  void openESMPanel();
  void closeESMPanel();

  // side question (btw.cpp)
  term::Cmd handleBtwCommand(const std::string& line) override;
  std::vector<provider::Message> btwTruncateHistory(
      const std::vector<provider::Message>& history) const;
  term::Cmd listenBtwEvents(agent::EventChannel ch, uint64_t generation) const;
  term::Cmd handleBtwMsg(const term::Msg& msg, bool& handled);
  term::Cmd handleBtwEvent(const agent::Event& ev);
  void closeBtw();
  term::Cmd handleBtwKey(const term::Key& key, bool& handled);
  std::string btwAnswerBody(int width);
  std::string renderBtwOverlay();
  /// The wheel of the open overlays and the modal; false when none takes it.
  bool handleSideViewWheel(const term::MouseMsg& mouse);
  /// The key routing of the side views; false when none takes the key.
  term::Cmd handleSideViewKey(const term::Key& key, bool& handled);
  // the model pickers, the environment dialog and the settings dialog (config_dialogs.cpp)
  configdlg::AuthHost& configHost();
  void openSettingsDialog(const std::vector<std::string>& args) override;
  void openEnvDialog() override;
  bool configPickerOpen() const;
  /// Routes a key to the open default-model dialog, model picker or environment dialog.
  term::Cmd handleConfigPickerKey(const term::Key& key, bool& taken);
  /// The open picker's block, or empty.
  std::string renderConfigPicker() const;
  /// Builds the agent afresh from the running configuration, history carried over; on an
  /// error the current agent stays.
  Status rebuildAgentWithCurrentConfig(const std::string& reason);

  // fields
  AppOptions opts_;
  commands::Dispatcher dispatcher_;
  commands::activeSkillState skills_;
  commands::skillMgrState skillMgr_;
  skillhub::skillHubState skillHub_;
  // The skills manager last taken from the runtime: a rebind keeps one the UI loaded since.
  std::shared_ptr<skills::Manager> runtimeSkillsMgr_;
  std::string ruleContent_;
  std::string tuiLangScope_ = "global";
  std::string tuiLangConfigured_ = "auto";
  std::string tuiLangOffset_;
  std::string providerName_;
  i18n::Translator translator_;
  std::shared_ptr<const config::Settings> settings_;
  std::shared_ptr<config::AllowConfig> allow_;
  std::shared_ptr<session::Manager> session_;
  std::shared_ptr<agentruntime::session::SessionRuntime> runtime_;
  std::shared_ptr<tuiRun> run_;
  std::string cwd_;
  std::string mode_;
  std::shared_ptr<agent::Agent> agent_;
  agent::EventChannel eventCh_;
  // The run whose events eventCh_ carries (none for a compaction or a supervisor pass). Once
  // its run-finished event is handled, run_ may already be the next prompt's run while this
  // stream still sends its last events and closes.
  std::shared_ptr<tuiRun> streamRun_;
  std::mutex sessionMu_;
  bool historyLoaded_ = false;
  std::string recoveredSessionID_;
  bool agentHistoryLoaded_ = false;

  components::editor::Model input_;
  components::stopwatch::Model timer_;
  TranscriptLines messages_;
  // Event notices added while simple display was on and kept from the screen.
  std::unordered_set<std::size_t> hiddenEventIdx_;
  // The resumed history is printed once when it loads and kept only as the entry ids of its
  // lines: the details view reads it back from the session, so a long conversation is not held
  // twice. historyIndex_ is its one (empty) place in messages_, -1 without a history.
  int64_t historyIndex_ = -1;
  TranscriptLines historyIDs_;
  std::vector<toolResult> toolResults_;  // in message order
  int64_t toolGroupSeq_ = 0;
  std::size_t firstRunningTool_ = 0;  // no call before this one in toolResults_ runs
  // The first call of the current model turn: a provider may give the calls of every turn the
  // same ids, so a repeated id only means a repeated report within one turn.
  std::size_t turnFirstTool_ = 0;
  bool isThinking_ = false;
  bool manualCompactionActive_ = false;
  std::string pendingAbortReason_;
  bool runTerminalHandled_ = false;
  std::vector<queuedPrompt> queuedPrompts_;
  int width_ = 0;
  int height_ = 0;
  bool ready_ = false;
  bool startupPending_ = false;  // the start-up transcript waits for the terminal's size
  bool fullScreen_ = false;      // the last view was a full-screen one

  std::vector<std::string> inputHistory_;
  bool inputHistoryBrowsing_ = false;
  std::size_t inputHistoryIndex_ = 0;
  std::string inputHistoryDraft_;

  // print loop
  term::Program* program_ = nullptr;  // guarded by printMu_
  std::mutex printMu_;
  std::condition_variable printCond_;
  std::string printBuffer_;             // entries waiting for the print loop, line-feed joined
  std::vector<std::size_t> printEnds_;  // where each waiting entry ends in printBuffer_
  bool printStop_ = false;
  std::jthread printThread_;
  std::vector<bool> printedMessageIdx_;
  std::size_t printedUpTo_ = 0;  // every entry before it is printed or blank for good

  std::string initialMessage_;
  bool autoOpenAuthDialog_ = false;
  std::shared_ptr<authDialogHost> authHost_;  // shared: its type is complete only there
  std::unique_ptr<configdlg::AuthDialog> auth_;
  std::unique_ptr<configdlg::ModelPicker> modelPicker_;
  std::unique_ptr<configdlg::DefaultModelDialog> defaultModelDlg_;
  std::unique_ptr<configdlg::EnvDialog> envDlg_;
  bool reloadRequested_ = false;
  bool compactMode_ = true;
  std::optional<context::ContextUsage> contextUsage_;
  std::optional<provider::Usage> latestUsage_;
  int64_t totalInputTokens_ = 0;
  int64_t totalCacheRead_ = 0;
  int64_t totalCacheWrite_ = 0;
  double totalCostUSD_ = 0;

  int spinnerIndex_ = 0;
  std::chrono::steady_clock::time_point requestStart_{};
  std::chrono::milliseconds lastDuration_{0};

  // approvals
  bool waitingForApproval_ = false;
  std::optional<pendingApproval> currentApproval_;
  std::deque<pendingApproval> approvalQueue_;
  int approvalCursor_ = 0;
  // The current request's transcript entry, held back from printing until it is answered.
  int64_t currentApprovalIdx_ = -1;
  std::chrono::steady_clock::time_point approvalShownAt_{};
  bool waitingForQuestion_ = false;
  std::optional<pendingQuestion> currentQuestion_;
  std::deque<pendingQuestion> questionQueue_;
  std::chrono::steady_clock::time_point questionShownAt_{};

  std::map<std::string, agentActivity> agentActivities_;
  std::vector<std::string> agentActivityOrder_;
  std::string activeAgent_;

  // input queue, pastes and suggestions
  std::unique_ptr<InputQueue> inputQueue_;
  PasteStore pastes_;

  // Pasted images and background runs.
  term::Cmd handlePasteImageCommand();
  void finishPasteImage(const clipboardPasteMsg& msg);
  void insertPastedImage(const std::string& path);
  term::Cmd previewLastPastedImage();
  void discardPendingInput();
  term::Cmd submitBackgroundInput(const std::string& text);
  term::Cmd handleBackgroundMsg(const term::Msg& msg, bool& handled);
  void trackExistingBackgroundRuns();
  void pollBackgroundRuns();
  term::Cmd backgroundRunPoll();
  void kickBackgroundPoll();
  void followBackgroundRunsOfSession();
  bool providerResponsesBackgroundEnabled() const;
  int sessionMessageCount();
  std::vector<agentruntime::session::PreparedInput> pendingInputResources_;
  std::shared_ptr<ClipboardImageSource> clipboardImageSource_;
  std::shared_ptr<FileOpener> fileOpener_ = std::make_shared<systemFileOpener>();
  std::string lastPastedImagePath_;
  serve::channels::BackgroundSubmitter backgroundSubmitter_;
  std::map<std::string, int> backgroundRuns_;  // run id -> message count when first seen
  bool backgroundPollArmed_ = false;
  components::suggest::Model suggest_;

  // streaming state
  int64_t currentAssistantIdx_ = -1;
  int64_t currentThinkIdx_ = -1;
  std::map<std::size_t, std::string> assistantRaw_;
  std::map<std::size_t, std::string> thinkRaw_;
  std::map<std::size_t, bool> assistantDirty_;
  // The renderer of the answer being drawn as it grows: its stream renders settled blocks
  // once. Rebuilt for another answer or width.
  struct LiveStream {
    std::unique_ptr<mdstream::tvk::Stream> stream;
    std::size_t index = 0;
    int width = 0;
  } liveStream_;
  // How far the growing answer was looked at for Markdown, and whether it looked like it.
  struct AnswerScan {
    std::size_t index = 0;
    std::size_t scanned = 0;
    bool markdown = false;
  } answerScan_;

  Clock clock_;
  std::unique_ptr<RenderThrottle> throttle_;
  // The render timer: one deadline at a time on a thread of its own.
  std::mutex timerMu_;
  std::condition_variable_any timerCond_;
  std::optional<std::chrono::steady_clock::time_point> timerDue_;
  std::function<void()> timerFn_;
  std::jthread timerThread_;
  std::vector<std::jthread> drains_;

  // agent details modal and todo box
  bool toolModalOpen_ = false;
  int toolModalOffset_ = 0;
  bool toolModalPinnedBottom_ = false;
  int toolModalActive_ = 0;
  bool toolModalCacheValid_ = false;
  int toolModalCacheActive_ = 0;
  int64_t toolModalCacheVersion_ = 0;
  int toolModalCacheWidth_ = 0;
  toolModalText toolModalCacheLines_;
  int64_t toolModalVersion_ = 0;
  int footerLines_ = 0;  // lines of the footer of the last frame
  std::optional<tools::TaskPlan> currentPlan_;

  // sessions dialog
  sessionsDialogState sessionsDialog_;
  uint64_t sessionsDialogGeneration_ = 0;
  std::shared_ptr<const agentruntime::session::RuntimeServices> sessionServices_;

  // supervisor mode
  std::shared_ptr<esm::Store> esmStore_;
  std::string esmStoreDir_;
  bool esmToolsRegistered_ = false;
  std::string esmFooter_;
  int64_t esmWaitGeneration_ = 0;
  mutable std::mutex esmMu_;  // guards the fields below up to the panel's
  int64_t esmRunSeq_ = 0;
  std::shared_ptr<esm::SteeringSource> esmSteering_;
  bool esmRunTracked_ = false;
  std::string esmRunSessionID_;
  std::string esmSessionIDSnapshot_;
  std::string esmRunID_;
  std::string esmActiveAgentID_;
  CancelFunc esmRunCancel_;
  int64_t esmRunTokens_ = 0;
  bool esmSupervisorRun_ = false;
  bool esmPanelOpen_ = false;
  int esmPanelScroll_ = 0;
  std::optional<esm::Objective> esmPanelObjective_;
  std::optional<Error> esmPanelErr_;
  struct esmPassThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<esmPassThread> esmThreads_;

  // side question
  bool btwOpen_ = false;
  bool btwActive_ = false;
  std::string btwQuestion_;
  std::string btwAnswer_;
  std::string btwThink_;
  std::optional<Error> btwErr_;
  int btwScroll_ = 0;
  agent::EventChannel btwEventCh_;
  std::shared_ptr<agent::Agent> btwAgent_;  // the run lives as long as its agent
  CancelFunc btwCancel_;
  uint64_t btwGeneration_ = 0;
  std::string btwAnswerBuilder_;
  std::string btwThinkBuilder_;
  std::unique_ptr<mdstream::tvk::Stream> btwRenderer_;
  std::string btwRendered_;
  int btwRenderWidth_ = 0;
  bool btwAnswerDirty_ = false;
  // Last, so its runner is cancelled and joined before anything it reports to goes.
  term::Cmd pendingStatusLineCmd_;
  statsState stats_;
  statusLineState statusLine_;
};

/// The output token limit ended the answer.
bool isOutputTruncationStopReason(std::string_view reason);
/// A status text worth showing in simple display (warnings, failures, denials).
bool isImportantEventStatus(std::string_view text);
/// A retry's wait as a duration ("500ms", "1.5s", "2m0s").
std::string formatRetryDelay(int64_t milliseconds);
/// "Attachments:" and a "- name: target" line per attachment with a target, or "".
std::string formatTUIAttachmentSummary(const i18n::Translator& tr,
                                       const std::vector<provider::Attachment>& attachments);
/// The retry notice: the retry's own line, then the provider's reason below it.
std::string friendlyRetryStatus(const i18n::Translator& tr, const agent::Event& ev);
std::string retryStatusMessage(const i18n::Translator& tr, const agent::Event& ev);

/// A line that starts with "|" and holds at least two.
bool isMarkdownTableHeader(std::string_view line);
/// A header-like line made only of bars, dashes, colons and blanks, with a dash.
bool isMarkdownTableSeparator(std::string_view line);
/// Some line of `text`, trimmed, is a table header and the next one, trimmed, its separator.
bool containsMarkdownTable(std::string_view text);
/// `prefix` and the first line of `body`; every further line indented by three blanks.
std::string treeIndentBlock(std::string_view prefix, std::string_view body);

/// The widest row of the start-up banner.
int logoWidth();
/// The start-up header: the banner beside a box with version, provider and model, directory.
std::string renderHeader(int width, const std::string& version, const std::string& provider,
                         const std::string& model, const std::string& cwd,
                         const i18n::Translator& tr);
/// The bash prefix an approval offers to remember: the command through its second word,
/// blanks kept, cut before any shell operator, with one trailing space when arguments follow.
std::string suggestApprovalCommandPrefix(std::string_view command);
/// The command of a call: the first of "command" and "cmd" that is a non-blank text, trimmed.
std::string approvalCommand(const tools::ToolArgs& args);
/// `prefix` before every line of `text`, empty lines included.
std::string indentLines(std::string_view text, std::string_view prefix);
/// An argument value for the approval texts: one-line texts as they are, longer ones on the
/// following lines indented, anything else as JSON.
std::string formatApprovalValue(const ordered_json& value);
/// "key: value" per argument in key order; `content` shows only its byte count.
std::string formatGenericApprovalArgs(const tools::ToolArgs& args);
/// The argument block of an approval request in the transcript.
std::string formatApprovalArgsWithTranslator(const i18n::Translator& tr, std::string_view tool_name,
                                             const tools::ToolArgs& args);
/// `text` trimmed and wrapped at `width`; empty for blank text.
std::string renderWrappedApprovalDetail(std::string_view text, int width);
/// The approval dialog's width for a terminal width: 4 less, kept within 50..100.
int approvalDialogWidth(int terminal_width);
/// The mode after `mode` in the Tab cycle.
std::string nextMode(std::string_view mode);
/// Compact token count: 950, 8.2k, 128k, 1.0M, 12M.
std::string formatTokens(int64_t n);
/// "<1s", "12s", "1m05s", "1h02m".
std::string formatDuration(std::chrono::milliseconds d);
/// The footer's directory: longer than 30 bytes becomes "..." and its tail, cut on a
/// character boundary.
std::string footerDirectory(std::string_view dir);

}  // namespace quarn::tui::app
