// Mouse, keyboard and form actions on the page.
#include <array>
#include <thread>

#include "internal/util/sprintf.hpp"
#include "internal/util/utf8.hpp"
#include "pkg/browserkit/browser/browser.hpp"

namespace quarn::browser {

namespace {

// Input.dispatchMouseEvent wants viewport coordinates, so element actions bring the element
// into view and measure it there.
constexpr std::string_view kViewportBoxBody =
    "el.scrollIntoView({block: 'center', inline: 'center'}); const r = "
    "el.getBoundingClientRect(); return {x: r.x, y: r.y, width: r.width, height: r.height};";
// Adds the scroll offset to the viewport rectangle, so the box is in page coordinates and
// measuring it leaves the scroll position alone. With r.y at 20 and window.scrollY at 500 the box
// has y 520.
constexpr std::string_view kDocumentBoxBody =
    "const r = el.getBoundingClientRect(); return {x: r.x + window.scrollX, y: r.y + "
    "window.scrollY, width: r.width, height: r.height};";

// An empty text means the key inserts nothing, and Press then sends no text member for it.
struct NamedKey {
  std::string_view key, code;
  int key_code;
  std::string_view text;
};
// Without code and key code the page's handlers (and form submission on Enter) do not see
// these keys as the real thing.
constexpr std::array<NamedKey, 13> kNamedKeys{{
    {"Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", 9, ""},
    {"Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", 46, ""},
    {"Escape", "Escape", 27, ""},
    {"ArrowUp", "ArrowUp", 38, ""},
    {"ArrowDown", "ArrowDown", 40, ""},
    {"ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowRight", "ArrowRight", 39, ""},
    {"Home", "Home", 36, ""},
    {"End", "End", 35, ""},
    {"PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", 34, ""},
}};

// A missing or non-numeric member reads as 0, so an answer without a usable width or height ends
// in ReadBox's empty-box error.
double NumberMember(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

// The body decides the coordinate system; this method just runs it on the element and reads x, y,
// width and height from the returned object. A script error, such as a selector without a match,
// goes to the caller unchanged.
Result<Browser::Box> Browser::ReadBox(const Context& ctx, std::string_view selector,
                                      std::string_view body) {
  auto result = QUARN_TRY(eval(ctx, ElementScript(selector, body)));
  Box box;
  if (result.Result && result.Result->Value && result.Result->Value->is_object()) {
    const ordered_json& v = *result.Result->Value;
    box = Box{NumberMember(v, "x"), NumberMember(v, "y"), NumberMember(v, "width"),
              NumberMember(v, "height")};
  }
  // Both sides must be greater than 0: an element under display:none measures 0 by 0 and has no
  // point to aim at.
  if (!(box.Width > 0 && box.Height > 0)) {
    return Fail(Errorf("element has empty bounding box: %s", selector));
  }
  return box;
}

// Page coordinates, which differ from what mouse events take as soon as the page is scrolled; the
// mouse actions here go through ViewportCenter instead.
Result<Browser::Box> Browser::resolveElementBox(const Context& ctx, std::string_view selector) {
  return ReadBox(ctx, selector, kDocumentBoxBody);
}

// A box at 30,300 of 120 by 80 has its centre at 90,340.
Result<std::pair<double, double>> Browser::resolveElementCenter(const Context& ctx,
                                                                std::string_view selector) {
  Box box = QUARN_TRY(resolveElementBox(ctx, selector));
  return std::pair{box.X + box.Width * 0.5, box.Y + box.Height * 0.5};
}

// Measuring scrolls the element into view first, so the point holds just until the page scrolls or
// its layout changes. Callers use it at once for their mouse event.
Result<std::pair<double, double>> Browser::ViewportCenter(const Context& ctx,
                                                          std::string_view selector) {
  Box box = QUARN_TRY(ReadBox(ctx, selector, kViewportBoxBody));
  return std::pair{box.X + box.Width * 0.5, box.Y + box.Height * 0.5};
}

Status Browser::MouseEvent(const Context& ctx, ordered_json params) {
  QUARN_TRY(getClient()->Send(ctx, "Input.dispatchMouseEvent", params));
  return Ok();
}

Status Browser::KeyEvent(const Context& ctx, ordered_json params) {
  QUARN_TRY(getClient()->Send(ctx, "Input.dispatchKeyEvent", params));
  return Ok();
}

// Sends one press and one release at the same point. The press must succeed before the release is
// tried, and the error text tells which of the two failed.
Status Browser::ClickAt(const Context& ctx, double x, double y,
                        const std::optional<protocol::ClickOptions>& options) {
  // An empty button name means left, and a click count of 0 or less means 1.
  std::string button = options && !options->Button.empty() ? options->Button : "left";
  std::int64_t count = options && options->ClickCount > 0 ? options->ClickCount : 1;
  ordered_json event = {
      {"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", button}, {"clickCount", count}};
  if (auto ok = MouseEvent(ctx, event); !ok) return Fail(Errorf("click press: %w", ok.error()));
  // Holds the button down for Delay milliseconds by blocking the calling thread between the two
  // events.
  if (options && options->Delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options->Delay));
  }
  // The same object is sent again with a new type, so position, button and click count match those
  // of the press.
  event["type"] = "mouseReleased";
  if (auto ok = MouseEvent(ctx, event); !ok) return Fail(Errorf("click release: %w", ok.error()));
  return Ok();
}

Status Browser::Click(const Context& ctx, std::string_view selector,
                      const std::optional<protocol::ClickOptions>& options) {
  auto center = ViewportCenter(ctx, selector);
  if (!center) return Fail(Errorf("click: %w", center.error()));
  return ClickAt(ctx, center->first, center->second, options);
}

Status Browser::DoubleClick(const Context& ctx, std::string_view selector) {
  auto center = ViewportCenter(ctx, selector);
  if (!center) return Fail(Errorf("double-click: %w", center.error()));
  return DoubleClickAt(ctx, center->first, center->second);
}

// The count of 2 travels in a single press and release; ClickAt does not repeat the pair.
Status Browser::DoubleClickAt(const Context& ctx, double x, double y) {
  return ClickAt(ctx, x, y, protocol::ClickOptions{.Button = "left", .ClickCount = 2});
}

// Moves the pointer to the element's centre with no button named, so the page sees plain movement.
Status Browser::Hover(const Context& ctx, std::string_view selector) {
  auto center = ViewportCenter(ctx, selector);
  if (!center) return Fail(Errorf("hover: %w", center.error()));
  return MoveMouse(ctx, center->first, center->second);
}

Status Browser::MoveMouse(const Context& ctx, double x, double y) {
  return MouseEvent(ctx, {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
}

// Presses at the start, moves in equal steps along a straight line and releases at the end point.
Status Browser::Drag(const Context& ctx, std::int64_t steps, double from_x, double from_y,
                     double to_x, double to_y) {
  // Keeps the division below away from zero and makes sure that at least one move reaches the end
  // point.
  if (steps <= 0) steps = 1;
  ordered_json press = {{"type", "mousePressed"},
                        {"x", from_x},
                        {"y", from_y},
                        {"button", "left"},
                        {"clickCount", 1}};
  if (auto ok = MouseEvent(ctx, press); !ok) return Fail(Errorf("drag press: %w", ok.error()));
  // Counts from 1 because the press already stands at the start. Four steps from 0,0 to 100,50
  // give 25,12.5, then 50,25, then 75,37.5, then 100,50.
  for (std::int64_t i = 1; i <= steps; ++i) {
    double t = static_cast<double>(i) / static_cast<double>(steps);
    // The last step takes the end point itself, not the computed sum, so rounding cannot leave it
    // beside the place of the release. The buttons mask of 1 tells the page that the left button
    // is held during the move.
    ordered_json move = {{"type", "mouseMoved"},
                         {"x", i == steps ? to_x : from_x + (to_x - from_x) * t},
                         {"y", i == steps ? to_y : from_y + (to_y - from_y) * t},
                         {"button", "left"},
                         {"buttons", 1}};
    if (auto ok = MouseEvent(ctx, move); !ok) return Fail(Errorf("drag move: %w", ok.error()));
  }
  ordered_json release = {
      {"type", "mouseReleased"}, {"x", to_x}, {"y", to_y}, {"button", "left"}, {"clickCount", 1}};
  if (auto ok = MouseEvent(ctx, release); !ok) {
    return Fail(Errorf("drag release: %w", ok.error()));
  }
  return Ok();
}

// The wheel turns at the viewport's top left corner, so what scrolls depends on the content under
// that point.
Status Browser::Scroll(const Context& ctx, double dx, double dy) {
  return ScrollAt(ctx, 0, 0, dx, dy);
}

// A positive dy moves the page down and a positive dx moves it right.
Status Browser::ScrollAt(const Context& ctx, double x, double y, double dx, double dy) {
  return MouseEvent(ctx,
                    {{"type", "mouseWheel"}, {"x", x}, {"y", y}, {"deltaX", dx}, {"deltaY", dy}});
}

Status Browser::Focus(const Context& ctx, std::string_view selector) {
  QUARN_TRY(eval(ctx, ElementScript(selector, "el.focus(); return true;")));
  return Ok();
}

// Replaces the field's content: focus, select what is there, then insert over the selection.
// Without the selection step, filling "second" after "first" would add to the old text.
Status Browser::Fill(const Context& ctx, std::string_view selector, std::string_view text) {
  if (auto ok = Focus(ctx, selector); !ok) return Fail(Errorf("fill focus: %w", ok.error()));
  // The selecting is done by the selectAll editing command attached to the event, so no modifier
  // key is needed for it.
  ordered_json select_all = {{"type", "keyDown"},
                             {"key", "a"},
                             {"code", "KeyA"},
                             {"commands", ordered_json::array({"selectAll"})}};
  if (auto ok = KeyEvent(ctx, select_all); !ok) {
    return Fail(Errorf("fill select all: %w", ok.error()));
  }
  // The text arrives in one piece, without a key event per character; Type is the method for pages
  // that listen to keys.
  auto inserted = getClient()->Send(ctx, "Input.insertText", ordered_json{{"text", text}});
  if (!inserted) return Fail(Errorf("fill insert: %w", inserted.error()));
  return Ok();
}

// Sends a keyDown and a keyUp per character, so "h\xc3\xa9llo", 6 bytes but 5 characters, makes 10
// events.
Status Browser::Type(const Context& ctx, std::string_view selector, std::string_view text,
                     std::int64_t delay_ms) {
  if (auto ok = Focus(ctx, selector); !ok) return Fail(Errorf("type focus: %w", ok.error()));
  // A positive delay is taken as it is, 0 means the default of 50 ms, and a negative one means no
  // pause.
  auto pause = delay_ms > 0 ? std::chrono::milliseconds(delay_ms)
                            : std::chrono::milliseconds(delay_ms == 0 ? 50 : 0);
  std::string_view rest = text;
  while (!rest.empty()) {
    // Decoding and encoding again keeps a multi-byte character in one event. An invalid byte is
    // sent as U+FFFD, since raw bytes would not be valid JSON text.
    DecodedRune rune = DecodeRune(rest);
    rest.remove_prefix(rune.size);
    std::string character;
    AppendRune(character, rune.rune);
    if (auto ok = KeyEvent(ctx, {{"type", "keyDown"}, {"text", character}}); !ok) {
      return Fail(Errorf("type keydown: %w", ok.error()));
    }
    if (auto ok = KeyEvent(ctx, {{"type", "keyUp"}, {"text", character}}); !ok) {
      return Fail(Errorf("type keyup: %w", ok.error()));
    }
    // The pause follows the last character too: five characters at the default take at least 250
    // ms.
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return Ok();
}

// Looks the name up in kNamedKeys first; other names are sent as they are, with text added when
// they are a single printable character.
Status Browser::Press(const Context& ctx, std::string_view key) {
  ordered_json down = {{"type", "keyDown"}, {"key", key}};
  ordered_json up = {{"type", "keyUp"}, {"key", key}};
  bool named = false;
  for (const auto& k : kNamedKeys) {
    if (k.key != key) continue;
    named = true;
    for (auto* event : {&down, &up}) {
      (*event)["code"] = k.code;
      (*event)["windowsVirtualKeyCode"] = k.key_code;
    }
    // Text goes on the keyDown alone, as that is the event that inserts. For Enter it is the
    // carriage return that makes a form submit.
    if (!k.text.empty()) down["text"] = k.text;
  }
  if (!named) {
    // The decoded character must span the whole name: "a" types itself, while "F5" decodes to F
    // with size 1 out of 2 and gets no text. An empty name fails the size test.
    DecodedRune rune = DecodeRune(key);
    if (rune.size == key.size() && rune.size > 0 && rune.rune != kRuneError &&
        IsPrintRune(rune.rune)) {
      down["text"] = key;
    }
  }
  QUARN_TRY(KeyEvent(ctx, down));
  return KeyEvent(ctx, up);
}

// Clicks just when the state has to change, so the page's click and change handlers run as for a
// user and a second call does nothing.
Status Browser::Check(const Context& ctx, std::string_view selector) {
  QUARN_TRY(eval(ctx, ElementScript(selector, "if (!el.checked) el.click(); return true;")));
  return Ok();
}

Status Browser::Uncheck(const Context& ctx, std::string_view selector) {
  QUARN_TRY(eval(ctx, ElementScript(selector, "if (el.checked) el.click(); return true;")));
  return Ok();
}

// Setting the value from script fires no event, so change is dispatched by hand; it bubbles to
// reach listeners on the form or document. QuoteJSON turns the value into a string literal, so
// quotes in it do not break the script.
Status Browser::Select(const Context& ctx, std::string_view selector, std::string_view value) {
  QUARN_TRY(eval(ctx, ElementScript(selector, Sprintf("el.value = %s; el.dispatchEvent(new "
                                                      "Event('change', {bubbles: true})); "
                                                      "return true;",
                                                      QuoteJSON(value)))));
  return Ok();
}

}  // namespace quarn::browser
