// Decoding of the bytes a terminal sends into key, mouse and focus messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/tui/term/cmd.hpp"

namespace quarn::tui::term {

/// Turns terminal input into messages: Key (control codes, characters one per message, the
/// space bar as kSpace, CSI and SS3 keys with their modifiers, an ESC prefix as Alt),
/// bracketed pastes as one Key with `paste` set (however the bytes were split across
/// reads), SGR and X10 mouse reports as MouseMsg, and focus reports as FocusMsg and BlurMsg.
/// Unknown escape sequences are dropped. Invalid UTF-8 bytes become U+FFFD.
///
/// A lone ESC or the start of a sequence at the end of the input is held back until more
/// bytes come or the reader calls Flush after a short quiet time. Not thread-safe: one
/// reader owns it.
class InputDecoder {
 public:
  /// Decodes `bytes` after whatever was held back.
  std::vector<Msg> Feed(std::string_view bytes);
  /// Resolves held-back bytes as they stand: a lone ESC is the Esc key, ESC and a partial
  /// sequence are Alt with the next character. An open paste stays open.
  std::vector<Msg> Flush();
  /// True while bytes are held back outside a paste.
  bool Pending() const { return !in_paste_ && !buf_.empty(); }
  bool InPaste() const { return in_paste_; }

 private:
  void Decode(bool force, std::vector<Msg>& out);
  // Decodes one item at buf_[pos]; returns the bytes used, or 0 when more input is needed.
  std::size_t DecodeOne(std::size_t pos, bool force, std::vector<Msg>& out);
  std::size_t DecodeCSI(std::size_t pos, bool force, bool alt, std::vector<Msg>& out);
  std::size_t DecodeSS3(std::size_t pos, bool force, bool alt, std::vector<Msg>& out);
  std::size_t DecodePlain(std::size_t pos, bool force, bool alt, std::vector<Msg>& out);

  std::string buf_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace quarn::tui::term
