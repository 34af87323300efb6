// Page operations against a real headless browser on loopback pages, and the pure
// formatters they use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/util/http.hpp"
#include "internal/util/sprintf.hpp"
#include "pkg/browserkit/browser/browser.hpp"
#include "pkg/browserkit/browser/test_browser.hpp"
#include "pkg/browserkit/chrome/launcher.hpp"
#include "testsupport/heap_peak.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::browser {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::NavigationOptions;

// --- truncateHTML and runeAlignedPrefix -------------------------------------------------

TEST(TruncateHTML, Budgets) {
  std::string ascii(100, 'x');
  std::string two_byte;  // 30 characters, 60 bytes
  for (int i = 0; i < 30; ++i) two_byte += "\xc3\xa9";
  struct Case {
    std::string name, text;
    std::optional<protocol::HTMLOptions> options;
    std::string want;
  };
  std::string marker100 =
      "[truncated: 100 bytes total, 100 chars total, use a narrower selector or GetText]";
  // The budget covers the marker as well. Out of 50 bytes "[truncated]" takes 11, which leaves 39
  // for text; with two-byte characters 39 would split one, so 38 are kept. At 5 bytes not even the
  // short marker fits. In the last case 10 characters and the 81-byte long marker make 91, within
  // 99.
  std::vector<Case> cases{
      {"no byte budget", ascii, protocol::HTMLOptions{.MaxBytes = -1}, ascii},
      {"within default", ascii, std::nullopt, ascii},
      {"five bytes, no marker", ascii, protocol::HTMLOptions{.MaxBytes = 5}, "xxxxx"},
      {"fifty bytes, short marker", ascii, protocol::HTMLOptions{.MaxBytes = 50},
       std::string(39, 'x') + "[truncated]"},
      {"ten characters", std::string(25, 'y'), protocol::HTMLOptions{.MaxChars = 10},
       std::string(10, 'y') +
           "[truncated: 25 bytes total, 25 chars total, use a narrower selector or GetText]"},
      {"two-byte cut on a boundary", two_byte, protocol::HTMLOptions{.MaxBytes = 5},
       "\xc3\xa9\xc3\xa9"},
      {"two-byte with short marker", two_byte, protocol::HTMLOptions{.MaxBytes = 50},
       two_byte.substr(0, 38) + "[truncated]"},
      {"marker fits after the body", ascii, protocol::HTMLOptions{.MaxBytes = 99, .MaxChars = 10},
       std::string(10, 'x') + marker100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = truncateHTML(c.text, c.options);
    EXPECT_EQ(got, c.want);
    // Checked apart from the expected text, so that a mistaken expectation in the table cannot
    // hide an overrun. Negative values mean no byte limit and are left out.
    if (c.options && c.options->MaxBytes > 0) {
      EXPECT_LE(got.size(), static_cast<size_t>(c.options->MaxBytes));
    }
  }
  // An invalid byte is one character; a cut never splits a valid one.
  EXPECT_EQ(runeAlignedPrefix("a\xff\xc3\xa9", 3), "a\xff");
  // Three bytes would have cut the last character in half and so kept two; with four it fits
  // whole.
  EXPECT_EQ(runeAlignedPrefix("a\xff\xc3\xa9", 4), "a\xff\xc3\xa9");
  EXPECT_EQ(runeAlignedPrefix("abc", -3), "");
  EXPECT_EQ(truncateHTML("\xff\xff\xff", protocol::HTMLOptions{.MaxChars = 2}),
            "\xff\xff[truncated: 3 bytes total, 3 chars total, use a narrower selector or "
            "GetText]");
}

// --- formatAXTree -----------------------------------------------------------------------

ordered_json Node(std::string id, std::string role, std::string name = "",
                  std::vector<std::string> children = {}, ordered_json properties = nullptr) {
  // Builds a node in the form the browser sends it. Callers that need an ignored node flip the
  // flag afterwards.
  ordered_json node = {{"nodeId", id}, {"ignored", false}, {"role", {{"type", "role"}}}};
  node["role"]["value"] = role;
  // An unnamed node lacks the member altogether, which makes the decoder deal with its absence.
  if (!name.empty()) node["name"] = {{"type", "computedString"}, {"value", name}};
  node["childIds"] = children;
  if (!properties.is_null()) node["properties"] = properties;
  return node;
}

ordered_json Prop(std::string name, ordered_json value) {
  // The value is wrapped twice, as in the protocol: a property holds a typed value, and that holds
  // the plain one.
  return {{"name", name}, {"value", {{"type", "x"}, {"value", value}}}};
}

// Takes JSON and not AXNode objects, so the expectations built on it cover the decoder together
// with the formatter.
std::string Format(const ordered_json& nodes, bool interactive) {
  auto decoded = decodeAXNodes(ordered_json{{"nodes", nodes}});
  EXPECT_TRUE(decoded) << decoded.error().message();
  return formatAXTree(*decoded, protocol::SnapshotOptions{.Interactive = interactive});
}

// One node for each kind of line the outline knows: the page, plain content, an editable field, a
// checkbox state, a disabled button, and a generic element that counts as an editor just because
// it is editable.
ordered_json LoginTree() {
  return ordered_json::array({Node("1", "RootWebArea", "Login", {"2", "3", "4", "5", "6"}),
                              Node("2", "heading", "Sign in"),
                              Node("3", "textbox", "Email", {}, {Prop("editable", "plaintext")}),
                              Node("4", "checkbox", "Remember me", {}, {Prop("checked", "true")}),
                              Node("5", "button", "Submit", {}, {Prop("disabled", true)}),
                              Node("6", "generic", "", {}, {Prop("editable", "richtext")})});
}

// Numbers go to interactive nodes in outline order, so the heading has none. The filtered form
// keeps the same numbers and drops the indentation along with the other lines.
TEST(FormatAXTree, LoginOutline) {
  EXPECT_EQ(Format(LoginTree(), false),
            "RootWebArea Login\n"
            "  heading Sign in\n"
            "  [1] textbox Email [editable:plaintext]\n"
            "  [2] checkbox Remember me [true]\n"
            "  [3] button Submit [disabled]\n"
            "  [4] editor [editable:richtext]\n");
  EXPECT_EQ(Format(LoginTree(), true),
            "[1] textbox Email [editable:plaintext]\n"
            "[2] checkbox Remember me [true]\n"
            "[3] button Submit [disabled]\n"
            "[4] editor [editable:richtext]\n");
}

TEST(FormatAXTree, RecordedTrees) {
  // Takes the node by value, so the flag is set on a copy and the argument may be a temporary.
  auto ignored = [](ordered_json node) {
    node["ignored"] = true;
    return node;
  };
  // The count in this message is of nodes that are nobody's child, which is why the trees with a
  // single root say 1.
  const std::string none_found =
      "(no interactive elements found; page has 1 top-level nodes, retry without "
      "interactive=true)";
  struct Case {
    std::string name;
    ordered_json nodes;
    std::string plain, interactive;
  };
  // Pairs worth knowing: checked and expanded are shown even when false, while disabled is shown
  // just when true. A child listed by two parents is written and numbered twice. An id without a
  // node is skipped, and so is a link back to the node itself or an ancestor. An ignored node
  // passes its children up to its parent's level. A tree of ignored nodes alone gives an empty
  // outline, but the filtered form still explains itself.
  std::vector<Case> cases{
      {"empty", ordered_json::array(), "(empty page)", "(empty page)"},
      {"only ignored",
       {ignored(Node("1", "RootWebArea", "", {"2"})), ignored(Node("2", "button", "b"))},
       "",
       none_found},
      {"generic editable",
       {Node("1", "generic", "", {}, {Prop("editable", "plaintext")})},
       "[1] editor [editable:plaintext]\n",
       "[1] editor [editable:plaintext]\n"},
      {"checked false, disabled false, expanded false",
       {Node("1", "checkbox", "c", {},
             {Prop("checked", "false"), Prop("disabled", false), Prop("expanded", false)})},
       "[1] checkbox c [false] [expanded:false]\n",
       "[1] checkbox c [false] [expanded:false]\n"},
      {"editable false then richtext",
       {Node("1", "paragraph", "", {}, {Prop("editable", "false"), Prop("editable", "richtext")})},
       "[1] editor [editable:richtext]\n",
       "[1] editor [editable:richtext]\n"},
      {"headings only",
       {Node("1", "RootWebArea", "", {"2"}), Node("2", "heading", "h")},
       "RootWebArea\n  heading h\n",
       none_found},
      {"duplicated child",
       {Node("1", "RootWebArea", "", {"2", "3"}), Node("2", "list", "", {"4"}),
        Node("3", "list", "", {"4"}), Node("4", "button", "ok")},
       "RootWebArea\n  list\n    [1] button ok\n  list\n    [2] button ok\n",
       "[1] button ok\n[2] button ok\n"},
      {"orphan id",
       {Node("1", "RootWebArea", "", {"9", "2"}), Node("2", "link", "l")},
       "RootWebArea\n  [1] link l\n",
       "[1] link l\n"},
      {"cycle",
       {Node("0", "RootWebArea", "", {"1"}), Node("1", "group", "", {"2"}),
        Node("2", "button", "b", {"1", "2"})},
       "RootWebArea\n  group\n    [1] button b\n",
       "[1] button b\n"},
      {"ignored layout node passes its children on",
       {Node("1", "RootWebArea", "", {"2"}), ignored(Node("2", "none", "", {"3"})),
        Node("3", "button", "b"), ignored(Node("4", "button", "hidden"))},
       "RootWebArea\n  [1] button b\n",
       "[1] button b\n"},
  };
  // Each tree is formatted in both modes, since they share the walk but differ in indentation and
  // in the text for an empty result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Format(c.nodes, false), c.plain);
    EXPECT_EQ(Format(c.nodes, true), c.interactive);
  }
  // A cycle with no way in: every node is somebody's child, so the count is of all nodes.
  EXPECT_EQ(Format({Node("1", "group", "", {"2"}), Node("2", "group", "", {"1"})}, true),
            "(no interactive elements found; page has 2 top-level nodes, retry without "
            "interactive=true)");
}

