/*
 * Checks the side views in two ways: the free geometry and text functions are called directly with
 * fixed inputs, and a whole App is driven by commands, keys and events over session files in a
 * temporary folder. SessionsFixture writes the sessions, then Start builds the App around one of
 * them or around none, and only then does its peer exist. The peer passes input straight to the
 * App's handlers and reads back its state, mostly with terminal styling stripped. Handlers return
 * a command object that the tests do not run on an event loop; where a delayed step matters, the
 * test calls the command itself and hands the message to Update.
 */
#include "internal/tui/app/side_views.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/agentruntime/session/builder.hpp"
#include "internal/esm/objective.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/listings.hpp"
#include "internal/tools/registry.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/test_helpers.hpp"
#include "internal/tui/term/ansi.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::tui::app {

// Gives the tests the App's internal state and handlers. It stands outside the unnamed namespace
// below, so it is one type with a name that other code can refer to. It adds no checks of its own:
// calls go directly to the App, so the calling test must put the App in a fitting state first.
class SideViewsTestPeer {
 public:
  explicit SideViewsTestPeer(App& app) : app_(app) {}
  term::Cmd Command(const std::string& line) { return app_.handleCommand(line); }
  term::Cmd Event(agent::Event ev) { return app_.handleAgentEvent(ev); }
  // Enters at handleKey, so the key goes through the App's own routing between dialogs, panels and
  // input. A test therefore also proves which view took the key, not just how that view reacts.
  term::Cmd Key(term::Key key) { return app_.handleKey(key); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& m : app_.messages_) out.push_back(term::Strip(m));
    return out;
  }
  // The last transcript message without styling and without the blanks that pad its lines.
  std::string LastMessage() const {
    // An empty transcript gives an empty string, because back() on an empty vector is undefined.
    if (app_.messages_.empty()) return "";
    const std::string plain = term::Strip(app_.messages_.back());
    std::string out, line;
    // The added line feed makes the last line end like the others, so one branch trims and stores
    // them all. "a  \nb " becomes "a\nb\n" here, and the pop_back below takes off the extra line
    // feed. An empty message still yields one "\n", so pop_back never meets an empty string.
    for (char c : plain + "\n") {
      if (c != '\n') {
        line += c;
        continue;
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
      line.clear();
    }
    out.pop_back();
    return out;
  }
  // What went to the terminal's scrollback, line by line.
  std::vector<std::string> Printed() const {
    return PrintedLines(app_.printBuffer_, app_.printEnds_);
  }
  // The buffer as it stands, escape sequences included. A test that wants to show that a sequence
  // was kept out must look here, since stripped text would hide it.
  std::string RawPrinted() const { return app_.printBuffer_; }
  std::string CurrentID() const { return app_.getCurrentSessionID(); }
  bool DialogOpen() const { return app_.sessionsDialog_.Open; }
  const sessionsDialogState& Dialog() const { return app_.sessionsDialog_; }
  std::string RenderDialog() const { return term::Strip(app_.renderSessionsDialog()); }
  std::string View() { return term::Strip(app_.View()); }
  App& app() { return app_; }
  // The details modal.
  bool ModalOpen() const { return app_.toolModalOpen_; }
  int ModalOffset() const { return app_.toolModalOffset_; }
  bool ModalPinned() const { return app_.toolModalPinnedBottom_; }
  int ModalActive() const { return app_.toolModalActive_; }
  std::string Modal() { return term::Strip(app_.renderToolModal()); }
  int ModalPageSize() { return app_.toolModalPageSize(); }
  void AddMessage(const std::string& m) { app_.addMessage(m); }
  // Plants an agent's activity without sending events. The map holds the entry and the order list
  // holds its place among the modal's targets, so both must be filled. Use each id once: a second
  // call would replace the map entry but append the id to the order again.
  void AddActivity(const std::string& id, const std::string& state) {
    agentActivity a;
    a.AgentID = id;
    a.Kind = "subagent";
    a.State = state;
    app_.agentActivities_[id] = a;
    app_.agentActivityOrder_.push_back(id);
    // The entry was written behind the App's back, so the modal's cached content has to be dropped
    // by hand for the next drawing to show the new target.
    app_.invalidateToolModalCache();
  }
  // Supervisor mode.
  bool ESMToolsRegistered() const { return app_.esmToolsRegistered_; }
  std::string ESMFooter() const { return app_.esmFooter_; }
  void PrepareRun() { app_.prepareESMRun(); }
  term::Cmd FinishRun(std::optional<Error> err) { return app_.finishESMRun(err); }
  void RecordUsage(provider::Usage u) { app_.recordESMUsage(u); }
  std::string RunID() const { return app_.currentESMRunID(); }
  void SetMode(const std::string& mode) { app_.mode_ = mode; }
  std::string Panel() { return term::Strip(app_.renderESMPanel()); }
  void SetActiveAgent(const std::string& id) { app_.setActiveESMAgent(id); }
  void AbortPass() { app_.abortActiveESMAgent(); }
  // An unknown id and an entry whose state is empty both read as "", so a test that needs to tell
  // them apart must know that it added the entry.
  std::string ActivityState(const std::string& id) const {
    auto it = app_.agentActivities_.find(id);
    return it == app_.agentActivities_.end() ? "" : it->second.State;
  }
  // Side question.
  bool BtwOpen() const { return app_.btwOpen_; }
  uint64_t BtwGeneration() const { return app_.btwGeneration_; }

 private:
  // Only a reference: the App must outlive the peer.
  App& app_;
};

