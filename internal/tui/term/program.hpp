// The model-update-view program: one update thread, commands off it, timers on a wheel,
// input from the terminal, frames through the inline renderer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/tui/term/cmd.hpp"
#include "internal/tui/term/key.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::tui::term {

class Terminal;
class TimerWheel;

/// Run's error when a termination signal (SIGTERM, SIGINT, SIGHUP) ended the program.
inline const ErrorKind kProgramKilled{"program was killed"};

/// An application in the model-update-view style. Init, Update and View are called only on
/// the program's update thread (the thread that calls Run).
class Model {
 public:
  virtual ~Model() = default;
  /// Called once before the first frame; its command runs like Update's.
  virtual Cmd Init() = 0;
  /// Handles one message (a Key, MouseMsg, WindowSizeMsg, FocusMsg, BlurMsg, or a message of
  /// the application's own) and returns the command to run next, or none.
  virtual Cmd Update(const Msg& msg) = 0;
  /// The live area as text; must not change the model.
  virtual std::string View() = 0;
  /// Asked right after View: the view just returned takes the whole screen. It is drawn on
  /// the terminal's alternate screen, so that the screen below comes back as it was when the
  /// view closes.
  virtual bool FullScreen() const { return false; }
};

struct ProgramOptions {
  int input_fd = 0;
  int output_fd = 1;
  /// Read keys from /dev/tty rather than input_fd (standard input may be a pipe).
  bool input_tty = false;
  /// Ask the terminal for focus and blur reports.
  bool report_focus = false;
  /// Install the signal handlers of Terminal (resize, termination, crashes).
  bool catch_signals = true;
  /// Set the process-wide colour profile from the output (see DetectColorProfile).
  bool detect_color = true;
  /// How long a lone ESC waits for the rest of a sequence before it counts as the Esc key.
  std::chrono::milliseconds escape_timeout{50};
  /// The least time between two frames while messages keep coming.
  std::chrono::milliseconds frame_interval{16};
};

/// Runs a model against the terminal.
///
/// Run owns the update loop: it calls Init, then Update for every message and View before
/// each frame (after an Update when no further message waits, and at least every
/// `frame_interval` while messages keep coming). Commands run on a pool of threads that
/// grows whenever every thread is busy, so a command may block for the program's whole life;
/// ticks wait on one timer wheel. Messages from Send, commands and ticks reach Update in the
/// order they arrive.
///
/// Send, Println and Quit are safe from any thread. After the program has ended, Send and
/// Println drop what they are given. The destructor waits for commands still running: the
/// owner must first end what they wait on (close channels, stop servers).
class Program {
 public:
  explicit Program(Model& model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  /// Sets the terminal up, runs the loop until a Quit command, a QuitMsg or a termination
  /// signal, then draws the last frame, moves the cursor below it and restores the
  /// terminal. Returns kProgramKilled after a signal, the terminal's error when it could
  /// not be set up, or a failure when called a second time.
  Status Run();

  /// Queues `msg` for Update; dropped once the program has ended.
  void Send(Msg msg);
  /// Prints `text` above the live area (into the scrollback) before the next frame. Blocks
  /// until the update loop has taken it, or returns at once when the program has ended.
  /// Never call it from the update thread: it would wait for itself.
  void Println(std::string text);
  /// Ends the program as a Quit command would.
  void Quit();
  /// True once Run has ended the loop.
  bool Finished() const;
  /// Cancelled when the program ends; commands that wait may watch it.
  const Context& Done() const { return done_; }

 private:
  struct PrintRequest;
  struct KilledMsg {};
  class Pool;

  void Exec(const Cmd& cmd);
  bool Pop(Msg& out, std::chrono::steady_clock::time_point until, bool wait_forever);
  void PushFront(Msg msg);
  void ReadInput(std::stop_token stop, const Terminal& terminal);
  void End();

  Model& model_;
  const ProgramOptions options_;
  Context done_;
  CancelFunc cancel_done_;
  std::unique_ptr<Pool> pool_;

  mutable std::mutex mu_;
  std::condition_variable cv_;        // a message arrived
  std::condition_variable taken_cv_;  // the loop took a print request
  std::deque<Msg> queue_;             // guarded by mu_
  bool ended_ = false;                // guarded by mu_
  bool ran_ = false;                  // guarded by mu_

  // Touched by the update thread only, while Run is on.
  bool quit_ = false;
  std::unique_ptr<TimerWheel> wheel_;
};

}  // namespace quarn::tui::term