// A chain of 20000 nodes would overflow the stack of a walk that calls itself once per level, so
// getting through it shows that depth costs heap memory instead.
TEST(FormatAXTree, DeepChainNeedsNoCallStack) {
  constexpr int kDepth = 20000;
  std::vector<AXNode> nodes(kDepth);
  for (int i = 0; i < kDepth; ++i) {
    nodes[i].NodeID = std::to_string(i);
    // The last node is the one button, so the filtered outline has a single line however long the
    // way down to it is.
    nodes[i].Role = AXValue{"role", i + 1 == kDepth ? "button" : "group"};
    if (i + 1 < kDepth) nodes[i].ChildIDs = {std::to_string(i + 1)};
  }
  nodes.back().ChildIDs = {"5", std::to_string(kDepth - 2)};  // leads back up
  EXPECT_EQ(formatAXTree(nodes, protocol::SnapshotOptions{.Interactive = true}), "[1] button\n");
  // Unfiltered, every line is indented by its depth: the outline stops at 100 levels unless
  // the options ask for more, and says so.
  nodes.resize(2000);
  // The chain is now 2000 groups, with the old button gone. Of these two links, 7 leads back to an
  // ancestor, and 0 names nothing once the first node is renamed below.
  nodes.back().ChildIDs = {"0", "7"};
  nodes.front().NodeID = "root";
  std::string plain = formatAXTree(nodes, std::nullopt);
  // One line for each of the 100 levels plus the notice. Levels count from 0, so the last group
  // line is indented by 2 * 99 spaces.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 101);
  EXPECT_TRUE(plain.ends_with(std::string(2 * 99, ' ') +
                              "group\n[outline cut below depth 100: ask for a larger depth to "
                              "see more]\n"));
  // The same sum with another limit: 300 lines and the notice.
  std::string deeper = formatAXTree(nodes, protocol::SnapshotOptions{.Depth = 300});
  EXPECT_EQ(std::count(deeper.begin(), deeper.end(), '\n'), 301);
  // The limit equals the length of the chain, so nothing is left out and no notice may appear.
  EXPECT_EQ(formatAXTree(nodes, protocol::SnapshotOptions{.Depth = 2000}).find("cut below"),
            std::string::npos);
}

