/*
 * Checks how raw terminal bytes become key, mouse, focus and blur messages. The table cases go
 * through Decode, which gives each byte string a fresh InputDecoder, and compare the text that
 * Describe makes of the messages. Other tests keep one decoder across several Feed calls, because
 * an unfinished sequence or an open paste stays in it between reads. Flush plays the part of the
 * pause after which the program stops waiting for the rest.
 */
#include "internal/tui/term/input.hpp"

#include <gtest/gtest.h>

#include "internal/tui/term/key.hpp"

namespace quarn::tui::term {
namespace {

std::string Describe(const Msg& msg) {
  // MsgAs yields null when the message holds another type, so control falls through to the next
  // check. The prefix keeps a pasted "a" apart from a typed one, which String names alike.
  if (const auto* k = MsgAs<Key>(msg)) return (k->paste ? "paste:" : "") + k->String();
  if (const auto* m = MsgAs<MouseMsg>(msg)) {
    return "mouse:" + m->String() + "@" + std::to_string(m->x) + "," + std::to_string(m->y);
  }
  if (MsgAs<FocusMsg>(msg)) return "focus";
  if (MsgAs<BlurMsg>(msg)) return "blur";
  return "?";
}

// With flush false the result shows only what Feed released by itself, which is how a test sees
// that bytes are held back.
std::vector<std::string> Decode(std::string_view bytes, bool flush = true) {
  InputDecoder d;
  std::vector<std::string> out;
  for (const auto& m : d.Feed(bytes)) out.push_back(Describe(m));
  if (flush) {
    for (const auto& m : d.Flush()) out.push_back(Describe(m));
  }
  return out;
}

using Names = std::vector<std::string>;

// Modifiers arrive as 1 plus a bit sum: 6 is 1 + shift 1 + ctrl 4. Mouse cells arrive counted from
// 1 and are reported from 0, so 10;5 becomes 9,4. The X10 form adds 32 to each value: the backtick
// is 96 - 32 = 64, wheel up, and ! is 33 - 32 = 1, cell 0.
TEST(InputDecoderTest, ByteSequences) {
  struct Case {
    // A std::string because the NUL case needs an explicit length; a plain C string would end
    // before its only byte.
    std::string bytes;
    Names want;
  } cases[] = {
      // Control codes, told apart by their codes.
      {"\x03", {"ctrl+c"}},
      {"\r", {"enter"}},
      {"\n", {"ctrl+j"}},
      {"\t", {"tab"}},
      {"\x7f", {"backspace"}},
      {"\x08", {"ctrl+h"}},
      {std::string("\0", 1), {"ctrl+@"}},
      {"\x1c", {"ctrl+\\"}},
      // Characters, one key each; the space bar on its own.
      {" ", {"space"}},
      {"ab", {"a", "b"}},
      {"中", {"中"}},
      {"\xff", {"\uFFFD"}},
      // CSI keys, with modifiers.
      {"\x1b[A", {"up"}},
      {"\x1b[B", {"down"}},
      {"\x1b[C", {"right"}},
      {"\x1b[D", {"left"}},
      {"\x1b[1;5D", {"ctrl+left"}},
      {"\x1b[1;5C", {"ctrl+right"}},
      {"\x1b[1;2A", {"shift+up"}},
      {"\x1b[1;3C", {"alt+right"}},
      {"\x1b[1;6B", {"ctrl+shift+down"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x1b[H", {"home"}},
      {"\x1b[F", {"end"}},
      {"\x1b[1~", {"home"}},
      {"\x1b[4~", {"end"}},
      {"\x1b[7~", {"home"}},
      {"\x1b[8~", {"end"}},
      {"\x1b[1;5H", {"ctrl+home"}},
      {"\x1b[2~", {"insert"}},
      {"\x1b[3~", {"delete"}},
      {"\x1b[3;3~", {"alt+delete"}},
      {"\x1b[5~", {"pgup"}},
      {"\x1b[6~", {"pgdown"}},
      {"\x1b[5;5~", {"ctrl+pgup"}},
      {"\x1b[15~", {"f5"}},
      {"\x1b[24~", {"f12"}},
      {"\x1b[1;2P", {"f1"}},
      // SS3 keys (application cursor mode).
      {"\x1bOA", {"up"}},
      {"\x1bOH", {"home"}},
      {"\x1bOP", {"f1"}},
      {"\x1bOS", {"f4"}},
      // Alt as an ESC prefix.
      {"\x1bx", {"alt+x"}},
      {"\x1b\r", {"alt+enter"}},
      {"\x1b\x7f", {"alt+backspace"}},
      {"\x1b ", {"alt+space"}},
      {"\x1b中", {"alt+中"}},
      {"\x1b\x1b[A", {"alt+up"}},
      {"\x1b\x1b", {"alt+esc"}},
      {"\x1b", {"esc"}},
      // Focus, mouse, and what is dropped.
      {"\x1b[I", {"focus"}},
      {"\x1b[O", {"blur"}},
      {"\x1b[<64;10;5M", {"mouse:wheel up@9,4"}},
      {"\x1b[<65;1;1M", {"mouse:wheel down@0,0"}},
      {"\x1b[<0;3;4M", {"mouse:left press@2,3"}},
      {"\x1b[<0;3;4m", {"mouse:left release@2,3"}},
      {"\x1b[<18;3;4M", {"mouse:ctrl+right press@2,3"}},
      {"\x1b[<35;7;2M", {"mouse:motion@6,1"}},
      {"\x1b[M`!!", {"mouse:wheel up@0,0"}},  // X10
      {"\x1b[M#*+", {"mouse:release@9,10"}},  // X10 release
      {"\x1b[?1;2c", {}},                     // a device attributes answer
      {"\x1b[99~x", {"x"}},                   // unknown tilde key
      {"a\x1b[201~b", {"a", "b"}},            // a stray paste end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.bytes), c.want) << testing::PrintToString(c.bytes);
  }
}

TEST(InputDecoderTest, KeyFields) {
  InputDecoder d;
  auto msgs = d.Feed("\x1bq");
  ASSERT_EQ(msgs.size(), 1u);
  const Key* k = MsgAs<Key>(msgs[0]);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->type, KeyType::kRunes);
  EXPECT_EQ(k->runes, U"q");
  EXPECT_TRUE(k->alt);
  EXPECT_FALSE(k->paste);

  msgs = d.Feed(" ");
  // k pointed into the old msgs, which the assignment above replaced, so it must be fetched again
  // before use.
  k = MsgAs<Key>(msgs.at(0));
  EXPECT_EQ(k->type, KeyType::kSpace);
  EXPECT_EQ(k->runes, U" ");
  EXPECT_EQ(MsgAs<Key>(d.Feed("\r").at(0))->type, KeyType::kEnter);
  EXPECT_EQ(MsgAs<Key>(d.Feed("\n").at(0))->type, KeyType::kCtrlJ);
}

TEST(InputDecoderTest, BracketedPasteIsOneKeyHoweverItIsSplit) {
  // Outside a paste the line break, the tab and the colour sequence would be decoded on their own;
  // inside one they must come back byte for byte.
  const std::string text = "fn main() {\r\n\tprint(\"\x1b[31m中\");\n}";
  const std::string bytes = "x\x1b[200~" + text + "\x1b[201~y";
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    // The first cut visits every position, the second every third one from there. Equal cuts make
    // the middle part empty, and cut 3 ends the first part inside the opening marker, after x, ESC
    // and [.
    for (std::size_t cut2 = cut; cut2 <= bytes.size(); cut2 += 3) {
      InputDecoder d;
      std::vector<Msg> msgs;
      for (auto part : {bytes.substr(0, cut), bytes.substr(cut, cut2 - cut), bytes.substr(cut2)}) {
        for (auto& m : d.Feed(part)) msgs.push_back(std::move(m));
      }
      ASSERT_EQ(msgs.size(), 3u) << cut << "/" << cut2;
      EXPECT_EQ(Describe(msgs[0]), "x");
      const Key* paste = MsgAs<Key>(msgs[1]);
      ASSERT_NE(paste, nullptr);
      EXPECT_TRUE(paste->paste);
      EXPECT_EQ(paste->Text(), text) << cut << "/" << cut2;
      EXPECT_EQ(Describe(msgs[2]), "y");
      EXPECT_FALSE(d.InPaste());
    }
  }
}

TEST(InputDecoderTest, AnOpenPasteWaitsThroughFlush) {
  InputDecoder d;
  // The last ESC may be the first byte of the closing marker, so it is held until more bytes
  // settle it.
  EXPECT_TRUE(d.Feed("\x1b[200~abc\x1b").empty());
  EXPECT_TRUE(d.InPaste());
  EXPECT_TRUE(d.Flush().empty());  // the pause between reads does not end it
  // ReadInput polls with a timeout only while Pending is true, so an open paste causes no repeated
  // wake-ups.
  EXPECT_FALSE(d.Pending());
  auto msgs = d.Feed("[201~");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(MsgAs<Key>(msgs[0])->Text(), "abc");
  EXPECT_TRUE(d.Feed("\x1b[200~\x1b[201~").empty());  // an empty paste sends nothing
}

TEST(InputDecoderTest, SequencesSplitAcrossReads) {
  InputDecoder d;
  EXPECT_TRUE(d.Feed("\x1b[1;5").empty());
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(Describe(d.Feed("D").at(0)), "ctrl+left");
  // These are the first two of the three UTF-8 bytes E4 B8 AD.
  EXPECT_TRUE(d.Feed("\xe4\xb8").empty());
  EXPECT_EQ(Describe(d.Feed("\xad").at(0)), "中");
  // The cut falls inside the number 10, so its digits must be joined across reads.
  EXPECT_TRUE(d.Feed("\x1b[<64;1").empty());
  EXPECT_EQ(Describe(d.Feed("0;5M").at(0)), "mouse:wheel up@9,4");
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_EQ(Describe(d.Feed("[B").at(0)), "down");
  EXPECT_FALSE(d.Pending());
}

TEST(InputDecoderTest, FlushResolvesWhatIsHeldBack) {
  // A lone ESC waits for more, then is the Esc key.
  EXPECT_EQ(Decode("\x1b", false), Names{});
  EXPECT_EQ(Decode("\x1b"), Names{"esc"});
  // ESC and the start of a sequence: Alt with the next character, then the rest.
  EXPECT_EQ(Decode("\x1b["), Names{"alt+["});
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(Decode("\x1b[1"), (Names{"alt+[", "1"}));
  EXPECT_EQ(Decode("\x1bO"), Names{"alt+O"});
  // A cut-off character becomes U+FFFD.
  EXPECT_EQ(Decode("\xe4\xb8"), (Names{"\uFFFD", "\uFFFD"}));
}

}  // namespace
}  // namespace quarn::tui::term
