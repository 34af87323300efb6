/*
 * Checks the parser by turning whole trees into short strings and comparing them with expected
 * ones, so a wrong kind, field or nesting shows up as a text difference. Block and inline cases go
 * through `Blocks`, which parses with both the speculative and the LaTeX step off. The LaTeX tests
 * mostly compare rewritten Markdown before any parsing, and the speculative tests dump the tree
 * after its tail has been rewritten.
 */
#include <gtest/gtest.h>

#include <map>

#include "pkg/mdstream/parser/node.hpp"

namespace quarn::mdstream::parser {
namespace {

// A compact form of a tree: kind(fields)[children].
std::string Dump(const Node& n) {
  // `NodeLineBreak` has no entry because the parser never builds it. The lookup uses `at`, so a
  // kind without a name throws instead of printing something misleading.
  static const std::map<int, std::string> kNames = {{NodeDocument, "doc"},
                                                    {NodeHeading, "h"},
                                                    {NodeParagraph, "p"},
                                                    {NodeFencedCodeBlock, "fence"},
                                                    {NodeIndentedCodeBlock, "indent"},
                                                    {NodeBlockquote, "quote"},
                                                    {NodeThematicBreak, "hr"},
                                                    {NodeOrderedList, "ol"},
                                                    {NodeUnorderedList, "ul"},
                                                    {NodeListItem, "li"},
                                                    {NodeTable, "table"},
                                                    {NodeTableRow, "tr"},
                                                    {NodeTableCell, "td"},
                                                    {NodeText, "t"},
                                                    {NodeEmphasis, "em"},
                                                    {NodeStrong, "strong"},
                                                    {NodeCodeSpan, "code"},
                                                    {NodeLink, "a"},
                                                    {NodeImage, "img"},
                                                    {NodeStrikethrough, "del"},
                                                    {NodeSoftBreak, "sb"},
                                                    {NodeHardBreak, "hb"},
                                                    {NodeAutolink, "auto"}};
  std::string out = kNames.at(n.Type);
  if (n.Type == NodeHeading) out += std::to_string(n.Level);
  if (n.Type == NodeOrderedList) out += std::to_string(n.StartNum);
  if (n.Type == NodeFencedCodeBlock) out += "(" + n.Language + ")";
  if (n.Type == NodeFencedCodeBlock || n.Type == NodeIndentedCodeBlock) out += "'" + n.Code + "'";
  if (n.Type == NodeListItem && n.IsTaskItem) out += n.Checked ? "[x]" : "[ ]";
  // A text node prints its quotes even when empty, so `strong[t'']` can be told from a `strong`
  // without children.
  if (!n.Text.empty() || n.Type == NodeText) out += "'" + n.Text + "'";
  if (n.Type == NodeLink || n.Type == NodeImage) out += "<" + n.URL + "|" + n.Title + ">";
  if (!n.Children.empty()) {
    out += "[";
    for (size_t i = 0; i < n.Children.size(); ++i) {
      if (i > 0) out += " ";
      out += Dump(*n.Children[i]);
    }
    out += "]";
  }
  return out;
}

std::string Blocks(std::string_view text) {
  std::string dump = Dump(*Parse(text, false, false));
  // Strips the four characters of "doc[" and the closing "]": "doc[hr]" has 7 characters, so 2 are
  // taken from position 4, giving "hr". An empty document dumps as plain "doc", without brackets,
  // and has to be handled apart.
  return dump == "doc" ? "" : dump.substr(4, dump.size() - 5);
}

// Both views point at string literals, so they outlive the test. In the LaTeX table `tree` holds
// the expected Markdown, not a dump.
struct Case {
  std::string_view input;
  std::string_view tree;
};

// Some rows fix choices that differ from common Markdown. A line of dashes under text is a
// thematic break, not a heading underline, and an indented sub-item joins the outer list as a
// sibling. Later lines of a list item stay one raw text node that begins with a line feed. Table
// rows are fitted to the header: `| 1 |` under two columns gains an empty cell, and `1 | 2` under
// one column loses its second.
TEST(BlockParser, RecognisesEveryBlock) {
  const Case cases[] = {
      {"", ""},
      {"\n  \n", ""},
      {"# Title", "h1[t'Title']"},
      {"####### x", "p[t'####### x']"},
      {"#", "h1"},
      {"#5", "p[t'#5']"},
      {"## Title ##", "h2[t'Title']"},
      {"# C#", "h1[t'C']"},
      {"Title\n---", "p[t'Title'] hr"},
      {"- - -", "hr"},
      {"-- x", "p[t'-- x']"},
      {"```go\ncode\n```", "fence(go)'code'"},
      {"```go run\n```", "fence(go)''"},
      {"````\na\n```\n````", "fence()'a\n```'"},
      {"```\na\n  b", "fence()'a\n  b'"},
      {"    a\n\n    b", "indent'a\n\nb'"},
      {"    a\n\nb", "indent'a' p[t'b']"},
      {"\tx\n      y", "indent'x\n  y'"},
      {"> a\n>\n> b", "quote[p[t'a'] p[t'b']]"},
      {"> a\nb", "quote[p[t'a']] p[t'b']"},
      {">> x", "quote[quote[p[t'x']]]"},
      {"- a\n- b\n\n- c", "ul[li[p[t'a']] li[p[t'b']] li[p[t'c']]]"},
      {"- a\n\nb", "ul[li[p[t'a']]] p[t'b']"},
      {"- a\n  b", "ul[li[p[t'a'] t'\nb']]"},
      {"- a\n  - b", "ul[li[p[t'a']] li[p[t'b']]]"},
      {"- a\n# not a heading", "ul[li[p[t'a'] t'\n# not a heading']]"},
      {"- [x] done", "ul[li[x][p[t'done']]]"},
      {"* [ ] todo", "ul[li[ ][p[t'todo']]]"},
      {"- [x]", "ul[li[p[t'[' t'x]']]]"},
      {"3. a\n7. b", "ol3[li[p[t'a']] li[p[t'b']]]"},
      {"1) x", "ol1[li[p[t'x']]]"},
      {"1.\tx", "p[t'1.\tx']"},
      {"1234567890. x", "p[t'1234567890. x']"},
      {"| a | b |\n|---|---|\n| 1 |", "table[tr[td[t'a'] td[t'b']] tr[td[t'1'] td]]"},
      {"| a |\n| b |", "p[t'| a |' sb t'| b |']"},
      {"| a |\n|:-:|\n1 | 2", "table[tr[td[t'a']] tr[td[t'1']]]"},
      {"text\n| a |\n|---|", "p[t'text'] table[tr[td[t'a']]]"},
      {"a\nb\n\nc", "p[t'a' sb t'b'] p[t'c']"},
      {"para\n    code", "p[t'para'] indent'code'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Blocks(c.input), c.tree) << c.input;
}

// The carriage return stays in the text of "a", yet a line holding only "\r" still separates two
// paragraphs.
TEST(BlockParser, EveryLineIsConsumed) {
  // Lines no rule claims as such: white space other than spaces, a heading marker indented
  // by a few spaces, Unicode spaces before a marker.
  EXPECT_EQ(Blocks("a\r\n\r\nb"), "p[t'a\r'] p[t'b']");
  EXPECT_EQ(Blocks("\t\nx"), "p[t'x']");
  EXPECT_EQ(Blocks("  ## x"), "h2[t'x']");
  EXPECT_EQ(Blocks("\u00a0# x\n\u00a0> y"), "p[t'\u00a0# x'] p[t'\u00a0> y']");
}

// An ID is the path of child indexes from the root "0", so the paragraph in the second item of the
// second block is "0-1-1-0".
TEST(BlockParser, NumbersNodesByPosition) {
  auto doc = Parse("# H\n- a\n- b", false, false);
  std::vector<std::string> ids;
  doc->Walk([&](Node* n) {
    if (n->IsBlock()) ids.push_back(n->ID);
    // Returning true for inline nodes too keeps the walk descending; only the recording is limited
    // to blocks.
    return true;
  });
  EXPECT_EQ(ids,
            (std::vector<std::string>{"0", "0-0", "0-1", "0-1-0", "0-1-0-0", "0-1-1", "0-1-1-0"}));
  Node* list = doc->FindChild(NodeUnorderedList);
  // Has to be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Children[1]->IndexInParent(), 1);
  EXPECT_EQ(doc->IndexInParent(), -1);
  EXPECT_EQ(doc->RightmostDescendant()->Text, "b");
}

// Blank lines between blocks leave no trace in the text. The two quoted lines join as "> a b"
// because a soft break yields a space, whereas the hard break in the second check keeps its line
// feed.
TEST(BlockParser, TextContent) {
  EXPECT_EQ(Parse("# T\n\n> a\n> b\n\n3. x\n4. y\n\n- u\n\n---\n\n| a | b |\n|-|-|\n| 1 | 2 |",
                  false, false)
                ->TextContent(),
            "T\n> a b\n3. x\n4. y\n• u\n---\na\tb\n1\t2\n");
  EXPECT_EQ(Parse("a  \nb", false, false)->TextContent(), "a\nb\n");
}

// A marker that finds no partner stays as a text node of its own, so `**a` gives two nodes rather
// than one. Between word characters `_` is text, while `*` still opens emphasis, as the two snake
// rows show. A link label is parsed into children, but an image keeps its alternative text raw in
// `Text`.
TEST(InlineParser, Constructs) {
  const Case cases[] = {
      {"a  \nb", "p[t'a' hb t'b']"},
      {"a\\\nb", "p[t'a' hb t'b']"},
      {"a\\*b", "p[t'a' t'*' t'b']"},
      {"\\", "p[t'\\']"},
      {"\\é", "p[t'é']"},
      {"`` ` ``", "p[code'`']"},
      {"` x `", "p[code'x']"},
      {"`  `", "p[code'  ']"},
      {"`x", "p[t'`' t'x']"},
      {"**bold**", "p[strong[t'bold']]"},
      {"*it*", "p[em[t'it']]"},
      {"**a", "p[t'**' t'a']"},
      {"x****", "p[t'x' t'*' t'*' t'**']"},
      {"***x***", "p[t'*' strong[t'x']]"},
      {"*a**", "p[em[t'a']]"},
      {"snake_case_name", "p[t'snake' t'_' t'case' t'_' t'name']"},
      {"__init__ and a__b", "p[strong[t'init'] t' and a' t'__' t'b']"},
      {"_it_ and (_x_).", "p[em[t'it'] t' and (' em[t'x'] t').']"},
      {"_a b_c d_", "p[em[t'a b' t'_' t'c d']]"},
      {"x_ y _z", "p[t'x' t'_' t' y ' t'_' t'z']"},
      {"snake*case*name", "p[t'snake' em[t'case'] t'name']"},
      {"**a *b* c**", "p[strong[t'a ' em[t'b'] t' c']]"},
      {"~~gone~~", "p[del[t'gone']]"},
      {"~x", "p[t'~' t'x']"},
      {"[t](dest \"T\")", "p[a<dest|T>[t't']]"},
      {"[t](u)", "p[a<u|>[t't']]"},
      {"[t](a \")", "p[a<a \"|>[t't']]"},
      {"[a]", "p[t'[' t'a]']"},
      {"[a](b", "p[t'[' t'a](b']"},
      {"[a [b] c](u)", "p[a<u|>[t'a ' t'[' t'b] c']]"},
      {"![alt **x**](img.png)", "p[img<img.png|>[t'alt **x**']]"},
      {"![x]", "p[t'!' t'[' t'x]']"},
      {"<https://a.b/c d>", "p[auto'https://a.b/c d']"},
      {"<me@x.org>", "p[auto'me@x.org']"},
      {"<b>", "p[t'<' t'b>']"},
      {"<@x>", "p[t'<' t'@x>']"},
  };
  for (const auto& c : cases) EXPECT_EQ(Blocks(c.input), c.tree) << c.input;
}

// Inline math keeps its delimiters inside the code span, whereas display math loses them to the
// fence. For `\[ \boxed {x} \]` the filter turns `\boxed {` into `{`, and trimming then leaves
// `{x}`.
TEST(LaTeX, MathBecomesCode) {
  const Case cases[] = {
      {"$x^2$", "`$x^2$`"},
      {"$$\n\\dfrac{a}{b}\n$$", "```blockmath\n\\frac{a}{b}\n```"},
      {"\\[ \\boxed {x} \\]", "```blockmath\n{x}\n```"},
      {"\\(f'(x)\\)", "`\\(f\\prime(x)\\)`"},
      {"$\\bigcup \\dotsb$", "`$cup \\ldotsb$`"},
      {"a $x$ and $y$", "a `$x$` and `$y$`"},
      // The lines about a display block stay where they are.
      {"text\n\n$$\na\n$$\n\n> after", "text\n\n```blockmath\na\n```\n\n> after"},
      {"\\[\nb\n\\]  \nnext", "```blockmath\nb\n```\nnext"},
  };
  for (const auto& c : cases) EXPECT_EQ(preprocessLaTeX(c.input), c.tree) << c.input;
}

// Each string must come back byte for byte. In "costs $5 and $10" the content between the signs
// ends with a space and a digit follows the second sign; "$x$5" fails on the digit alone, and "pay
// $ 5 $ now" on the spaces.
TEST(LaTeX, LeavesCodeAndPricesAlone) {
  const std::string_view kept[] = {
      "costs $5 and $10",
      "`$x$` and ``a $y$ b``",
      "```\n$x$\n\\(y\\)\n```",
      "~~~\n$$\na\n$$\n~~~",
      "text\n\n    $x$ = 1",
      "pay $ 5 $ now",
      "$x$5",
  };
  for (auto text : kept) EXPECT_EQ(preprocessLaTeX(text), text);
  // The last line is indented by six spaces, which would make it code elsewhere, but it follows a
  // list item and so counts as item text and is rewritten.
  EXPECT_EQ(preprocessLaTeX("```\n$a$\n```\nthen $b$\n- item $c$\n      $d$"),
            "```\n$a$\n```\nthen `$b$`\n- item `$c$`\n      `$d$`");
  auto doc = Parse("Use `$HOME` and $x$", false, true);
  EXPECT_EQ(Dump(*doc), "doc[p[t'Use ' code'$HOME' t' and ' code'$x$']]");
}

// The emphasis step looks only at the rightmost leaf. After "Here is **" that leaf is the marker
// itself and becomes an empty `strong`; after "Here is **dat" it is "dat", which holds no marker,
// so the tree stays as it was. A list item's continuation line is a single raw leaf, which is why
// "**dat" is caught there.
TEST(Speculative, HidesUnfinishedEndings) {
  auto spec = [](std::string_view text) { return Dump(*Parse(text, true, false)); };
  EXPECT_EQ(spec("Here is **"), "doc[p[t'Here is ' strong[t'']]]");
  EXPECT_EQ(spec("Here is **dat"), "doc[p[t'Here is ' t'**' t'dat']]");
  EXPECT_EQ(spec("go *"), "doc[p[t'go ' em[t'']]]");
  EXPECT_EQ(spec("- a\n  more **dat"), "doc[ul[li[p[t'a'] t'\nmore ' strong[t'dat']]]]");
  // Clearing the paragraph removes its children but leaves the empty block in the tree.
  EXPECT_EQ(spec("| a | b"), "doc[p]");
  // A finished header has no paragraph above its cells, so the climb from the last leaf ends at
  // null and the table is kept.
  EXPECT_EQ(spec("| a | b |\n|---|---|"), "doc[table[tr[td[t'a'] td[t'b']]]]");
  EXPECT_EQ(spec("| a  \n|-"), "doc[p]");
  EXPECT_EQ(spec("plain"), "doc[p[t'plain']]");
  EXPECT_EQ(spec(""), "doc");
}

// A lone "|" is too short to count. With two lines, the second must begin with "-", ":" or "|",
// and three lines are refused whatever they hold.
TEST(Speculative, PartialTable) {
  EXPECT_TRUE(isPartialTable("| a"));
  EXPECT_FALSE(isPartialTable("|"));
  EXPECT_TRUE(isPartialTable("| a\n:-"));
  EXPECT_FALSE(isPartialTable("| a\nx"));
  EXPECT_FALSE(isPartialTable("| a\n|-\n| b"));
}

}  // namespace
}  // namespace quarn::mdstream::parser