// Replies built to blow the outline up: a chain deeper than any page, and lists that name
// each child twice, level after level, so that every level would double the text. The
// outline stays near its budget and says where it was cut.
TEST(FormatAXTree, HostileTreesStayWithinTheBudget) {
  // The 262144 bytes named in the cut notice below; the two have to change together.
  constexpr std::size_t kBudget = 256 * 1024;
  // Makes a single line of descent. With twice set, a node lists its one child two times, which
  // doubles the number of paths at each level while the reply stays small.
  auto chain = [](int depth, bool twice, std::string leaf_role) {
    std::vector<AXNode> nodes(depth);
    for (int i = 0; i < depth; ++i) {
      nodes[i].NodeID = std::to_string(i);
      nodes[i].Role = AXValue{"role", i + 1 == depth ? leaf_role : "group"};
      nodes[i].Name = AXValue{"computedString", "level " + std::to_string(i)};
      if (i + 1 < depth) nodes[i].ChildIDs = {std::to_string(i + 1)};
      if (twice && i + 1 < depth) nodes[i].ChildIDs.push_back(std::to_string(i + 1));
    }
    return nodes;
  };
  // Two nodes a level, each listing both of the next level: a lattice of 2^levels paths.
  auto lattice = [](int levels) {
    // For 40 levels this makes 80 nodes and a root, yet a walk that followed each path to its end
    // would meet the lowest level 2^40 times.
    std::vector<AXNode> nodes;
    for (int level = 0; level < levels; ++level) {
      for (char side : {'a', 'b'}) {
        AXNode node;
        node.NodeID = std::string(1, side) + std::to_string(level);
        node.Role = AXValue{"role", level + 1 == levels ? "button" : "group"};
        if (level + 1 < levels) {
          node.ChildIDs = {"a" + std::to_string(level + 1), "b" + std::to_string(level + 1)};
        }
        nodes.push_back(std::move(node));
      }
    }
    // The root is appended last, so the formatter cannot take the first node of the list for the
    // top of the tree.
    AXNode root;
    root.NodeID = "root";
    root.Role = AXValue{"role", "RootWebArea"};
    root.ChildIDs = {"a0", "b0"};
    nodes.push_back(std::move(root));
    return nodes;
  };
  struct Case {
    std::string name;
    std::vector<AXNode> nodes;
    protocol::SnapshotOptions options;
    // Compared as a part of the last line, so a case may give just the telling words of the
    // notice.
    std::string last_line;  // empty: not cut
  };
  const std::string bytes_cut =
      "[outline cut at 262144 bytes: ask for interactive=true or a smaller depth]\n";
  std::vector<Case> cases;
  // The first case stops at the default depth. In the second the depth is no limit, but
  // indentation grows by two spaces a level, so the text grows with the square of the depth and
  // meets the byte budget after roughly 500 levels. The doubling and lattice cases must come out
  // whole, which works just if repeated children are not expanded again.
  cases.push_back({"20000 deep", chain(20000, false, "button"), {}, "below depth 100"});
  cases.push_back(
      {"20000 deep, depth asked", chain(20000, false, "button"), {.Depth = 1000000}, bytes_cut});
  cases.push_back({"doubling", chain(20, true, "button"), {}, ""});
  cases.push_back({"doubling, filtered", chain(40, true, "button"), {.Interactive = true}, ""});
  cases.push_back({"lattice", lattice(40), {}, ""});
  cases.push_back({"lattice, filtered", lattice(40), {.Interactive = true}, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    std::string outline = formatAXTree(c.nodes, c.options);
    // Far more than the work needs; it is there to catch a walk that grows exponentially, which
    // would not end within it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Leaves 64 KiB above the budget for what is written around the cut, such as the notice.
    EXPECT_LE(outline.size(), kBudget + 64 * 1024);
    if (c.last_line.empty()) {
      EXPECT_EQ(outline.find("[outline cut"), std::string::npos);
    } else {
      // Starting the search at size - 2 steps over the final line break, so it finds the one
      // before the last line. For "a\nb\n" it starts at index 2 and finds index 1, which leaves
      // "\nb\n".
      EXPECT_NE(outline.substr(outline.rfind('\n', outline.size() - 2)).find(c.last_line),
                std::string::npos)
          << outline.substr(outline.size() - std::min<std::size_t>(outline.size(), 200));
    }
  }
  // A doubling list is written once per listing, its children under the first only.
  EXPECT_EQ(formatAXTree(chain(3, true, "button"), std::nullopt),
            "group level 0\n"
            "  group level 1\n"
            "    [1] button level 2\n"
            "    [2] button level 2\n"
            "  group level 1\n");
  // One name longer than the budget is cut within it.
  std::vector<AXNode> long_name = chain(1, false, "heading");
  // Twice the budget in a single name, so a check made just between lines would let it through.
  long_name[0].Name = AXValue{"computedString", std::string(kBudget * 2, 'x')};
  std::string cut = formatAXTree(long_name, std::nullopt);
  // The text up to the budget, one line break and the notice: nothing else may be added.
  EXPECT_LE(cut.size(), kBudget + 1 + bytes_cut.size());
  EXPECT_TRUE(cut.ends_with(bytes_cut));
}

// Guards the memory use on a big page: decoding and formatting together may take three times the
// size of the reply's JSON text at their peak.
TEST(FormatAXTree, LargeTreeStaysWithinThreeTimesTheReply) {
  // Shaped as the browser sends it: with the members the outline does not read.
  ordered_json nodes = ordered_json::array();
  // Makes a tree with four children per node: node 1 has the children 5 to 8, and parentId undoes
  // the sum, as (5 - 1) / 4 and (8 - 1) / 4 are both 1.
  for (int i = 0; i < 5000; ++i) {
    std::vector<std::string> children;
    for (int c = i * 4 + 1; c <= i * 4 + 4 && c < 5000; ++c) children.push_back(std::to_string(c));
    // Every third node is generic. With a name it still gets its own line, which the line count
    // below relies on.
    ordered_json node = Node(std::to_string(i), i % 3 ? "button" : "generic",
                             "node " + std::to_string(i), children, {Prop("focusable", true)});
    node["chromeRole"] = {{"type", "internalRole"}, {"value", 88}};
    node["name"]["sources"] =
        ordered_json::array({{{"type", "relatedElement"}, {"attribute", "aria-labelledby"}},
                             {{"type", "attribute"}, {"attribute", "aria-label"}}});
    if (i > 0) node["parentId"] = std::to_string((i - 1) / 4);
    node["backendDOMNodeId"] = i + 2;
    nodes.push_back(std::move(node));
  }
  ordered_json reply = {{"nodes", nodes}};
  // Measured on the serialised text, which is what arrives from the browser, not on the larger
  // parsed object.
  size_t text_size = WriteJSON(reply).size();
  std::string outline;
  // The reply is built before the measurement begins, so the peak covers the decoded nodes and the
  // outline. The outline lives outside the lambda to be looked at afterwards.
  size_t peak = testsupport::PeakHeapDuring([&] {
    auto decoded = decodeAXNodes(reply);
    ASSERT_TRUE(decoded);
    outline = formatAXTree(*decoded, std::nullopt);
  });
  // One line per node shows that the memory limit was not met by cutting the outline short.
  EXPECT_EQ(std::count(outline.begin(), outline.end(), '\n'), 5000);
  EXPECT_LE(peak, 3 * text_size) << "reply " << text_size;
}

// --- the browser ------------------------------------------------------------------------

constexpr std::string_view kFormPage = R"html(<title>Login</title>
<body style="margin:0">
<form id="f" action="/submitted" method="get">
  <h1>Sign in</h1>
  <input id="email" name="q" aria-label="Email">
  <label><input type="checkbox" id="remember">Remember me</label>
  <select id="sel"><option value="a">A</option><option value="b">B</option></select>
  <button id="go">Submit</button>
  <div id="notes" contenteditable="true">notes</div>
</form>
<div id="hov" style="width:60px;height:40px">hover me</div>
<div id="box" style="position:absolute;left:30px;top:300px;width:120px;height:80px;background:red"></div>
<div id="gone" style="display:none"><span id="inner">x</span></div>
<div id="clear" style="opacity:0;width:10px;height:10px"></div>
<script>
  window.events = [];
  function log(e) { events.push(e); fetch('/log', {method: 'POST', body: e}); }
  document.getElementById('go').addEventListener('click', (e) => { e.preventDefault(); log('click'); });
  document.getElementById('go').addEventListener('dblclick', () => log('dblclick'));
  document.getElementById('hov').addEventListener('mouseover', () => log('mouseover'));
  document.getElementById('remember').addEventListener('click', () => log('check'));
  document.addEventListener('change', (e) => log('change ' + e.target.id + '=' + e.target.value));
  for (const t of ['keydown', 'keyup'])
    document.getElementById('email').addEventListener(t, () => log(t));
  document.addEventListener('pointermove', (e) => {
    if (e.buttons) events.push('move ' + e.clientX + ',' + e.clientY);
  });
</script></body>)html";

