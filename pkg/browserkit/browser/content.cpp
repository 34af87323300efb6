// Reading values, text and HTML from the page.
#include "internal/util/sprintf.hpp"
#include "internal/util/utf8.hpp"
#include "pkg/browserkit/browser/browser.hpp"

namespace quarn::browser {

namespace {
// 50 * 1024 bytes, used when no options are given or MaxBytes is 0.
constexpr std::int64_t kDefaultHTMLBytes = 51200;
// Used when the byte budget cannot hold the detailed marker. It is 11 bytes long, and truncateHTML
// relies on that length.
constexpr std::string_view kShortTruncation = "[truncated]";
}  // namespace

// Returns the longest prefix of at most n bytes that does not split a character; a negative n acts
// as 0. For "aé", which is 3 bytes, n = 2 gives "a".
std::string runeAlignedPrefix(std::string_view text, std::int64_t n) {
  if (n < 0) n = 0;
  if (static_cast<std::size_t>(n) >= text.size()) return std::string(text);
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t size = DecodeRune(text.substr(end)).size;
    if (end + size > static_cast<std::size_t>(n)) break;
    end += size;
  }
  return std::string(text.substr(0, end));
}

// Applies a character and a byte budget together. A negative MaxBytes lifts the byte limit, and a
// MaxChars of 0 or less sets no character limit.
std::string truncateHTML(std::string_view text,
                         const std::optional<protocol::HTMLOptions>& options) {
  std::int64_t max_bytes =
      options && options->MaxBytes != 0 ? options->MaxBytes : kDefaultHTMLBytes;
  std::int64_t max_chars = options ? options->MaxChars : 0;
  // One pass counts the characters and finds where the character budget cuts.
  std::size_t chars = 0;
  // Stays at the end unless the budget is reached. With max_chars = 2 and "héy", the third
  // character starts at byte 3, so the cut is 3 and "hé" remains.
  std::size_t char_cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++chars) {
    if (max_chars > 0 && chars == static_cast<std::size_t>(max_chars)) char_cut = i;
    i += DecodeRune(text.substr(i)).size;
  }
  bool over_chars = max_chars > 0 && chars > static_cast<std::size_t>(max_chars);
  bool over_bytes = max_bytes > 0 && text.size() > static_cast<std::size_t>(max_bytes);
  if (!over_chars && !over_bytes) return std::string(text);
  // Reports the sizes before cutting, so the reader can tell how much is missing.
  std::string marker =
      Sprintf("[truncated: %d bytes total, %d chars total, use a narrower selector or GetText]",
              text.size(), chars);
  std::string_view body = over_chars ? text.substr(0, char_cut) : text;
  if (!over_bytes) return std::string(body) + marker;
  auto budget = static_cast<std::size_t>(max_bytes);
  // The character cut may already have left room for the marker, in which case no more text is
  // lost.
  if (budget >= body.size() + marker.size()) return std::string(body) + marker;
  // Reserves the marker's bytes within the budget. For 60000 ASCII bytes under the default, the
  // marker takes 85 and the body is cut to 51115.
  if (budget >= marker.size()) {
    return runeAlignedPrefix(body, max_bytes - static_cast<std::int64_t>(marker.size())) + marker;
  }
  // Ten bytes or fewer cannot hold the short marker, so the text is cut without one; at exactly 11
  // only the marker is returned.
  if (budget <= 10) return runeAlignedPrefix(body, max_bytes);
  return runeAlignedPrefix(body, max_bytes - static_cast<std::int64_t>(kShortTruncation.size())) +
         std::string(kShortTruncation);
}

// An empty optional means the script gave no value, as with undefined; failures carry the "eval: "
// prefix.
Result<std::optional<ordered_json>> Browser::Eval(const Context& ctx, std::string_view script) {
  auto result = eval(ctx, script);
  if (!result) return Fail(Errorf("eval: %w", result.error()));
  if (!result->Result) return std::optional<ordered_json>();
  return std::move(result->Result->Value);
}

Result<std::string> Browser::ReadString(const Context& ctx, std::string script) {
  auto result = QUARN_TRY(eval(ctx, script));
  return resultString(result);
}

// A missing element reads as false, whereas scripts from ElementScript throw. The test is inserted
// as statements and must contain its own return.
Result<bool> Browser::ReadBool(const Context& ctx, std::string_view selector,
                               std::string_view test) {
  auto result = QUARN_TRY(eval(
      ctx, Sprintf("(() => { const el = document.querySelector(%s); if (!el) return false; %s })()",
                   QuoteJSON(selector), test)));
  return resultBool(result);
}

// Falls back to textContent when innerText is empty or undefined, as it is on SVG elements.
Result<std::string> Browser::GetText(const Context& ctx, std::string_view selector) {
  return ReadString(ctx, ElementScript(selector, "return el.innerText || el.textContent || '';"));
}

// Passing no options still applies the default byte limit.
Result<std::string> Browser::GetHTML(const Context& ctx, std::string_view selector) {
  return GetHTMLWithOptions(ctx, selector, std::nullopt);
}

Result<std::string> Browser::GetHTMLWithOptions(
    const Context& ctx, std::string_view selector,
    const std::optional<protocol::HTMLOptions>& options) {
  // An empty selector means the whole document. Truncation happens after the full HTML has been
  // fetched, so it limits the result, not the transfer.
  std::string html = QUARN_TRY(
      ReadString(ctx, selector.empty() ? std::string("document.documentElement.outerHTML")
                                       : ElementScript(selector, "return el.outerHTML;")));
  return truncateHTML(html, options);
}

Result<std::string> Browser::GetValue(const Context& ctx, std::string_view selector) {
  return ReadString(ctx, ElementScript(selector, "return el.value || '';"));
}

// An absent attribute and an empty one both return "".
Result<std::string> Browser::GetAttr(const Context& ctx, std::string_view selector,
                                     std::string_view name) {
  return ReadString(
      ctx, ElementScript(selector, Sprintf("return el.getAttribute(%s) || '';", QuoteJSON(name))));
}

// Checks size, visibility and display only; a fully transparent element still counts as visible.
Result<bool> Browser::IsVisible(const Context& ctx, std::string_view selector) {
  return ReadBool(ctx, selector,
                  "const r = el.getBoundingClientRect(); const s = getComputedStyle(el); return "
                  "r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== "
                  "'none';");
}

Result<bool> Browser::IsEnabled(const Context& ctx, std::string_view selector) {
  // Elements without a disabled property count as enabled.
  return ReadBool(ctx, selector, "return !el.disabled;");
}

Result<bool> Browser::IsChecked(const Context& ctx, std::string_view selector) {
  // The double negation turns undefined, on elements that cannot be checked, into a real boolean,
  // which resultBool requires.
  return ReadBool(ctx, selector, "return !!el.checked;");
}

}  // namespace quarn::browser
