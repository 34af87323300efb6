// The process-wide logger: lines to stderr, each starting with a bracketed component tag,
// as in "[serve] listening on 127.0.0.1:7872".
//
// Messages are written as given. Nothing here redacts: callers must keep secrets (keys,
// tokens, cookies, authorization headers) out of every message they log.
//
// Every function is safe from any thread; lines from different threads never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quarn::log {

enum class Level { kDebug, kInfo, kWarn, kError };

/// "[<component>] <message>" at the given level, dropped when below the current level.
void Write(Level level, std::string_view component, std::string_view message);
inline void Debug(std::string_view component, std::string_view message) {
  Write(Level::kDebug, component, message);
}
inline void Info(std::string_view component, std::string_view message) {
  Write(Level::kInfo, component, message);
}
inline void Warn(std::string_view component, std::string_view message) {
  Write(Level::kWarn, component, message);
}
inline void Error(std::string_view component, std::string_view message) {
  Write(Level::kError, component, message);
}

/// A warning for the user: the line "Warning: <text>", always written whatever the level.
void Warning(std::string_view text);

/// The lowest level written; kInfo at start.
void SetLevel(Level level);
Level GetLevel();
/// --verbose and --debug: true writes debug lines too, false goes back to kInfo.
void SetVerbose(bool verbose);
/// True when debug lines are written; lets callers skip building costly messages.
bool DebugEnabled();

/// Receives every written line (without the line feed) besides stderr, such as serve mode's
/// log hub. Called on the logging thread while the logger's lock is held: it must be quick
/// and must not log itself.
using Sink = std::function<void(Level level, std::string_view line)>;

/// Adds `sink`; the returned function removes it again (call it once, before anything the
/// sink uses is destroyed). After it returns the sink is never called again.
[[nodiscard]] std::function<void()> AddSink(Sink sink);

/// Writes out the lines still queued for stderr (waiting a second at most for an output that
/// does not move); later lines go to stderr directly. For a process that ends with _exit,
/// which skips the exit handlers that would do it.
void FlushBeforeExit();

/// Waits, a second at most, until the lines logged so far are on stderr: for text written to
/// the terminal directly that must come after them, such as a banner after start-up warnings.
void Flush();

/// For tests: while alive, lines that would go to stderr are collected here instead.
/// Only one capture at a time.
class CaptureForTest {
 public:
  CaptureForTest();
  ~CaptureForTest();
  CaptureForTest(const CaptureForTest&) = delete;
  CaptureForTest& operator=(const CaptureForTest&) = delete;

  /// Everything captured so far, each line ending with a line feed.
  std::string Text() const;
};

}  // namespace quarn::log