// The button lies 3000 pixels down with another 3000 below it, so the page can be scrolled to
// either side of it. Its click reports to the server.
constexpr std::string_view kLongPage = R"html(<title>long</title><body style="margin:0">
<div style="height:3000px"></div>
<button id="far" onclick="fetch('/log', {method: 'POST', body: 'far'})">far</button>
<div id="cover" style="height:3000px"></div></body>)html";

// The field has a name, so what was typed shows up in the query of the submitted address.
constexpr std::string_view kEnterPage = R"html(<title>enter</title>
<form action="/submitted" method="get"><input id="q" name="q"><button>send</button></form>)html";

// Runs the page operations in a launched browser against pages from a local test server. Handlers
// in the form page record what they see in two places: the events array, which gives the order,
// and posts to /log, which can be awaited from outside the page.
class PageOperationsTest : public LaunchedBrowserTest<PageOperationsTest> {
 public:
  static std::vector<std::string> Switches() { return {"about:blank"}; }

  static void Serve(testsupport::HttpTestServer& site) {
    auto html = [](std::string_view body) {
      return testsupport::Text(200, std::string(body), "text/html");
    };
    site.On("GET", "/form", html(kFormPage));
    site.On("GET", "/long", html(kLongPage));
    site.On("GET", "/enter", html(kEnterPage));
    site.On("GET", "/submitted", html("<title>done</title>"));
    // Has no content to return; the request itself, kept in the server's list, is what Logged
    // looks for.
    site.On("POST", "/log", testsupport::Text(204, ""));
    site.On("GET", "/a", html("<title>A</title><p>page a</p>"));
    // The opening tag has 14 bytes and the closing one 6, so the element's HTML is exactly 60000
    // bytes long.
    site.On("GET", "/big", html("<div id=\"big\">" + std::string(59980, 'a') + "</div>"));
  }