namespace {

using namespace std::chrono_literals;

term::Key NamedKey(term::KeyType type) { return term::Key{type, {}}; }
term::Key TypedRunes(std::u32string text) {
  return term::Key{term::KeyType::kRunes, std::move(text)};
}

// ---- geometry and texts ----

TEST(ToolModalTest, Geometry) {
  // 10 - 4 is 6, which the minimum lifts to 20, so the box may be wider than a very narrow
  // terminal. The content width of 18 shows that the horizontal padding takes 2 columns.
  EXPECT_EQ(toolModalWidth(10), 20);
  EXPECT_EQ(toolModalContentWidth(toolModalWidth(10)), 18);
  EXPECT_EQ(toolModalWidth(100), 96);
  // One target needs no tab line: header, rule and spare row make 3. A second target adds the tab
  // line and makes 4.
  EXPECT_EQ(toolModalChrome(1), 3);
  EXPECT_EQ(toolModalChrome(2), 4);
  // rows, targets -> visible rows
  const std::tuple<int, std::size_t, int> pages[] = {
      {30, 1, 25}, {30, 3, 24}, {6, 1, 1}, {5, 1, 1}, {0, 1, 1}};
  // The page is rows - (chrome + 2). With 30 rows that is 30 - 5 = 25 for one target and 30 - 6 =
  // 24 for three. 6 rows leave exactly 1; 5 rows leave 0 and 0 rows leave -5, and both are raised
  // to 1 so that paging still moves.
  for (const auto& [rows, targets, want] : pages) {
    EXPECT_EQ(toolModalPageSizeFor(rows, targets), want) << rows << "/" << targets;
  }
  // The largest offset is the one that puts the last line on the last row: 100 - 20 = 80. Text
  // shorter than a page would give 5 - 20 = -15, which is held at 0.
  EXPECT_EQ(maxToolModalOffsetFor(100, 20), 80);
  EXPECT_EQ(maxToolModalOffsetFor(5, 20), 0);
}

TEST(ToolModalTest, ActivityAgesRoundToSeconds) {
  const i18n::Translator tr("en");
  const Time now = Time::FromUnix(1'000'000);
  // Rounding comes before the unit is chosen: 59.6 s rounds to 60 s and is shown as a minute,
  // while 59.4 s stays 59 s. A time in the future counts as 0 s. Minutes do not turn into hours,
  // so 3725 s, a little over 62 minutes, reads "62m ago".
  EXPECT_EQ(formatActivityAge(tr, now - 59600ms, now), "1m ago");
  EXPECT_EQ(formatActivityAge(tr, now - 59400ms, now), "59s ago");
  EXPECT_EQ(formatActivityAge(tr, now + 5s, now), "0s ago");
  EXPECT_EQ(formatActivityAge(tr, now - 3725s, now), "62m ago");
}

TEST(TodoListTest, ShowsTheUnfinishedStepsInAFixedBox) {
  // Builds a plan with the finished steps in front, so a list that merely took the first rows
  // would show them. The first open step is running and the rest are pending, which gives both the
  // "◐" and the "○" mark to look for.
  auto plan_of = [](int open, int done) {
    tools::TaskPlan plan;
    for (int i = 0; i < done; ++i) plan.Steps.push_back({"finished " + std::to_string(i), "done"});
    for (int i = 0; i < open; ++i) {
      plan.Steps.push_back({"step " + std::to_string(i), i == 0 ? "running" : "pending"});
    }
    return plan;
  };
  // Seven open steps meet three rows: steps 0 to 2 are drawn and the extra line counts the other 7
  // - 3 = 4. The two finished steps enter neither the rows nor that count.
  const std::string seven = term::Strip(renderStickyTodoList(plan_of(7, 2), 80, 3));
  EXPECT_NE(seven.find("◐ step 0"), std::string::npos) << seven;
  EXPECT_NE(seven.find("○ step 2"), std::string::npos);
  EXPECT_EQ(seven.find("step 3"), std::string::npos);
  EXPECT_NE(seven.find("... and 4 more"), std::string::npos);
  EXPECT_EQ(seven.find("finished"), std::string::npos);
  // Border plus N + 1 inner lines, always.
  const std::string two = term::Strip(renderStickyTodoList(plan_of(2, 0), 80, 3));
  // Three rows plus the extra line make 4 inner lines, and the two border lines bring the box to
  // 6, which have 5 line feeds between them. Two steps are padded to the same height as seven, so
  // the layout around the box does not jump as steps finish.
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 5) << two;
  EXPECT_EQ(std::count(seven.begin(), seven.end(), '\n'), 5);
  // A plan whose steps are all finished draws nothing at all, just as a missing plan does, rather
  // than an empty box.
  EXPECT_EQ(renderStickyTodoList(plan_of(0, 3), 80, 3), "");
  EXPECT_EQ(renderStickyTodoList(std::nullopt, 80, 3), "");
  // A failed step counts as unfinished: it keeps the box open and gets its own mark.
  tools::TaskPlan failed;
  failed.Steps.push_back({"broken", "failed"});
  EXPECT_NE(term::Strip(renderStickyTodoList(failed, 80, 3)).find("✗ broken"), std::string::npos);
  // The box stops growing with the terminal: at 200 columns it still takes no more than 66.
  EXPECT_LE(term::Width(renderStickyTodoList(plan_of(2, 0), 200, 3)), 66);
}

