// The App's side of the input queue: the timer that ends a burst, the flush that applies it,
// pastes and their markers, and the slash-command suggestions.
#include "internal/tui/app/app.hpp"
#include "internal/tui/commands/suggestions.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

term::Cmd App::inputQueueTick() const {
  return term::Tick(kInputDelay,
                    [](term::TimePoint at) -> term::Msg { return inputQueueTickMsg{at}; });
}

// At most one timer is pending: Queue answers true to the key that finds none running, and the
// keys after it share that timer.
term::Cmd App::queueInput(const term::Key& key) {
  if (!inputQueue_->Queue(key)) return nullptr;
  return inputQueueTick();
}

// A burst still in progress waits another interval. Once it is idle its keys are flushed, and the
// timer ends unless a key was queued after the flush took them, since that key would have no timer
// to apply it.
term::Cmd App::handleInputQueueTick() {
  if (!inputQueue_->Idle()) return inputQueueTick();
  term::Cmd flushed = flushInputQueue();
  if (inputQueue_->StopTickIfEmpty()) return flushed;
  return term::Batch({flushed, inputQueueTick()});
}

// An Enter behind queued keys has to wait to keep its place. With an empty queue the last text key
// decides: if the text was flushed after 16 ms of quiet and Enter comes 50 ms after that key, it
// is still queued.
bool App::shouldQueueEnterForSplitPaste() const {
  if (commandSuggestionsVisible()) return false;
  if (inputQueue_->HasQueued()) return true;
  if (TrimSpace(input_.Value()).empty()) return false;
  return inputQueue_->TextTypedRecently();
}

// A burst that looks like a paste goes in as one text, so its line breaks submit nothing. Other
// bursts are replayed key by key.
term::Cmd App::flushInputQueue() {
  std::vector<InputEvent> events = inputQueue_->Take();
  if (events.empty()) return nullptr;
  if (auto [text, paste] = coalescedSplitPaste(events); paste) {
    handlePaste(text);
    updateCommandSuggestions();
    return nullptr;
  }
  std::vector<term::Cmd> cmds;
  for (const auto& e : events) {
    if (e.msg.type == term::KeyType::kEnter && !e.msg.alt) {
      // The suggestions must match what the earlier keys of this burst left in the editor before
      // Enter acts on it.
      updateCommandSuggestions();
      cmds.push_back(handleInputSubmit());
      continue;
    }
    auto [input, cmd] = input_.Update(e.msg);
    input_ = input;
    cmds.push_back(std::move(cmd));
  }
  updateCommandSuggestions();
  scheduleRender();
  return term::Batch(std::move(cmds));
}

// The timer is left alone: its next tick finds the queue empty and stops.
void App::clearQueuedInput() { inputQueue_->Clear(); }

void App::handlePaste(std::string_view text) {
  input_ = input_.InsertString(pastes_.Insert(text));
  scheduleRender();
}

void App::resetCommandSuggestions() {
  suggest_ = suggest_.SetItems(commands::commandSuggestionItems(translator_.Language())).Update("");
}

bool App::commandPopupBlocked() const {
  return waitingForApproval_ || waitingForQuestion_ || skillMgr_.skillMgrOpen || authDialogOpen() ||
         configPickerOpen();
}

void App::updateCommandSuggestions() {
  commands::commandSuggestions next = commands::commandSuggestionItemsForInputWithTranslator(
      input_.Value(), translator_.Language());
  if (next.use && !commandPopupBlocked()) {
    suggest_ = suggest_.SetItems(std::move(next.items)).Update(next.query);
    return;
  }
  resetCommandSuggestions();
}

bool App::commandSuggestionsVisible() const { return suggest_.Visible(); }

bool App::commandNameInputActive() const { return commands::isCommandNameInput(input_.Value()); }

bool App::commandInputActive() const { return commands::isCommandInput(input_.Value()); }

bool App::applySelectedCommandSuggestion() {
  if (!suggest_.Visible()) return false;
  auto [item, ok] = suggest_.Selected();
  // False also when the editor already holds the item, so the caller can tell that nothing was
  // completed.
  if (!ok || item.Value == input_.Value()) return false;
  input_ = input_.SetValue(item.Value).CursorEnd();
  updateCommandSuggestions();
  scheduleRender();
  return true;
}

}  // namespace quarn::tui::app