 protected:
  // Waits for the load event, so the page's scripts have run and its handlers are in place when
  // this returns. A failed assertion here leaves just this helper; the calling test goes on with
  // the failure recorded.
  void Go(std::string_view path) {
    auto went = page_->Navigate(ctx_, Url(path), NavigationOptions{.WaitUntil = "load"});
    ASSERT_TRUE(went) << went.error().message();
  }

  // Folds the possible outcomes into one string, so a test can compare it directly: strings come
  // back bare, other values as JSON, undefined as "<absent>" and a failure with "error: " in
  // front.
  std::string Js(std::string_view script) {
    auto value = page_->Eval(ctx_, script);
    if (!value) return "error: " + value.error().message();
    if (!*value) return "<absent>";
    return (*value)->is_string() ? (*value)->get<std::string>() : WriteJSON(**value);
  }

  // Bodies of the /log posts since `from`, waiting up to 5 s for `want` to show up.
  bool Logged(std::string_view want, size_t from = 0) {
    for (int i = 0; i < 100; ++i) {
      // Fetched anew in each round, as the posts arrive while this loop runs. Starting at from
      // keeps equal posts of earlier steps from counting.
      auto requests = site_->requests();
      for (size_t k = from; k < requests.size(); ++k) {
        if (requests[k].path == "/log" && requests[k].body == want) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The names in the order the handlers ran, which the posts to /log cannot promise because they
  // are separate requests.
  std::string Events() { return Js("events.join('|')"); }

  Context ctx_ = Context::Background();
};

// The target is off screen both times, first below the viewport and then above it. A click that
// used page coordinates, or did not scroll, would miss it.
TEST_F(PageOperationsTest, ClickOnAScrolledPageHitsTheElement) {
  Go("/long");
  ASSERT_EQ(Js("String(scrollY)"), "0");
  // Taken before the click, so the post cannot slip in ahead of the mark.
  size_t from = site_->request_count();
  ASSERT_TRUE(page_->Click(ctx_, "#far"));
  EXPECT_TRUE(Logged("far", from));
  // Once more from further down: the element is above the viewport now.
  ASSERT_TRUE(page_->Eval(ctx_, "scrollTo(0, 5000)"));
  // A fresh mark is needed here: the first click's post has the same body and would satisfy the
  // check at once.
  from = site_->request_count();
  ASSERT_TRUE(page_->Click(ctx_, "#far"));
  EXPECT_TRUE(Logged("far", from));
}

// An action on an element that is missing or has no size must fail with its own name in front of
// the reason, and must not send input to the page.
TEST_F(PageOperationsTest, ElementErrorsStopTheAction) {
  Go("/form");
  auto missing = page_->Click(ctx_, "#nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(
      "click: runtime exception: Error: Element not found: #nope"))
      << missing.error().message();
  // The element exists, so this error comes from measuring it and not from the lookup.
  auto empty = page_->Click(ctx_, "#gone");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "click: element has empty bounding box: #gone");
  // The span is hidden through its parent and still measures as empty.
  EXPECT_EQ(page_->Hover(ctx_, "#inner").error().message(),
            "hover: element has empty bounding box: #inner");
  EXPECT_TRUE(page_->Fill(ctx_, "#nope", "x").error().message().starts_with("fill focus: "));
  EXPECT_TRUE(page_->Type(ctx_, "#nope", "x", -1).error().message().starts_with("type focus: "));
  // The form page's handlers would have noted a stray click or key, so an empty list shows that
  // each action stopped at its first step.
  EXPECT_EQ(Events(), "");
}

TEST_F(PageOperationsTest, MouseActions) {
  Go("/form");
  size_t from = site_->request_count();
  // The Hover that follows is sent on the same connection after the double click has been
  // answered, which fixes the order expected below.
  ASSERT_TRUE(page_->DoubleClick(ctx_, "#go"));
  ASSERT_TRUE(page_->Hover(ctx_, "#hov"));
  EXPECT_TRUE(Logged("dblclick", from));
  EXPECT_TRUE(Logged("mouseover", from));
  // One press and one release, both with a count of 2: a single click event, then dblclick.
  EXPECT_EQ(Events(), "click|dblclick|mouseover");

  ASSERT_TRUE(page_->Eval(ctx_, "events = []"));
  // The page notes pointer moves just while a button is held, so these entries also prove that the
  // moves carry the buttons mask. The press at 0,0 is not among them, being no move.
  ASSERT_TRUE(page_->Drag(ctx_, 4, 0, 0, 100, 50));
  EXPECT_EQ(Events(), "move 25,12.5|move 50,25|move 75,37.5|move 100,50");
}

// Covers the two ways of entering text and the form controls, and counts the events the page
// receives along the way.
TEST_F(PageOperationsTest, KeyboardAndFormActions) {
  Go("/form");
  ASSERT_TRUE(page_->Fill(ctx_, "#email", "first"));
  ASSERT_TRUE(page_->Fill(ctx_, "#email", "second"));
  EXPECT_EQ(page_->GetValue(ctx_, "#email").value(), "second");
  // Clears both the field and the record: the field so that Type starts from nothing, and the
  // events so that their number can be checked.
  ASSERT_TRUE(page_->Eval(ctx_, "events = []; document.getElementById('email').value = ''"));

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(page_->Type(ctx_, "#email", "h\xc3\xa9llo", 0));
  // The delay of 0 selects 50 ms, which is slept after each of the five characters, the last one
  // included.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(page_->GetValue(ctx_, "#email").value(), "h\xc3\xa9llo");
  // A keydown and a keyup for each of the five characters; the two-byte one counts once.
  EXPECT_EQ(Js("String(events.length)"), "10");
  // The lone byte is no valid character and arrives as U+FFFD, whose UTF-8 form is the three bytes
  // expected below. The delay of -1 types without a pause.
  ASSERT_TRUE(page_->Type(ctx_, "#email", "\xff", -1));
  EXPECT_EQ(page_->GetValue(ctx_, "#email").value(), "h\xc3\xa9llo\xef\xbf\xbd");

  ASSERT_TRUE(page_->Eval(ctx_, "events = []"));
  ASSERT_TRUE(page_->Check(ctx_, "#remember"));
  // Repeated on purpose: the box is already checked, so this call must add nothing to the events
  // compared at the end.
  ASSERT_TRUE(page_->Check(ctx_, "#remember"));
  EXPECT_TRUE(page_->IsChecked(ctx_, "#remember").value());
  ASSERT_TRUE(page_->Uncheck(ctx_, "#remember"));
  EXPECT_FALSE(page_->IsChecked(ctx_, "#remember").value());
  ASSERT_TRUE(page_->Select(ctx_, "#sel", "b"));
  // One pair for Check, one for Uncheck and one change for Select. Both checkbox entries say "on"
  // because that is the default value of a checkbox without a value attribute, whatever its state.
  EXPECT_EQ(Events(), "check|change remember=on|check|change remember=on|change sel=b");
}

// Shows that Press sends Enter in a form the browser acts on, and that single characters and
// editing keys change a field.
TEST_F(PageOperationsTest, EnterSubmitsTheForm) {
  Go("/enter");
  ASSERT_TRUE(page_->Fill(ctx_, "#q", "hi there"));
  size_t from = site_->request_count();
  ASSERT_TRUE(page_->Press(ctx_, "Enter"));
  bool seen = false;
  // Looks for up to 5 s, since the submission starts a page load that Press does not wait for.
  for (int i = 0; i < 100 && !seen; ++i) {
    auto requests = site_->requests();
    for (size_t k = from; k < requests.size(); ++k) {
      // The form encodes the space as a plus sign, so the query shows that the typed text was
      // submitted whole.
      seen = seen || (requests[k].path == "/submitted" && requests[k].query == "q=hi+there");
    }
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen);
  // The submitted page is loaded before the next navigation, so its load cannot end that one.
  ASSERT_TRUE(page_->WaitForURL(ctx_, "/submitted", 10000));
  // The address changes before the document is complete, so the state is asked for as well, for up
  // to 10 s.
  for (int i = 0; i < 200; ++i) {
    auto state = page_->Eval(ctx_, "document.readyState");
    if (state && *state && **state == "complete") break;
    std::this_thread::sleep_for(50ms);
  }

  // A printable key name types itself; Backspace edits.
  Go("/enter");
  ASSERT_TRUE(page_->Focus(ctx_, "#q"));
  // The field goes from "a" to "ab", back to "a" and on to "ac".
  for (auto key : {"a", "b", "Backspace", "c"}) ASSERT_TRUE(page_->Press(ctx_, key));
  EXPECT_EQ(page_->GetValue(ctx_, "#q").value(), "ac");
}

TEST_F(PageOperationsTest, ScrollAtMovesThePage) {
  Go("/long");
  ASSERT_TRUE(page_->ScrollAt(ctx_, 100, 100, 0, 400));
  std::string y;
  // The page may scroll after the command has been answered, so the position is read for up to a
  // second.
  for (int i = 0; i < 50; ++i) {
    y = Js("String(scrollY)");
    if (y != "0") break;
    std::this_thread::sleep_for(20ms);
  }
  // Any movement will do: with smooth scrolling the first reading above 0 can lie anywhere on the
  // way to 400.
  EXPECT_NE(y, "0");
}

// Covers reading HTML, text and attributes, the state predicates, and how Eval hands back values
// and errors.
TEST_F(PageOperationsTest, ContentReading) {
  Go("/big");
  auto html = page_->GetHTML(ctx_, "#big");
  ASSERT_TRUE(html) << html.error().message();
  // The default limit applies to the result with its marker, so the size is met exactly although
  // the element has 60000 bytes.
  EXPECT_EQ(html->size(), 51200u);
  EXPECT_TRUE(html->ends_with(
      "[truncated: 60000 bytes total, 60000 chars total, use a narrower selector or GetText]"));
  // An empty selector reads the whole document, and -1 lifts the limit.
  auto whole = page_->GetHTMLWithOptions(ctx_, "", protocol::HTMLOptions{.MaxBytes = -1});
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->starts_with("<html><head></head><body><div id=\"big\">aaa")) << *whole;

