// The messages the terminal sends: keys, mouse reports, window size, focus and blur.
#pragma once

#include <string>

namespace quarn::tui::term {

/// Key types. Control keys carry their control code (Enter is carriage return 13, Ctrl+J is
/// line feed 10, Backspace is DEL 127, Esc 27); the other keys have negative values.
enum class KeyType : int {
  kNull = 0,  // ctrl+@
  kCtrlA = 1,
  kCtrlB = 2,
  kCtrlC = 3,
  kCtrlD = 4,
  kCtrlE = 5,
  kCtrlF = 6,
  kCtrlG = 7,
  kCtrlH = 8,
  kTab = 9,
  kCtrlJ = 10,
  kCtrlK = 11,
  kCtrlL = 12,
  kEnter = 13,
  kCtrlN = 14,
  kCtrlO = 15,
  kCtrlP = 16,
  kCtrlQ = 17,
  kCtrlR = 18,
  kCtrlS = 19,
  kCtrlT = 20,
  kCtrlU = 21,
  kCtrlV = 22,
  kCtrlW = 23,
  kCtrlX = 24,
  kCtrlY = 25,
  kCtrlZ = 26,
  kEsc = 27,
  kCtrlBackslash = 28,
  kCtrlCloseBracket = 29,
  kCtrlCaret = 30,
  kCtrlUnderscore = 31,
  kBackspace = 127,

  kRunes = -1,  // typed characters, or a bracketed paste
  kSpace = -2,  // the space bar, reported apart from other characters
  kUp = -3,
  kDown = -4,
  kRight = -5,
  kLeft = -6,
  kShiftTab = -7,
  kHome = -8,
  kEnd = -9,
  kPgUp = -10,
  kPgDown = -11,
  kDelete = -12,
  kInsert = -13,
  kCtrlUp = -14,
  kCtrlDown = -15,
  kCtrlRight = -16,
  kCtrlLeft = -17,
  kShiftUp = -18,
  kShiftDown = -19,
  kShiftRight = -20,
  kShiftLeft = -21,
  kCtrlShiftUp = -22,
  kCtrlShiftDown = -23,
  kCtrlShiftRight = -24,
  kCtrlShiftLeft = -25,
  kCtrlHome = -26,
  kCtrlEnd = -27,
  kShiftHome = -28,
  kShiftEnd = -29,
  kCtrlShiftHome = -30,
  kCtrlShiftEnd = -31,
  kCtrlPgUp = -32,
  kCtrlPgDown = -33,
  kF1 = -34,
  kF2 = -35,
  kF3 = -36,
  kF4 = -37,
  kF5 = -38,
  kF6 = -39,
  kF7 = -40,
  kF8 = -41,
  kF9 = -42,
  kF10 = -43,
  kF11 = -44,
  kF12 = -45,
  kF13 = -46,
  kF14 = -47,
  kF15 = -48,
  kF16 = -49,
  kF17 = -50,
  kF18 = -51,
  kF19 = -52,
  kF20 = -53,
};

/// A key press (the key message). `runes` holds the typed characters of kRunes (the whole
/// pasted text for a bracketed paste, carriage returns and line feeds as they came) and the
/// blank of kSpace; `alt` is set when the key came with Alt (an ESC prefix).
struct Key {
  KeyType type = KeyType::kRunes;
  std::u32string runes{};
  bool alt = false;
  bool paste = false;

  /// The key's name: "ctrl+c", "enter", "ctrl+j", "tab", "shift+tab", "esc", "backspace",
  /// "delete", "up", "down", "left", "right", "home", "end", "pgup", "pgdown", "space",
  /// "ctrl+left", "f1" …; typed characters as their text ("q"); with Alt, "alt+" before it.
  std::string String() const;
  /// The runes as UTF-8.
  std::string Text() const;
};

enum class MouseAction { kPress, kRelease, kMotion };
enum class MouseButton {
  kNone,
  kLeft,
  kMiddle,
  kRight,
  kWheelUp,
  kWheelDown,
  kWheelLeft,
  kWheelRight,
  kBackward,
  kForward,
  kButton10,
  kButton11,
};

/// A mouse report (never requested, but parsed when a terminal sends one). Cells from 0.
struct MouseMsg {
  int x = 0;
  int y = 0;
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
  MouseAction action = MouseAction::kPress;
  MouseButton button = MouseButton::kNone;

  /// Such as "ctrl+left press", "wheel up", "release", "motion".
  std::string String() const;
};

/// The terminal's size in cells: sent when the program starts and on every change.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

/// The terminal gained or lost focus (with focus reporting on).
struct FocusMsg {};
struct BlurMsg {};

}  // namespace quarn::tui::term
