/*
 * Builds the request for a title, reads the streamed answer and picks between that answer and a
 * local fallback. Generate computes the fallback before it asks, and both candidates pass through
 * Normalize, so they obey the same length and edge rules. Nothing is kept between calls.
 */
#include "internal/ai/title/title.hpp"

#include "internal/util/strings.hpp"
#include "internal/util/timefmt.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::title {

namespace {

// All of these are ASCII, so stripping byte by byte can't split a UTF-8 sequence, whose bytes are
// 0x80 or above.
bool isTitleEdge(char c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '`' || c == '#';
}

bool hasText(std::string_view s) { return !TrimSpace(s).empty(); }

}  // namespace

std::string messageText(const provider::Message& message) {
  if (hasText(message.Content)) return message.Content;
  std::string out;
  for (const auto& block : message.Contents) {
    if (!hasText(block.Text)) continue;
    if (!out.empty()) out += ' ';
    out += block.Text;
  }
  return out;
}

std::string Normalize(std::string_view text) {
  std::string line(text);
  // Replaces one for one: "\r\n" leaves two spaces, and inner runs of blanks are not collapsed.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string_view v = TrimSpace(line);
  while (!v.empty() && isTitleEdge(v.front())) v.remove_prefix(1);
  while (!v.empty() && isTitleEdge(v.back())) v.remove_suffix(1);
  // The cut comes after the trimming, so a shortened title may end in a blank: 49 letters followed
  // by " bc" give the 49 letters and one space.
  if (RuneCount(v) <= kMaxTitleRunes) return std::string(v);
  std::u32string runes = ToRunes(v);
  runes.resize(kMaxTitleRunes);
  return FromRunes(runes);
}

std::string Fallback(const std::vector<provider::Message>& messages) {
  for (const auto& m : messages) {
    if (m.Role != "user") continue;
    std::string t = Normalize(messageText(m));
    if (!t.empty()) return t;
  }
  return "";
}

Result<std::string> Generator::Generate(const Context& ctx,
                                        const std::vector<provider::Message>& messages) const {
  if (!Provider) return Fail(ErrNilProvider);
  if (!Model) return Fail(ErrNilModel);
  if (messages.empty()) return Fail(ErrEmptyTitle);
  const std::string fallback = Fallback(messages);

  provider::ChatParams params;
  params.Messages = messages;
  params.Messages.push_back(provider::Message{
      .Role = "user", .Content = std::string(kRequestText), .Timestamp = Time::Now()});
  params.SystemPrompt = std::string(kSystemPrompt);
  params.ModelID = Model->ID;
  params.MaxTokens = 32;

  provider::StreamChannel stream = Provider->Chat(ctx, params);
  std::string buffer;
  std::optional<Error> failed;
  // The stream is read to its end even after an error, so its thread can finish.
  while (auto ev = stream->Recv()) {
    if (failed) continue;
    if (ev->Type == provider::StreamEventType::kTextDelta) {
      buffer += ev->TextDelta;
    } else if (ev->Type == provider::StreamEventType::kError) {
      failed = ev->Error ? *ev->Error : Error(ErrProviderFailed);
    }
  }
  // Text received before the error is dropped, and the provider's error surfaces only when there
  // is no fallback.
  if (failed) {
    if (!fallback.empty()) return fallback;
    return Fail(*failed);
  }
  if (std::string t = Normalize(buffer); !t.empty()) return t;
  if (!fallback.empty()) return fallback;
  return Fail(ErrEmptyTitle);
}

}  // namespace quarn::title