  Go("/form");
  EXPECT_EQ(page_->GetText(ctx_, "h1").value(), "Sign in");
  EXPECT_EQ(page_->GetAttr(ctx_, "#email", "name").value(), "q");
  // An attribute that is not there reads as empty text and not as an error, unlike the missing
  // element below.
  EXPECT_EQ(page_->GetAttr(ctx_, "#email", "nothing").value(), "");
  EXPECT_TRUE(page_->GetText(ctx_, "#nope")
                  .error()
                  .message()
                  .starts_with("runtime exception: Error: Element not found: #nope"));
  struct Predicate {
    std::string selector;
    bool visible, enabled;
  };
  // A missing element answers false instead of failing. An element inside a hidden parent is not
  // visible but still enabled, and full transparency does not make an element invisible here. None
  // of them is a checkbox, so IsChecked is false throughout.
  for (const auto& p : std::vector<Predicate>{
           {"#nope", false, false}, {"#inner", false, true}, {"#clear", true, true}}) {
    SCOPED_TRACE(p.selector);
    EXPECT_EQ(page_->IsVisible(ctx_, p.selector).value(), p.visible);
    EXPECT_EQ(page_->IsEnabled(ctx_, p.selector).value(), p.enabled);
    EXPECT_FALSE(page_->IsChecked(ctx_, p.selector).value());
  }