TEST(SessionsDialogTest, AgesWindowAndSizes) {
  const i18n::Translator tr("en");
  const Time now = Time::FromUnix(1'800'000'000);
  const std::pair<std::chrono::seconds, std::string> ages[] = {
      {59s, "just now"},
      {90min, "1 hour ago"},
      {5min + 30s, "5 min ago"},
      {std::chrono::hours(29 * 24 + 23), "29 day ago"},
  };
  // These ages are cut down, not rounded: 90 minutes read as 1 hour, 5 min 30 s as 5 min, and 29
  // days 23 hours as 29 days. This differs from the activity ages above, which round to whole
  // seconds first.
  for (const auto& [ago, want] : ages) EXPECT_EQ(formatAgeWithTranslator(tr, now - ago, now), want);
  const Time old = now - std::chrono::hours(30 * 24);
  // Exactly 30 days is already shown as a date. The first 10 characters of an RFC 3339 time are
  // its YYYY-MM-DD part.
  EXPECT_EQ(formatAgeWithTranslator(tr, old, now), FormatRFC3339(old).substr(0, 10));

  // The cursor sits in the middle of the window where there is room: 20 - 5 gives [15, 25) and 12
  // - 5 gives [7, 17). At row 0 the window is held at the start, and a list of 4 is shown whole,
  // with the end limited by the count rather than by the 10 visible rows.
  EXPECT_EQ(sessionsDialogWindow(25, 20, 10), std::make_pair(15, 25));
  EXPECT_EQ(sessionsDialogWindow(25, 0, 10), std::make_pair(0, 10));
  EXPECT_EQ(sessionsDialogWindow(25, 12, 10), std::make_pair(7, 17));
  EXPECT_EQ(sessionsDialogWindow(4, 3, 10), std::make_pair(0, 4));
  const std::pair<int, int> rows[] = {{30, 10}, {16, 6}, {12, 4}, {0, 10}, {5, 4}};
  // 30 - 10 = 20 is cut to 10, 16 gives 6, and 12 gives 2, which is raised to 4. Height 0 means
  // that the size is not known yet and gives 10, while a real height of 5 gives the minimum of 4.
  for (const auto& [h, want] : rows) EXPECT_EQ(sessionsDialogVisibleRows(h), want) << h;
  // The minimum wins over the terminal: 50 - 4 = 46 becomes 60, wider than the screen. 196 is cut
  // to 110, and 86 lies between the limits and is used as it is.
  EXPECT_EQ(sessionsDialogBoxWidth(50), 60);
  EXPECT_EQ(sessionsDialogBoxWidth(200), 110);
  EXPECT_EQ(sessionsDialogBoxWidth(90), 86);
}

TEST(ESMTest, CommandWordsErrorsAndFooter) {
  // Blanks before the word are skipped and the rest is trimmed at its start and end, while a blank
  // inside it, as in "new text", stays. A lone word gives an empty rest, and a tab splits like a
  // blank.
  EXPECT_EQ(splitESMSubcommand("  edit   new text "),
            std::make_pair(std::string("edit"), std::string("new text")));
  EXPECT_EQ(splitESMSubcommand("pause"), std::make_pair(std::string("pause"), std::string()));
  EXPECT_EQ(splitESMSubcommand("guide\tnote"),
            std::make_pair(std::string("guide"), std::string("note")));
  const std::pair<Error, std::string> errors[] = {
      {Error(esm::ErrObjectiveNotFound), "No ESM objective. Create one with /esm <objective>."},
      {Error(esm::ErrObjectiveExists),
       "An unfinished ESM objective already exists. Use /esm edit <objective> or /esm clear."},
      {Error(esm::ErrObjectiveEmpty), "ESM objective cannot be empty."},
      {Error(esm::ErrInvalidTransition), "ESM status cannot be changed that way."},
      {Error("disk full"), "disk full"},
  };
  // The store's known errors become advice on which command to use; an error that is none of them
  // keeps its own message, as "disk full" shows.
  for (const auto& [err, want] : errors) EXPECT_EQ(formatESMCommandError(err), want);

  esm::Objective o;
  o.Status = "active";
  o.TokensUsed = 1200;
  o.TimeUsedMS = 245000;
  o.RejectionCount = 1;
  // The objective has no phase set, so "worker" is derived from the status "active". 1200 tokens
  // shorten to 1.2k, and 245000 ms are 245 s, which is 4m05s.
  EXPECT_EQ(esmFooterText(o), "ESM active worker 1.2k 4m05s reject 1");
  o.Status = "complete_candidate";
  o.TimeUsedMS = 0;
  o.RejectionCount = 0;
  o.RecoveryCount = 2;
  // Parts that are zero vanish from the text: no time and no reject count here. The status
  // "complete_candidate" derives the phase "critic", as its work is waiting for review.
  EXPECT_EQ(esmFooterText(o), "ESM complete_candidate critic 1.2k recover 2");
  EXPECT_EQ(esmFooterText(std::nullopt), "");
}

TEST(ESMTest, RoleEventsKeepTheirMeaning) {
  using P = sdk::EventType;
  using I = agent::EventType;
  const std::pair<P, I> types[] = {{P::kCompactionStart, I::kCompactionStart},
                                   {P::kCompactionEnd, I::kCompactionEnd},
                                   {P::kContextPressure, I::kContextPressure},
                                   {P::kBudgetPressure, I::kBudgetPressure},
                                   {P::kRetry, I::kRetry},
                                   {P::kTextDelta, I::kTextDelta},
                                   {P::kApprovalRequest, I::kApprovalRequest},
                                   {P::kRunFinished, I::kRunFinished},
                                   {P::kUsage, I::kUsage}};
  // The public events and the UI's events are separate enums with their own numbering, so each
  // pair is checked by name. A plain cast between them could turn one kind of event into another
  // without any error.
  for (const auto& [pub, internal] : types) {
    sdk::Event ev;
    ev.Type = pub;
    EXPECT_EQ(publicAgentEventToInternal("role", ev).Type, internal) << static_cast<int>(pub);
  }
  sdk::Event call;
  call.Type = P::kToolCall;
  call.ToolCall =
      sdk::ToolCallBlock{"c1", "bash", "custom", "input", "{\"command\":\"ls\"}", "", "sig"};
  call.ApprovalID = "a1";
  call.Status = "success";
  const agent::Event got = publicAgentEventToInternal("esm-run-1-worker", call);
  EXPECT_EQ(got.AgentID, "esm-run-1-worker");
  // The assertion must stop the test here, because the lines below dereference the optional tool
  // call.
  ASSERT_TRUE(got.ToolCall);
  EXPECT_EQ(got.ToolCall->ID, "c1");
  EXPECT_EQ(got.ToolCall->Arguments, "{\"command\":\"ls\"}");
  EXPECT_EQ(got.ToolCall->ThoughtSignature, "sig");
  // The public call was given "custom" and "input", yet the converted call has both fields empty,
  // while the id, the arguments and the thought signature come through.
  EXPECT_EQ(got.ToolCall->Kind, "");
  EXPECT_EQ(got.ToolCall->Input, "");
  EXPECT_EQ(got.ApprovalID, "a1");
  EXPECT_EQ(got.Status, "success");
}

TEST(ESMPanelTest, GeometryAndPipeline) {
  // height, footer lines -> footer shown, visible lines, page size
  const std::tuple<int, int, int, int, int> rows[] = {
      {24, 1, 1, 18, 18}, {6, 2, 0, 1, 1}, {0, 2, 2, 20, 20}, {5, 1, 0, 0, 1}};
  // The rows agree with visible = height - footer - 5: 24 - 1 - 5 = 18, and 6 - 0 - 5 = 1 once the
  // footer is dropped on a small terminal. At height 5 nothing is visible, but the page size stays
  // 1 so that a page key still moves. Height 0 is the unknown size and gives 20 lines with the
  // footer kept.
  for (const auto& [h, lines, footer, visible, page] : rows) {
    SCOPED_TRACE(h);
    const int f = esmPanelFooterHeightFor(h, lines);
    EXPECT_EQ(f, footer);
    EXPECT_EQ(esmPanelVisibleLines(h, f), visible);
    EXPECT_EQ(esmPanelPageSizeFor(h, f), page);
  }
  // Width 0, the unknown size, gives a full panel of 76 columns instead of a collapsed one, and
  // the content width never falls below 1.
  EXPECT_EQ(esmPanelWidth(0), 76);
  EXPECT_EQ(esmPanelContentWidth(3), 1);

  const i18n::Translator tr("en");
  auto objective = [](std::string status, std::string phase) {
    esm::Objective o;
    o.Status = std::move(status);
    o.Phase = std::move(phase);
    return o;
  };
  const std::pair<esm::Objective, std::string> pipelines[] = {
      {objective("active", "critic"),
       "[x] Worker execution -> [>] Critic review -> [ ] Final audit"},
      {objective("complete", "complete"),
       "[x] Worker execution -> [x] Critic review -> [x] Final audit"},
      {objective("paused", "worker"),
       "[!] Worker execution -> [ ] Critic review -> [ ] Final audit"},
      {objective("complete_candidate", ""),
       "[x] Worker execution -> [>] Critic review -> [ ] Final audit"},
  };
  // The current stage is marked "[>]" while work goes on and "[!]" when the objective is paused;
  // stages before it are "[x]". A complete objective has no current stage left. The last case has
  // an empty phase, so its place at the critic comes from the status alone.
  for (const auto& [o, want] : pipelines) EXPECT_EQ(renderESMPipeline(tr, o), want);
  esm::Objective candidate = objective("complete_candidate", "");
  // A candidate stands at the critic, so only the worker stage is done: 1 of 3. The remaining work
  // items are counted in a separate clause and do not change the stage count.
  EXPECT_EQ(esmPanelProgress(tr, candidate), "Progress: 1/3 pipeline stages completed");
  candidate.RemainingWork = {"a", "b"};
  EXPECT_EQ(esmPanelProgress(tr, candidate),
            "Progress: 1/3 pipeline stages completed; 2 work item(s) remaining");
  // The status decides before the phase: a usage-limited objective shows what it waits for,
  // although its phase is still "worker".
  EXPECT_EQ(esmPhaseActivityLabel(tr, objective("usage_limited", "worker")),
            "ESM is waiting for the provider limit to clear");
  EXPECT_EQ(esmPanelNextStep(tr, objective("active", "audit")),
            "A passing audit marks the objective complete; a failure returns it to the worker");
  // Less than a second is shown in milliseconds; above a minute the seconds are padded to two
  // digits, so 61000 ms reads 1m01s.
  EXPECT_EQ(formatDurationMSForPanel(999), "999ms");
  EXPECT_EQ(formatDurationMSForPanel(61000), "1m01s");
}

TEST(BtwTest, HistoryBudgets) {
  auto msg = [](std::string role, std::size_t bytes) {
    provider::Message m;
    m.Role = std::move(role);
    m.Content = std::string(bytes, 'x');
    return m;
  };
  const Time now = Time::FromUnix(1'700'000'000);
  // Two huge messages are passed whole.
  auto two = btwTruncateHistoryTo({msg("user", 5000), msg("assistant", 5000)}, 100, now);
  // 10000 bytes against a budget of 100, and still nothing is cut: with fewer than three messages
  // there is nothing between the head and the end to leave out.
  EXPECT_EQ(two.size(), 2u);
  // Within the budget: unchanged.
  std::vector<provider::Message> fits{msg("user", 10), msg("assistant", 10), msg("user", 10)};
  // Three times 10 bytes equals the budget of 30 exactly, and an exact fit counts as fitting.
  EXPECT_EQ(btwTruncateHistoryTo(fits, 30, now).size(), 3u);
  // Over it: the head, the notice and the newest that fit.
  std::vector<provider::Message> long_history{msg("user", 100), msg("assistant", 100),
                                              msg("user", 300), msg("assistant", 50),
                                              msg("user", 40)};
  // The history has 590 bytes. The first two messages take 200 of the 300, leaving 100; going back
  // from the end, 40 and 50 fit, and the 300 before them does not. That leaves 10 bytes, far less
  // than the notice needs, so the notice is not charged against the budget.
  auto cut = btwTruncateHistoryTo(long_history, 300, now);
  ASSERT_EQ(cut.size(), 5u);
  // The notice speaks as the user. Here it stands between two assistant messages, so the roles
  // still alternate.
  EXPECT_EQ(cut[2].Role, "user");
  EXPECT_EQ(cut[2].Content,
            "[... earlier conversation omitted to keep the side question lightweight ...]");
  // The notice is stamped with the time passed in, which keeps the function free of the clock and
  // its result repeatable.
  EXPECT_EQ(cut[2].Timestamp, now);
  EXPECT_EQ(cut[3].Content.size(), 50u);
  EXPECT_EQ(cut[4].Content.size(), 40u);
  // A last message larger than what is left keeps only the head and the notice.
  auto head_only = btwTruncateHistoryTo(
      {msg("user", 100), msg("assistant", 100), msg("user", 10), msg("assistant", 500)}, 300, now);
  // 100 bytes are left after the head and the newest message has 500. The 10-byte message before
  // it would fit, but it is not taken: collecting stops at the first message that is too large, so
  // the kept end has no gap in it.
  ASSERT_EQ(head_only.size(), 3u);
  // Text blocks count, thinking does not.
  provider::Message blocks;
  blocks.Content = "abc";
  blocks.Contents.push_back(provider::ContentBlock{"text", "12345"});
  provider::ContentBlock thinking;
  thinking.Type = "thinking";
  thinking.Thinking = std::string(100, 't');
  blocks.Contents.push_back(thinking);
  // 3 bytes of content and 5 of the text block make 8; the 100 bytes of thinking add nothing.
  EXPECT_EQ(btwMessageLen(blocks), 8);
}

TEST(BtwTest, ThinkingTailStartsOnACharacter) {
  const std::string text = std::string(1200, 'a');
  EXPECT_EQ(btwTail(text, 500).size(), 500u);
  EXPECT_EQ(btwTail("short", 500), "short");
  // "é" is two bytes: a cut inside it moves past the character.
  const std::string accents = "éééé";
  // The text has 8 bytes. Its last 3 begin at byte 5, inside the third character, so the start
  // moves on to byte 6 and one character of 2 bytes is left. With 4 the start is byte 4, already a
  // boundary. The result can thus be shorter than asked, but not longer.
  EXPECT_EQ(btwTail(accents, 3), "é");
  EXPECT_EQ(btwTail(accents, 4), "éé");
}

// ---- the App with real session files ----

// An App over a temporary sessions folder with sessions of the project and one elsewhere.
struct SessionsFixture {
  // Members are destroyed in reverse order, so the peer goes first, then the App that it refers
  // to, and the folder object last, after the App that works in it.
  testsupport::TempDir dir;
  std::string sessions, project, elsewhere;
  std::shared_ptr<config::Settings> settings = std::make_shared<config::Settings>();
  std::unique_ptr<App> app;
  std::unique_ptr<SideViewsTestPeer> peer;

  SessionsFixture() {
    sessions = (dir / "sessions").string();
    project = (dir / "work").string();
    elsewhere = (dir / "other").string();
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(elsewhere);
    // Set before Start, as the App must look for sessions in the same folder that Make writes to.
    settings->sessionDir = sessions;
  }

  // Creates a session with a chosen id, so that tests can play with id prefixes, and fills it with
  // one message for each text. An empty list gives a session without messages. The returned
  // manager can be handed to Start to make this session the current one.
  std::shared_ptr<session::Manager> Make(const std::string& id, const std::string& cwd,
                                         std::vector<std::string> texts) {
    agentruntime::session::CreateSessionRequest r;
    r.WorkDir = cwd;
    r.SessionDir = sessions;
    r.SessionID = id;
    auto made = agentruntime::session::CreateSession(r);
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Texts take turns: even positions are the user's, odd ones the assistant's. The assistant
      // message is built empty and gets its text as plain content in the next line.
      provider::Message m =
          i % 2 == 0 ? provider::NewUserMessage(texts[i]) : provider::NewAssistantMessage({});
      if (i % 2 == 1) m.Content = texts[i];
      EXPECT_TRUE((*made)->AppendMessage(m));
    }
    // Listings order by the newest entry: keep the sessions' times apart.
    std::this_thread::sleep_for(20ms);
    return *made;
  }

  // Call this after Make, because the session to open comes in as an argument; null starts the App
  // without any session.
  void Start(std::shared_ptr<session::Manager> current) {
    AppOptions options;
    options.settings = settings;
    options.session = std::move(current);
    options.registry = tools::NewRegistryWithConfig({.WorkDir = project, .Tools = {"read"}});
    app = std::make_unique<App>(options);
    // The drawing code needs a size before the first render. The 30 rows given here are the number
    // that the modal and dialog tests calculate with.
    app->Update(term::WindowSizeMsg{100, 30});
    peer = std::make_unique<SideViewsTestPeer>(*app);
  }

  // Reads the listing from the folder again instead of asking the App, so a test can tell a real
  // deletion from one that only left the screen. A failed listing looks the same as an empty one.
  std::vector<std::string> ProjectIDs() {
    auto listed = session::ListForDirDetailed(project, sessions);
    std::vector<std::string> ids;
    if (listed) {
      for (const auto& s : *listed) ids.push_back(s.ID);
    }
    return ids;
  }
};

TEST(SessionsCommandTest, ListSwitchDeleteAndRefusals) {
  SessionsFixture f;
  auto first =
      f.Make("ab12aaaa-0000-4000-8000-000000000001", f.project, {"first question", "first answer"});
  auto second = f.Make("ab34bbbb-0000-4000-8000-000000000002", f.project, {"second question"});
  f.Make("cd56cccc-0000-4000-8000-000000000003", f.elsewhere, {"elsewhere"});
  f.Start(second);

  // The capitals are deliberate input: for /sessions, "LS" must work like "ls".
  f.peer->Command("/sessions LS");
  const std::string listing = f.peer->LastMessage();
  EXPECT_NE(listing.find("Sessions for this project:"), std::string::npos) << listing;
  EXPECT_NE(listing.find("[*] ab34bbbb"), std::string::npos) << listing;
  EXPECT_NE(listing.find("[ ] ab12aaaa"), std::string::npos);
  EXPECT_NE(listing.find("2 msgs"), std::string::npos);
  EXPECT_NE(listing.find(" - first question"), std::string::npos);
  EXPECT_EQ(listing.find("cd56"), std::string::npos) << "another project's session is listed";

  // Ids are matched by prefix. "ab" begins both ab12aaaa and ab34bbbb and is refused rather than
  // resolved to either of them; "ab1", used further down, fits only one.
  f.peer->Command("/sessions set ab");
  EXPECT_EQ(f.peer->LastMessage(), "Ambiguous ID 'ab'. Be more specific.");
  f.peer->Command("/sessions set zz");
  EXPECT_EQ(f.peer->LastMessage(), "No session found matching 'zz'.");
  f.peer->Command("/sessions set");
  EXPECT_EQ(f.peer->LastMessage(), "Usage: /sessions set <id>");
  f.peer->Command("/sessions frobnicate");
  EXPECT_EQ(f.peer->LastMessage(),
            "Unknown subcommand: frobnicate. Use /sessions, or ls, set, clear, del.");
  f.peer->Command("/sessions set ab34bbbb-0000-4000-8000-000000000002");
  EXPECT_EQ(f.peer->LastMessage(), "Already on this session.");

  f.peer->Command("/sessions set ab1");
  EXPECT_EQ(f.peer->CurrentID(), "ab12aaaa-0000-4000-8000-000000000001");
  const auto after = f.peer->Messages();
  EXPECT_EQ(after.back(), "✅ Switched to session ab12aaaa-0000-4000-8000-000000000001 (2 msgs)");
  bool replayed = false;
  // The switched-to history goes to the terminal's scrollback, not into the transcript messages,
  // so it has to be looked for in the printed lines.
  for (const auto& m : f.peer->Printed()) {
    replayed = replayed || m.find("first answer") != std::string::npos;
  }
  EXPECT_TRUE(replayed) << "the switched-to history is shown";
  // None of the previous session's messages may remain in the transcript after the switch.
  for (const auto& m : after) EXPECT_EQ(m.find("second question"), std::string::npos) << m;

  // The current session is never deleted, by its id or a prefix of it.
  for (const std::string arg : {"ab12aaaa-0000-4000-8000-000000000001", "ab1"}) {
    f.peer->Command("/sessions del " + arg);
    EXPECT_EQ(f.peer->LastMessage(),
              "Cannot delete the current session. Switch to another session first.");
  }
  // "rm" works like "del", and "ab3" is long enough to name one session. The listing below proves
  // that the deletion reached the folder.
  f.peer->Command("/sessions rm ab3");
  EXPECT_EQ(f.peer->LastMessage(), "✅ Deleted session ab34bbbb-0000-4000-8000-000000000002.");
  EXPECT_EQ(f.ProjectIDs(), std::vector<std::string>{"ab12aaaa-0000-4000-8000-000000000001"});

  // No session is created yet: the current id is merely empty until a message is sent, so this
  // command leaves no empty session behind.
  f.peer->Command("/sessions new");
  EXPECT_EQ(f.peer->LastMessage(), "✅ New session will be created when you send the next message.");
  EXPECT_EQ(f.peer->CurrentID(), "");
}

TEST(SessionsDialogTest, KeysWrapDeleteAndClose) {
  SessionsFixture f;
  f.Make("aa000000-0000-4000-8000-000000000001", f.project, {"one"});
  f.Make("bb000000-0000-4000-8000-000000000002", f.project, {"two\nlines"});
  auto c = f.Make("cc000000-0000-4000-8000-000000000003", f.project, {"three"});
  f.Start(c);
  f.peer->Command("/sessions");
  ASSERT_TRUE(f.peer->DialogOpen());
  const auto& d = f.peer->Dialog();
  ASSERT_EQ(d.Items.size(), 3u);
  // The cursor starts on the current session, the newest activity first.
  EXPECT_EQ(d.Cursor, 0);
  // This order relies on the short pause in Make, which keeps the three sessions' times apart.
  EXPECT_EQ(d.Items[0].ID, "cc000000-0000-4000-8000-000000000003");
  const std::string drawn = f.peer->RenderDialog();
  EXPECT_NE(drawn.find("Sessions"), std::string::npos);
  EXPECT_NE(drawn.find("two lines"), std::string::npos) << "a preview's newline is a blank";
  EXPECT_NE(drawn.find("Enter switch"), std::string::npos);

  const int start = d.Cursor;
  f.peer->Key(NamedKey(term::KeyType::kDown));
  f.peer->Key(NamedKey(term::KeyType::kDown));
  f.peer->Key(NamedKey(term::KeyType::kDown));
  EXPECT_EQ(f.peer->Dialog().Cursor, start) << "three downs over three rows wrap around";
  f.peer->Key(TypedRunes(U"D"));  // on the current row: refused
  EXPECT_EQ(f.peer->Dialog().Error,
            "Cannot delete the current session. Switch to another session first.");
  EXPECT_EQ(f.peer->Dialog().Items.size(), 3u);
  // Delete the last row: the cursor moves to the new last row.
  while (f.peer->Dialog().Cursor != 2) f.peer->Key(NamedKey(term::KeyType::kDown));
  // A copy, not a reference: the row disappears from Items with the next key, and the message is
  // compared with the id afterwards.
  const std::string victim = f.peer->Dialog().Items[2].ID;
  f.peer->Key(TypedRunes(U"d"));
  EXPECT_EQ(f.peer->Dialog().Items.size(), 2u);
  EXPECT_EQ(f.peer->Dialog().Cursor, 1);
  EXPECT_EQ(f.peer->Dialog().Message, "✅ Deleted session " + victim + ".");
  // The refusal above had set Error; a successful deletion must clear it, or both texts would
  // stand in the dialog together.
  EXPECT_EQ(f.peer->Dialog().Error, "");
  EXPECT_EQ(f.ProjectIDs().size(), 2u);
  // Every key is taken while the dialog is open.
  f.peer->Key(TypedRunes(U"x"));
  EXPECT_EQ(f.app->inputValue(), "");
  f.peer->Key(NamedKey(term::KeyType::kEsc));
  EXPECT_FALSE(f.peer->DialogOpen());
}

TEST(SessionsDialogTest, EnterSwitchesAndCurrentRowOnlyCloses) {
  SessionsFixture f;
  auto a = f.Make("aa000000-0000-4000-8000-00000000000a", f.project, {"alpha question"});
  f.Make("bb000000-0000-4000-8000-00000000000b", f.project, {"beta question", "beta answer"});
  f.Start(a);
  f.peer->Command("/sessions");
  f.peer->Key(NamedKey(term::KeyType::kEnter));
  EXPECT_FALSE(f.peer->DialogOpen());
  EXPECT_EQ(f.peer->LastMessage(), "Already on this session.");
  f.peer->Command("/sessions");
  const auto& items = f.peer->Dialog().Items;
  // Cursor counts rows of the whole listing, while Items holds only the part that was read.
  // Indexing one with the other is right here because two sessions fit in a page that begins at
  // row 0.
  while (items[static_cast<std::size_t>(f.peer->Dialog().Cursor)].ID.starts_with("aa")) {
    f.peer->Key(NamedKey(term::KeyType::kDown));
  }
  f.peer->Key(NamedKey(term::KeyType::kEnter));
  EXPECT_FALSE(f.peer->DialogOpen());
  EXPECT_EQ(f.peer->CurrentID(), "bb000000-0000-4000-8000-00000000000b");
  EXPECT_EQ(f.peer->LastMessage(),
            "✅ Switched to session bb000000-0000-4000-8000-00000000000b (2 msgs)");
}

// The selected row's session id in a drawn dialog, or empty.
std::string SelectedDialogID(const std::string& drawn) {
  const std::size_t at = drawn.find("› ");
  if (at == std::string::npos) return "";
  // Skips the cursor mark by its size in bytes, because "›" takes three bytes in UTF-8, then the
  // blanks and the "*" of the current session. From "› * ab12 ..." this leaves "ab12". Without a
  // blank after the id, substr simply runs to the end of the text.
  std::size_t id = drawn.find_first_not_of(" *", at + std::string_view("› ").size());
  return drawn.substr(id, drawn.find(' ', id) - id);
}

TEST(SessionsDialogTest, ReadsAManySessionFolderAPageAtATime) {
  SessionsFixture f;
  constexpr int kSessions = 130;
  for (int i = 0; i < kSessions; ++i) {
    agentruntime::session::CreateSessionRequest r;
    // Every tenth session belongs to the other folder: 13 of 130, which leaves the 117 rows
    // expected below. It also mixes foreign sessions in among the project's own, so a page cannot
    // be read by position in the whole store.
    r.WorkDir = i % 10 == 9 ? f.elsewhere : f.project;
    r.SessionDir = f.sessions;
    auto made = agentruntime::session::CreateSession(r);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE((*made)->AppendMessage(provider::NewUserMessage("question " + std::to_string(i))));
  }
  // The whole listing, read at once, is what the dialog pages through.
  const std::vector<std::string> listed = f.ProjectIDs();
  const int n = static_cast<int>(listed.size());
  ASSERT_EQ(n, 117);
  // Far from the start, so that opening the dialog has to read a page around the cursor rather
  // than the first one.
  const int current_row = 100;
  auto opened = session::OpenByIDExact(f.sessions, listed[current_row]);
  // Two things can go wrong: the call may fail, or it may succeed and find no such session. The
  // first test covers the error and the second the null pointer.
  ASSERT_TRUE(opened && *opened);
  f.Start(std::shared_ptr<session::Manager>(std::move(*opened)));

  f.peer->Command("/sessions");
  ASSERT_TRUE(f.peer->DialogOpen());
  EXPECT_EQ(f.peer->Dialog().Total, n);
  EXPECT_EQ(f.peer->Dialog().Cursor, current_row) << "the cursor starts on the current session";
  EXPECT_LT(f.peer->Dialog().Items.size(), static_cast<std::size_t>(n)) << "every row was read";
  std::string drawn = f.peer->RenderDialog();
  EXPECT_NE(drawn.find("› * " + listed[current_row]), std::string::npos) << drawn;
  // A height of 30 shows 10 rows. With the cursor at 100 the window is [95, 105), which reads
  // 96-105 when counted from 1.
  EXPECT_NE(drawn.find("Showing 96-105 of 117"), std::string::npos) << drawn;

  // Walks across the pages and both ends: each step selects the listing's next row.
  struct Walk {
    term::KeyType key;
    int steps;
  };
  // The row goes 100 + 30 = 130, which wraps to 13; then 13 - 40 = -27, which wraps to 90; then
  // 15, and last 22. The first walk passes the end of the list and the second its start, and the
  // long walks force new pages to be read in both directions.
  const Walk walks[] = {{term::KeyType::kDown, 30},
                        {term::KeyType::kUp, 40},
                        {term::KeyType::kUp, 75},
                        {term::KeyType::kDown, 7}};
  int row = current_row;
  for (const Walk& w : walks) {
    for (int i = 0; i < w.steps; ++i) {
      f.peer->Key(NamedKey(w.key));
      // Adding n before the remainder keeps the value from going negative: in C++ -1 % 117 is -1,
      // not 116.
      row = (row + (w.key == term::KeyType::kDown ? 1 : -1) + n) % n;
      // Both the cursor number and the drawn row are checked after each step, since a page read at
      // the wrong place could leave the number right and show another session.
      ASSERT_EQ(f.peer->Dialog().Cursor, row);
      ASSERT_EQ(SelectedDialogID(f.peer->RenderDialog()), listed[static_cast<std::size_t>(row)])
          << "row " << row;
    }
  }

  // A deletion far from the first page: the next row takes its place, the count drops.
  ASSERT_NE(listed[static_cast<std::size_t>(row)], listed[current_row]);
  f.peer->Key(TypedRunes(U"d"));
  EXPECT_EQ(f.peer->Dialog().Message,
            "✅ Deleted session " + listed[static_cast<std::size_t>(row)] + ".");
  EXPECT_EQ(f.peer->Dialog().Total, n - 1);
  drawn = f.peer->RenderDialog();
  // The cursor stays on row 22, where the session that was on row 23 has moved up.
  EXPECT_EQ(SelectedDialogID(drawn), listed[static_cast<std::size_t>(row) + 1]) << drawn;
  EXPECT_NE(drawn.find(" of 116"), std::string::npos) << drawn;
  EXPECT_EQ(f.ProjectIDs().size(), static_cast<std::size_t>(n - 1));
  f.peer->Key(NamedKey(term::KeyType::kEnter));
  EXPECT_EQ(f.peer->CurrentID(), listed[static_cast<std::size_t>(row) + 1]);
}

TEST(ToolModalTest, PagingPinningAndTargets) {
  SessionsFixture f;
  f.Start(nullptr);
  // More lines than a page holds, so that there is something to scroll.
  for (int i = 0; i < 60; ++i) f.peer->AddMessage("line " + std::to_string(i));
  f.peer->Key(NamedKey(term::KeyType::kCtrlO));
  ASSERT_TRUE(f.peer->ModalOpen());
  std::string modal = f.peer->Modal();
  EXPECT_NE(modal.find("Agent details"), std::string::npos) << modal;
  // Pinned: the last line shows; the box is exactly the rows above the footer.
  EXPECT_NE(modal.find("line 59"), std::string::npos);
  const int rows = static_cast<int>(std::count(modal.begin(), modal.end(), '\n')) + 1;
  const std::string footer = term::Strip(f.app->renderBuiltinFooter());
  const int footer_lines = static_cast<int>(std::count(footer.begin(), footer.end(), '\n')) + 1;
  // The box fills the rows above the footer exactly; one row more would push the footer or the
  // header off the screen.
  EXPECT_EQ(rows, 30 - footer_lines);
  const int page = f.peer->ModalPageSize();
  // 5 is the chrome of 3 for a single target plus the 2 further rows that the page size formula
  // takes off.
  EXPECT_EQ(page, 30 - footer_lines - 5);
  const int bottom = f.peer->ModalOffset();
  f.peer->Key(NamedKey(term::KeyType::kUp));
  // A step up from the bottom also releases the pin, otherwise the next drawing would jump back to
  // the last line.
  EXPECT_EQ(f.peer->ModalOffset(), bottom - 1);
  EXPECT_FALSE(f.peer->ModalPinned());
  f.peer->Key(NamedKey(term::KeyType::kHome));
  EXPECT_EQ(f.peer->ModalOffset(), 0);
  f.peer->Key(NamedKey(term::KeyType::kPgDown));
  EXPECT_EQ(f.peer->ModalOffset(), page);
  f.peer->Key(NamedKey(term::KeyType::kEnd));
  EXPECT_TRUE(f.peer->ModalPinned());
  modal = f.peer->Modal();
  const int total = 60 + 1;  // the lines and the header's block
  (void)total;
  EXPECT_NE(modal.find("/"), std::string::npos);
  // Ctrl+C does nothing while the modal has the keys.
  f.peer->Key(NamedKey(term::KeyType::kCtrlC));
  EXPECT_TRUE(f.peer->ModalOpen());

  // Targets: main, then the agents; switching wraps both ways.
  f.peer->AddActivity("helper-1", "running");
  f.peer->AddActivity("helper-2", "");
  modal = f.peer->Modal();
  // An agent with an empty state is shown by its id alone, without a trailing blank or brackets.
  EXPECT_NE(modal.find("Main  |  helper-1 running  |  helper-2"), std::string::npos) << modal;
  f.peer->Key(NamedKey(term::KeyType::kLeft));
  // There are three targets now, numbered 0 to 2. Left from 0 wraps to 2, Right brings it back to
  // 0, and the Right after that selects helper-1.
  EXPECT_EQ(f.peer->ModalActive(), 2);
  f.peer->Key(NamedKey(term::KeyType::kRight));
  EXPECT_EQ(f.peer->ModalActive(), 0);
  f.peer->Key(NamedKey(term::KeyType::kRight));
  modal = f.peer->Modal();
  EXPECT_NE(modal.find("helper-1 (subagent) [running]"), std::string::npos) << modal;
  EXPECT_NE(modal.find("(no activity captured yet)"), std::string::npos);
  f.peer->Key(TypedRunes(U"q"));
  EXPECT_FALSE(f.peer->ModalOpen());
  // Closing resets the target from 1 to the main conversation, so the modal opens there the next
  // time.
  EXPECT_EQ(f.peer->ModalActive(), 0);
}

TEST(ToolModalTest, ResumedHistoryIsPrintedOnceAndReadBackForDetails) {
  SessionsFixture f;
  const std::string id = "ef78dddd-0000-4000-8000-000000000004";
  auto made =
      f.Make(id, f.project,
             {"first question", "hostile \x1b[2Janswer", "second question", "second answer"});
  // Index 2 is the third message, "second question". The override is appended as an entry of its
  // own and the old text stays stored, so the replay has to apply it.
  const std::string edited = made->GetReplayState().EntryIDs[2];
  ASSERT_TRUE(made->AppendContentOverride(edited, "edit", "user",
                                          provider::NewUserMessage("edited question")));
  // Gives up the only reference to the manager, so that the session opened next is read back from
  // storage and not shared with this one.
  made.reset();
  // Reopened, as `quarn -c` finds it: the entries come from the database.
  auto reopened = session::OpenByIDExact(f.sessions, id);
  ASSERT_TRUE(reopened) << reopened.error().message();
  f.Start(std::shared_ptr<session::Manager>(std::move(*reopened)));
  // Init is what prints the resumed history to the scrollback; Start alone only sets up the App.
  f.app->Init();

  const std::vector<std::string> lines = {"first question", "hostile answer", "edited question",
                                          "second answer"};
  std::string printed;
  for (const auto& line : f.peer->Printed()) printed += line + "\n";
  for (const auto& line : lines) {
    const auto at = printed.find(line);
    ASSERT_NE(at, std::string::npos) << line << " in " << printed;
    // Searching again from just past the first hit finds a second copy, if there is one.
    EXPECT_EQ(printed.find(line, at + 1), std::string::npos) << line << " printed twice";
  }
  EXPECT_EQ(printed.find("second question"), std::string::npos);
  // "\x1b[2J" tells a terminal to erase the screen. The text around it must survive and the
  // sequence must not reach the terminal, so the unstripped buffer is searched.
  EXPECT_EQ(f.peer->RawPrinted().find("\x1b[2J"), std::string::npos);
  // The old messages are not kept in the transcript as well; the details view has to fetch them
  // again, as the last part checks.
  for (const auto& m : f.peer->Messages()) {
    for (const auto& line : lines) EXPECT_EQ(m.find(line), std::string::npos) << m;
  }

  // The details view reads the history back, in order, before what followed it.
  f.peer->AddMessage("after the history");
  f.peer->Key(NamedKey(term::KeyType::kCtrlO));
  ASSERT_TRUE(f.peer->ModalOpen());
  f.peer->Key(NamedKey(term::KeyType::kHome));
  const std::string modal = f.peer->Modal();
  std::size_t from = 0;
  for (const std::string line : {"first question", "hostile answer", "edited question",
                                 "second answer", "after the history"}) {
    const auto at = modal.find(line, from);
    ASSERT_NE(at, std::string::npos) << line << " in " << modal;
    // Each search starts where the previous line was found, so the loop fails on a wrong order as
    // well as on a missing line.
    from = at;
  }
}

TEST(ToolModalTest, ToolCallsShowInFull) {
  SessionsFixture f;
  f.Start(nullptr);
  agent::Event start;
  start.Type = agent::EventType::kToolExecutionStart;
  start.ToolCallID = "t1";
  start.ToolName = "bash";
  // The command holds a backslash and an "n", not a line feed, and the modal must show the two
  // characters as they were typed.
  start.ToolArgs = tools::ToolArgs{{"command", "printf 'a\\nb'"}};
  f.peer->Event(start);
  // Copying the start event keeps the same call id and arguments, which ties the result to the
  // call that it finishes.
  agent::Event end = start;
  end.Type = agent::EventType::kToolResult;
  std::string output;
  for (int i = 0; i < 40; ++i) output += "output line " + std::to_string(i) + "\n";
  end.ToolResult = output;
  f.peer->Event(end);
  // This result comes without a start event and must still be shown.
  agent::Event edit;
  edit.Type = agent::EventType::kToolResult;
  edit.ToolCallID = "t2";
  edit.ToolName = "edit";
  edit.ToolArgs = tools::ToolArgs{{"path", "a.txt"}};
  // The path in the diff differs from the one in the arguments on purpose: the title has to name
  // the file from the diff.
  edit.ToolDiff =
      tools::FileDiff{.Path = "src/b.txt", .Added = 3, .Deleted = 1, .Unified = "@@ -1 +1 @@"};
  f.peer->Event(edit);
  f.peer->Key(NamedKey(term::KeyType::kCtrlO));
  f.peer->Key(NamedKey(term::KeyType::kHome));
  std::string all;
  // The output is longer than one page, so the text is gathered page by page from the top. Ten
  // rounds are more than needed; at the bottom the extra ones only repeat the last page.
  for (int i = 0; i < 10; ++i) {
    all += f.peer->Modal();
    f.peer->Key(NamedKey(term::KeyType::kPgDown));
  }
  EXPECT_NE(all.find("🔧 [bash] printf 'a\\nb' (succeeded)"), std::string::npos) << all;
  EXPECT_NE(all.find("output line 0"), std::string::npos);
  EXPECT_NE(all.find("output line 39"), std::string::npos);
  EXPECT_NE(all.find("• Edited src/b.txt (+3 -1)"), std::string::npos);
  EXPECT_NE(all.find("--- diff"), std::string::npos);
}

// ---- supervisor mode over a real store ----

TEST(ESMCommandTest, ObjectiveLifecycleToolsAndFooter) {
  SessionsFixture f;
  auto s = f.Make("e5000000-0000-4000-8000-000000000001", f.project, {});
  f.Start(s);
  f.peer->SetMode("plan");  // nothing may run unattended in plan mode
  f.peer->Command("/esm");
  EXPECT_EQ(f.peer->LastMessage(),
            "Enable Supervisor Mode\nStatus: none\n\nCreate one with /esm <objective>.");
  // "pause" takes no argument, so a further word gives the usage line instead of being ignored.
  f.peer->Command("/esm pause now");
  EXPECT_EQ(f.peer->LastMessage(), "Usage: /esm pause");
  f.peer->Command("/esm edit");
  EXPECT_EQ(f.peer->LastMessage(), "Usage: /esm edit <objective>");
  f.peer->Command("/esm resume");
  EXPECT_EQ(f.peer->LastMessage(), "No ESM objective. Create one with /esm <objective>.");
  EXPECT_FALSE(f.peer->ESMToolsRegistered());

  // "Edit" with a capital is not the subcommand "edit": the whole line becomes a new objective.
  // Unlike in /sessions, case matters here.
  EXPECT_FALSE(f.peer->Command("/esm Edit the parser")) << "plan mode starts nothing";
  EXPECT_NE(f.peer->LastMessage().find("Edit the parser"), std::string::npos)
      << f.peer->LastMessage();
  EXPECT_TRUE(f.peer->ESMToolsRegistered());
  EXPECT_TRUE(f.app->isThinking() == false);
  EXPECT_EQ(f.peer->ESMFooter(), "ESM active worker 0");
  f.peer->Command("/esm another");
  EXPECT_EQ(f.peer->LastMessage(),
            "An unfinished ESM objective already exists. Use /esm edit <objective> or /esm clear.");
  f.peer->Command("/esm pause");
  EXPECT_NE(f.peer->LastMessage().find("paused"), std::string::npos);
  EXPECT_TRUE(f.peer->ESMToolsRegistered()) << "a paused objective keeps its tools";
  f.peer->Command("/esm guide look at the tests first");
  EXPECT_NE(f.peer->LastMessage().find("Guidance queued for the next ESM role run."),
            std::string::npos);
  // "status" followed by another word is not read as the subcommand but as the text of a new
  // objective, and that is refused while one exists.
  f.peer->Command("/esm status now");
  EXPECT_EQ(f.peer->LastMessage(),
            "An unfinished ESM objective already exists. Use /esm edit <objective> or /esm clear.");
  f.peer->Command("/esm clear");
  EXPECT_EQ(f.peer->LastMessage(), "Enable Supervisor Mode cleared.");
  EXPECT_FALSE(f.peer->ESMToolsRegistered());
  EXPECT_EQ(f.peer->ESMFooter(), "");
}

TEST(ESMCommandTest, RunAccountingAndUsageLimit) {
  SessionsFixture f;
  auto s = f.Make("e6000000-0000-4000-8000-000000000001", f.project, {});
  f.Start(s);
  f.peer->SetMode("plan");
  f.peer->Command("/esm keep going");
  f.peer->PrepareRun();
  EXPECT_TRUE(f.peer->RunID().starts_with("esm-run-")) << f.peer->RunID();
  provider::Usage usage;
  usage.Input = 100;
  usage.Output = 20;
  f.peer->RecordUsage(usage);
  // Input and output tokens are added: 100 + 20 = 120.
  EXPECT_EQ(f.peer->ESMFooter(), "ESM active worker 120");
  // A rate-limit failure parks the objective and starts nothing; the tools stay.
  f.peer->SetMode("yolo");
  // The mode now allows passes, so the empty command can only come from the usage limit, not from
  // plan mode.
  EXPECT_FALSE(f.peer->FinishRun(Error("429 Too Many Requests: rate limit reached")));
  EXPECT_EQ(f.peer->RunID(), "");
  // Only the first 17 characters are compared, which is the length of "ESM usage_limited"; the
  // token and time parts are left out.
  EXPECT_EQ(f.peer->ESMFooter().substr(0, 17), "ESM usage_limited");
  EXPECT_TRUE(f.peer->ESMToolsRegistered());
  f.app->Update(term::WindowSizeMsg{100, 40});
  f.peer->Key(NamedKey(term::KeyType::kCtrlE));
  const std::string panel = f.peer->Panel();
  EXPECT_NE(panel.find("ESM is waiting for the provider limit to clear"), std::string::npos)
      << panel;
  EXPECT_NE(panel.find("Tokens: 120"), std::string::npos);
  EXPECT_NE(panel.find("Resolve the provider usage limit, then run /esm resume"),
            std::string::npos);
  // A role agent with no activity yet.
  f.peer->SetActiveAgent("esm-run-1-worker");
  // An active agent without an activity entry is shown as starting, so the panel is not blank
  // between the launch and the first event.
  const std::string live = f.peer->Panel();
  EXPECT_NE(live.find("sub-agent is starting"), std::string::npos) << live;
  EXPECT_NE(live.find("esm-run-1-worker [starting]"), std::string::npos);
  f.peer->Key(NamedKey(term::KeyType::kEsc));
  EXPECT_EQ(f.peer->Panel().find("Tokens"), std::string::npos);
}

// After a rejected pass the controller waits 1, 2, 4 and 8 seconds before the next, and the
// user's own step on the objective or the session ends the wait.
TEST(ESMCommandTest, ARejectedPassIsFollowedAfterAGrowingWaitThatTheUserEnds) {
  SessionsFixture f;
  const std::string id = "e7000000-0000-4000-8000-000000000001";
  f.Start(f.Make(id, f.project, {}));
  f.peer->SetMode("plan");
  EXPECT_FALSE(f.peer->Command("/esm keep going"));
  EXPECT_TRUE(f.peer->LastMessage().ends_with(
      "\n\nSupervisor passes start once the mode allows edits (Tab or /mode)."))
      << f.peer->LastMessage();
  // Changed only after the objective exists: creating it in plan mode starts no pass, so the test
  // begins the first run itself.
  f.peer->SetMode("yolo");
  // A second store over the same folder. The rejection written through it reaches the App only by
  // way of storage.
  esm::Store store(f.sessions);
  // The run now tracked has its report rejected; its end schedules the next pass.
  auto rejected_run_ends = [&] {
    // A run must be tracked before this is called, because the rejection is recorded under its id.
    const std::string run = f.peer->RunID();
    EXPECT_TRUE(run.starts_with("esm-run-")) << run;
    EXPECT_TRUE(
        store.RejectWorkerReport(Context::Background(), id, run, "not structured", {}).ok());
    return f.peer->FinishRun(std::nullopt);
  };
  auto waits = [](const term::Cmd& cmd) {
    // A command that is empty or not a timer gives -1 ms, so a missing wait shows up as a failed
    // comparison and not as a call on an empty command.
    return cmd && cmd.kind() == term::Cmd::Kind::kTick
               ? std::chrono::duration_cast<std::chrono::milliseconds>(cmd.tick_after())
               : std::chrono::milliseconds(-1);
  };

  f.peer->PrepareRun();
  term::Cmd next = rejected_run_ends();
  EXPECT_EQ(waits(next), 1000ms);
  EXPECT_EQ(f.peer->RunID(), "");
  // The timer's message is passed to Update by hand, in place of the event loop.
  f.app->Update(next());  // the wait is over: the next step starts
  EXPECT_NE(f.peer->RunID(), "");

  next = rejected_run_ends();
  EXPECT_EQ(waits(next), 2000ms);
  f.peer->Command("/esm guide look at the tests");  // guidance starts it at once
  const std::string guided = f.peer->RunID();
  EXPECT_NE(guided, "");
  // The timer from before the guidance still fires, and its message arrives late. It must be
  // ignored, or a second pass would start beside the guided one.
  EXPECT_FALSE(f.app->Update(next()));
  EXPECT_EQ(f.peer->RunID(), guided) << "the wait that guidance ended starts nothing";

  next = rejected_run_ends();
  EXPECT_EQ(waits(next), 4000ms);
  // A run begun by the user ends the wait just as guidance does, and the late timer must leave its
  // id alone.
  f.peer->PrepareRun();  // the user's own prompt
  const std::string prompted = f.peer->RunID();
  EXPECT_FALSE(f.app->Update(next()));
  EXPECT_EQ(f.peer->RunID(), prompted);

  next = rejected_run_ends();
  EXPECT_EQ(waits(next), 8000ms);
  f.peer->Command("/esm pause");
  EXPECT_FALSE(f.app->Update(next()));
  EXPECT_EQ(f.peer->RunID(), "");
  // Four rejections in a row gave waits of 1, 2, 4 and 8 seconds, each double the one before.
  // Pausing keeps the count.
  EXPECT_EQ(store.Get(Context::Background(), id)->RejectionCount, 4);

  // Resume clears the streak: the pass starts at once and a rejection waits a second again.
  f.peer->Command("/esm resume");
  EXPECT_NE(f.peer->RunID(), "");
  EXPECT_EQ(waits(rejected_run_ends()), 1000ms);
}

TEST(ESMCommandTest, APauseAfterRejectedPassesShowsItsReason) {
  SessionsFixture f;
  const std::string id = "e8000000-0000-4000-8000-000000000001";
  f.Start(f.Make(id, f.project, {}));
  f.peer->SetMode("plan");
  f.peer->Command("/esm keep going");
  esm::Store store(f.sessions);
  // The rejections go straight to the store, so the App does not see the pause happen; the /esm
  // command after the loop has to read the objective afresh.
  for (int i = 1; i <= esm::kMaxConsecutiveRejections; ++i) {
    ASSERT_TRUE(store
                    .RejectWorkerReport(Context::Background(), id, "run-" + std::to_string(i),
                                        "worker report was not structured", {})
                    .ok());
  }
  f.peer->Command("/esm");
  EXPECT_NE(
      f.peer->LastMessage().find("Status: paused\nPaused because: 5 rejected passes in a row"),
      std::string::npos)
      << f.peer->LastMessage();
  EXPECT_EQ(f.peer->ESMFooter(), "ESM paused worker 0 reject 5 (5 rejected passes in a row)");
  f.app->Update(term::WindowSizeMsg{100, 40});
  f.peer->Key(NamedKey(term::KeyType::kCtrlE));
  EXPECT_NE(f.peer->Panel().find("Paused because: 5 rejected passes in a row"), std::string::npos)
      << f.peer->Panel();
  f.peer->Key(NamedKey(term::KeyType::kEsc));
  f.peer->Command("/esm resume");
  // Resuming drops both the reason and the reject count, since the footer leaves out a count of
  // zero.
  EXPECT_EQ(f.peer->ESMFooter(), "ESM active worker 0");
}

// The role agent an abort stops ends its activity line as cancelled, not as running.
TEST(ESMCommandTest, AnAbortedRoleAgentIsShownCancelled) {
  SessionsFixture f;
  f.Start(nullptr);
  f.peer->AddActivity("esm-run-1-worker", "running");
  f.peer->SetActiveAgent("esm-run-1-worker");
  f.peer->AbortPass();
  // The agent id and its activity were planted by hand, so this checks only the bookkeeping of an
  // abort: the line must not stay "running" after its agent has been stopped.
  EXPECT_EQ(f.peer->ActivityState("esm-run-1-worker"), "canceled");
  f.peer->AddActivity("esm-run-2-worker", "done");
  f.peer->SetActiveAgent("esm-run-2-worker");
  f.peer->AbortPass();
  EXPECT_EQ(f.peer->ActivityState("esm-run-2-worker"), "done") << "an ended line keeps its end";
}

TEST(BtwCommandTest, RefusalsLeaveNoOverlay) {
  SessionsFixture f;
  f.Start(nullptr);
  // A question made only of blanks counts as no question.
  f.peer->Command("/btw   ");
  EXPECT_EQ(f.peer->LastMessage(),
            "Usage: /btw <question> — ask a side question without touching the main task");
  EXPECT_FALSE(f.peer->BtwOpen());
  f.peer->Command("/btw what is this?");
  // The App was started without a session, so the agent for the side question cannot be built. The
  // error goes to the transcript and the overlay must not stay open with nothing to answer in it.
  EXPECT_EQ(f.peer->LastMessage(),
            "Failed to build side query agent: TUI session runtime is unavailable");
  EXPECT_FALSE(f.peer->BtwOpen());
}

}  // namespace
}  // namespace quarn::tui::app
