/*
 * Turns key and mouse messages into the names that code and tests compare against. Key::String
 * chooses by the sign of the type's number: control codes go to ControlName, negative values to
 * SpecialName, and function keys are computed from their place in the enum. Typed characters are
 * named by their own text, through Text.
 */
#include "internal/tui/term/key.hpp"

#include "internal/util/utf8.hpp"

namespace quarn::tui::term {
namespace {

// Null means that the type has no fixed name; Key::String relies on that to go on to the function
// keys.
const char* SpecialName(KeyType type) {
  switch (type) {
    case KeyType::kRunes:
      return "runes";
    case KeyType::kSpace:
      return "space";
    case KeyType::kUp:
      return "up";
    case KeyType::kDown:
      return "down";
    case KeyType::kRight:
      return "right";
    case KeyType::kLeft:
      return "left";
    case KeyType::kShiftTab:
      return "shift+tab";
    case KeyType::kHome:
      return "home";
    case KeyType::kEnd:
      return "end";
    case KeyType::kPgUp:
      return "pgup";
    case KeyType::kPgDown:
      return "pgdown";
    case KeyType::kDelete:
      return "delete";
    case KeyType::kInsert:
      return "insert";
    case KeyType::kCtrlUp:
      return "ctrl+up";
    case KeyType::kCtrlDown:
      return "ctrl+down";
    case KeyType::kCtrlRight:
      return "ctrl+right";
    case KeyType::kCtrlLeft:
      return "ctrl+left";
    case KeyType::kShiftUp:
      return "shift+up";
    case KeyType::kShiftDown:
      return "shift+down";
    case KeyType::kShiftRight:
      return "shift+right";
    case KeyType::kShiftLeft:
      return "shift+left";
    case KeyType::kCtrlShiftUp:
      return "ctrl+shift+up";
    case KeyType::kCtrlShiftDown:
      return "ctrl+shift+down";
    case KeyType::kCtrlShiftRight:
      return "ctrl+shift+right";
    case KeyType::kCtrlShiftLeft:
      return "ctrl+shift+left";
    case KeyType::kCtrlHome:
      return "ctrl+home";
    case KeyType::kCtrlEnd:
      return "ctrl+end";
    case KeyType::kShiftHome:
      return "shift+home";
    case KeyType::kShiftEnd:
      return "shift+end";
    case KeyType::kCtrlShiftHome:
      return "ctrl+shift+home";
    case KeyType::kCtrlShiftEnd:
      return "ctrl+shift+end";
    case KeyType::kCtrlPgUp:
      return "ctrl+pgup";
    case KeyType::kCtrlPgDown:
      return "ctrl+pgdown";
    default:
      return nullptr;
  }
}

// Tab, Enter and Esc share their codes with Ctrl+I, Ctrl+M and Ctrl+[, so the switch has to name
// them before the letter rule below sees 9 and 13.
std::string ControlName(int code) {
  switch (code) {
    case 0:
      return "ctrl+@";
    case 9:
      return "tab";
    case 13:
      return "enter";
    case 27:
      return "esc";
    case 28:
      return "ctrl+\\";
    case 29:
      return "ctrl+]";
    case 30:
      return "ctrl+^";
    case 31:
      return "ctrl+_";
    case 127:
      return "backspace";
    default:
      break;
  }
  // Code 3 gives 'a' + 3 - 1 = 'c', hence ctrl+c; 10 gives ctrl+j.
  if (code >= 1 && code <= 26) return std::string("ctrl+") + static_cast<char>('a' + code - 1);
  return "unknown";
}

}  // namespace

std::string Key::Text() const {
  std::string out;
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

std::string Key::String() const {
  std::string name;
  const int code = static_cast<int>(type);
  if (type == KeyType::kRunes) {
    // For a paste this is the whole pasted text, so a pasted "q" has the same name as the typed
    // key; only the paste flag tells them apart.
    name = Text();
  } else if (code >= 0) {
    name = ControlName(code);
  } else if (const char* special = SpecialName(type)) {
    name = special;
  } else if (code <= static_cast<int>(KeyType::kF1) && code >= static_cast<int>(KeyType::kF20)) {
    // Function keys count downwards from kF1 = -34, so kF5 = -38 gives -34 + 38 + 1 = 5. The enum
    // values from kF1 to kF20 must stay consecutive.
    name = "f" + std::to_string(static_cast<int>(KeyType::kF1) - code + 1);
  } else {
    name = "unknown";
  }
  // Alt goes in front of any other modifier, as in alt+ctrl+left, whereas mouse names put ctrl
  // first.
  return alt ? "alt+" + name : name;
}

std::string MouseMsg::String() const {
  std::string s;
  if (ctrl) s += "ctrl+";
  if (alt) s += "alt+";
  if (shift) s += "shift+";
  // Wheel names return here without an action, so a wheel report never reads "wheel up press".
  switch (button) {
    case MouseButton::kWheelUp:
      return s + "wheel up";
    case MouseButton::kWheelDown:
      return s + "wheel down";
    case MouseButton::kWheelLeft:
      return s + "wheel left";
    case MouseButton::kWheelRight:
      return s + "wheel right";
    default:
      break;
  }
  // Indexed by the value of MouseButton, so the order must match the enum. The four blanks after
  // "right" stand for the wheel buttons and keep kBackward at index 8; a new button needs its
  // entry here.
  const char* names[] = {"", "left", "middle",   "right",   "",          "",
                         "", "",     "backward", "forward", "button 10", "button 11"};
  const std::string button_name = names[static_cast<int>(button)];
  const char* action_name = action == MouseAction::kPress     ? "press"
                            : action == MouseAction::kRelease ? "release"
                                                              : "motion";
  // With kNone the action stands alone, as for an X10 release, which does not say which button
  // went up.
  if (button_name.empty()) return s + action_name;
  return s + button_name + " " + action_name;
}

}  // namespace quarn::tui::term