  EXPECT_EQ(Js("({a: [1, 'x'], b: null})"), R"({"a":[1,"x"],"b":null})");
  // A script without a result is told apart from one that returns null.
  EXPECT_EQ(Js("undefined"), "<absent>");
  EXPECT_TRUE(Js("(() => { throw new TypeError('bad') })()")
                  .starts_with("error: eval: runtime exception: TypeError: bad"));
  // The expression gives a promise, so the error can be seen just because Eval waits for it to
  // settle.
  EXPECT_TRUE(Js("Promise.reject(new Error('no'))")
                  .starts_with("error: eval: runtime exception: Error: no"));
}

// Runs the formatter on a tree from the browser itself, where the hand-made trees above could
// differ from what it sends.
TEST_F(PageOperationsTest, SnapshotOfALivePage) {
  Go("/form");
  auto outline = page_->Snapshot(ctx_, protocol::SnapshotOptions{.Interactive = true});
  ASSERT_TRUE(outline) << outline.error().message();
  // The wanted pieces begin at the closing bracket, so the test does not depend on which number an
  // element gets.
  for (std::string want :
       {"] textbox Email [editable:plaintext]\n", "] checkbox Remember me [false]\n",
        "] button Submit\n", "[editable:richtext]\n"}) {
    EXPECT_NE(outline->find(want), std::string::npos) << want << "\n" << *outline;
  }
  // Numbering starts at 1, and in the filtered form the first line is already a numbered element.
  EXPECT_TRUE(outline->starts_with("[1] ")) << *outline;
  auto full = page_->Snapshot(ctx_);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->starts_with("RootWebArea Login\n")) << *full;
}

// Reads the size from the image header: 8 bytes of signature, then 4 for the chunk length and 4
// for its type, which puts the width at 16 and the height at 20. Data that is too short or lacks
// the signature gives 0 by 0, which matches no expected size.
std::pair<uint32_t, uint32_t> PNGSize(const std::string& png) {
  // Big-endian, as PNG stores its numbers: the bytes 00 00 01 F4 give 500. The cast to uint8_t
  // comes first because a signed char of 0x80 or above would fill the upper bits with ones.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  if (png.size() < 24 || !png.starts_with("\x89PNG")) return {0, 0};
  return {be32(16), be32(20)};
}

TEST_F(PageOperationsTest, Screenshots) {
  Go("/form");
  // Asked from the page, as the window's size depends on how the browser was started.
  uint32_t width = std::stoul(Js("String(innerWidth)"));
  uint32_t height = std::stoul(Js("String(innerHeight)"));
  auto shot = page_->Screenshot(ctx_);
  ASSERT_TRUE(shot) << shot.error().message();
  EXPECT_EQ(PNGSize(*shot), std::pair(width, height));

  auto element = page_->Screenshot(ctx_, protocol::ScreenshotOptions{.Selector = "#box"});
  ASSERT_TRUE(element) << element.error().message();
  // The size from the element's style, so the picture is cut to the element with one pixel per CSS
  // pixel.
  EXPECT_EQ(PNGSize(*element), std::pair(120u, 80u));
  // A given clip size takes the place of the element's own.
  auto clipped = page_->Screenshot(
      ctx_, protocol::ScreenshotOptions{.Selector = "#box", .ClipWidth = 10, .ClipHeight = 20});
  EXPECT_EQ(PNGSize(clipped.value()), std::pair(10u, 20u));
  // The clip size does not make the selector optional: it is still looked up, and a missing
  // element is an error.
  auto missing = page_->Screenshot(
      ctx_, protocol::ScreenshotOptions{.Selector = "#nope", .ClipWidth = 10, .ClipHeight = 20});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("runtime exception: Error: Element not found"));
  auto jpeg = page_->Screenshot(ctx_, protocol::ScreenshotOptions{.Format = "jpeg", .Quality = 80});
  // The three bytes a JPEG file starts with, which shows that the format option reached the
  // browser.
  EXPECT_TRUE(jpeg.value().starts_with("\xff\xd8\xff"));

  Go("/long");
  auto full = page_->Screenshot(ctx_, protocol::ScreenshotOptions{.FullPage = true});
  ASSERT_TRUE(full) << full.error().message();
  // The page is over 6000 pixels high, so a picture of the viewport alone would fail here.
  EXPECT_GT(PNGSize(*full).second, height);
}

// Covers settings that outlast a single call. The steps undo what they set, because viewport,
// cookies, headers and the offline state would otherwise carry over to what follows on the same
// page.
TEST_F(PageOperationsTest, EmulationCookiesAndTabs) {
  Go("/a");
  ASSERT_TRUE(page_->SetViewport(ctx_, 500, 400, 1));
  EXPECT_EQ(Js("String(innerWidth)"), "500");
  // Sent through the raw client to give the page its real window size back.
  ASSERT_TRUE(page_->CDPClient()->Send(ctx_, "Emulation.clearDeviceMetricsOverride", std::nullopt));

  ASSERT_TRUE(page_->ClearCookies(ctx_));
  EXPECT_TRUE(page_->GetCookies(ctx_).value().empty());
  ASSERT_TRUE(page_->SetCookie(
      ctx_,
      protocol::Cookie{.Name = "flavour", .Value = "oat", .Domain = "127.0.0.1", .Path = "/"}));
  ASSERT_TRUE(page_->SetHeaders(ctx_, {{"X-Kit-Test", "yes"}}));
  // The number of requests so far is also the index of the next one, so requests[from] below is
  // the request for /a and carries both the header and the cookie.
  size_t from = site_->request_count();
  Go("/a");
  auto requests = site_->requests();
  ASSERT_GT(requests.size(), from);
  EXPECT_EQ(requests[from].Header("X-Kit-Test"), "yes");
  EXPECT_EQ(requests[from].Header("Cookie"), "flavour=oat");
  auto cookies = page_->GetCookies(ctx_).value();
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].Name, "flavour");
  EXPECT_EQ(cookies[0].Domain, "127.0.0.1");
  // An empty set replaces the earlier one, so the extra header is no longer sent.
  ASSERT_TRUE(page_->SetHeaders(ctx_, {}));
  ASSERT_TRUE(page_->ClearCookies(ctx_));

  ASSERT_TRUE(page_->SetOffline(ctx_, true));
  // The page itself is still loaded and can run scripts; it is the fetch that is rejected, and
  // Eval reports that as an exception.
  EXPECT_TRUE(Js("fetch('/a').then(() => 'ok')").starts_with("error: eval: runtime exception"));
  ASSERT_TRUE(page_->SetOffline(ctx_, false));
  EXPECT_EQ(Js("fetch('/a').then(() => 'ok')"), "ok");

  auto tab = page_->NewTab(ctx_, Url("/form"));
  ASSERT_TRUE(tab) << tab.error().message();
  // Asks the browser's own HTTP endpoint for its list of tabs, so the answer does not depend on
  // the connection under test. A failed request counts as not listed.
  auto listed = [&] {
    auto [host, port] = extractHostPort(process_->CDPURL).value();
    HttpRequest req;
    req.url = Sprintf("http://%s:%d/json/list", host, port);
    auto resp = HttpClient::Default().Do(ctx_, req);
    return resp ? resp->body.find(*tab) != std::string::npos : false;
  };
  EXPECT_TRUE(listed());
  // Opening a tab does not move page_ to it; later calls still act on the first page.
  EXPECT_EQ(page_->GetURL(ctx_).value(), Url("/a"));
  ASSERT_TRUE(page_->CloseTab(ctx_, *tab));
  bool gone = false;
  // The tab may stay in the list for a moment after CloseTab has returned, so it is given up to a
  // second to go.
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = !listed();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  auto bad = page_->CloseTab(ctx_, "no-such-target");
  ASSERT_FALSE(bad);
  // The kind is compared by address: the error must be the one for a refusal by the browser, not a
  // failure of the connection.
  EXPECT_EQ(bad.error().kind(), &cdp::kProtocolError);
}

}  // namespace
}  // namespace quarn::browser
