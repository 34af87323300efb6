// The accessibility outline of a page.
#include <array>
#include <unordered_map>

#include "internal/util/sprintf.hpp"
#include "pkg/browserkit/browser/browser.hpp"

namespace quarn::browser {

namespace {

// Fetches a page's accessibility tree over the browser client and renders it as an indented text
// outline. Browser::Snapshot enables the DOM and Accessibility domains, requests the full tree,
// has decodeAXNodes turn the JSON reply into a flat node list, and passes that list to
// formatAXTree. The formatter rebuilds the hierarchy from child ids, walks it with an explicit
// stack and numbers the interactive nodes. Byte and depth limits bound the text, and a closing
// line tells the reader when either one cut something.
constexpr std::array<std::string_view, 13> kInteractiveRoles{
    "button",   "link",   "textbox", "checkbox", "radio",      "combobox", "listbox",
    "menuitem", "switch", "tab",     "slider",   "spinbutton", "searchbox"};

// The outline's budget: a page's outline goes to the model whole.
constexpr std::size_t kSnapshotBytes = 256 * 1024;
// Levels written when the options name no depth; each level indents by two spaces.
constexpr std::size_t kSnapshotDepth = 100;

// The match is exact and case-sensitive, so "Button" would not count.
bool IsInteractiveRole(std::string_view role) {
  for (auto r : kInteractiveRoles) {
    if (r == role) return true;
  }
  return false;
}

// Wraps the JSON in an evaluation result so that resultString formats it like any other evaluated
// value. An absent value becomes the literal "<nil>", not an empty string.
std::string AXText(const std::optional<ordered_json>& value) {
  if (!value) return "<nil>";
  runtimeEvalResult as_result;
  as_result.Result = EvalValue{*value, ""};
  return resultString(as_result);
}

// Separates two kinds of absence: no AXValue at all gives an empty string, while an AXValue that
// carries no value gives "<nil>" through AXText.
std::string AXValueText(const std::optional<AXValue>& value) {
  return value ? AXText(value->Value) : std::string();
}

// Only a non-object is an error. A "type" that is not a string or a "value" that is null leaves
// that field unset.
Result<AXValue> DecodeAXValue(const ordered_json& value, const char* what) {
  if (!value.is_object()) {
    return Fail(
        Errorf("decode AX tree: %s: expected an object, got %s", what, JSONTypeName(value)));
  }
  AXValue out;
  if (auto it = value.find("type"); it != value.end() && it->is_string()) out.Type = *it;
  if (auto it = value.find("value"); it != value.end() && !it->is_null()) out.Value = *it;
  return out;
}

// A missing key and an explicit null both count as absent and succeed; only a present value of the
// wrong shape fails.
Result<std::optional<AXValue>> OptionalAXValue(const ordered_json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end() || it->is_null()) return std::optional<AXValue>();
  return std::optional<AXValue>(QUARN_TRY(DecodeAXValue(*it, key)));
}

}  // namespace

// Strict about containers and lenient about fields: a reply, node list, node or AXValue of the
// wrong JSON type fails the whole decode, while a simple field of the wrong type keeps its
// default. A missing or null "nodes" is an empty list, which formatAXTree reports as an empty
// page.
Result<std::vector<AXNode>> decodeAXNodes(const ordered_json& result) {
  if (!result.is_object()) {
    return Fail(Errorf("decode AX tree: expected an object, got %s", JSONTypeName(result)));
  }
  std::vector<AXNode> nodes;
  auto list = result.find("nodes");
  if (list == result.end() || list->is_null()) return nodes;
  if (!list->is_array()) {
    return Fail(Errorf("decode AX tree: nodes: expected an array, got %s", JSONTypeName(*list)));
  }
  nodes.reserve(list->size());
  for (const auto& entry : *list) {
    if (!entry.is_object()) {
      return Fail(Errorf("decode AX tree: node: expected an object, got %s", JSONTypeName(entry)));
    }
    AXNode node;
    if (auto it = entry.find("nodeId"); it != entry.end() && it->is_string()) node.NodeID = *it;
    if (auto it = entry.find("ignored"); it != entry.end() && it->is_boolean()) node.Ignored = *it;
    if (auto it = entry.find("ignoredReasons"); it != entry.end() && it->is_array()) {
      node.IgnoredReasons.assign(it->begin(), it->end());
    }
    node.Role = QUARN_TRY(OptionalAXValue(entry, "role"));
    node.Name = QUARN_TRY(OptionalAXValue(entry, "name"));
    node.Description = QUARN_TRY(OptionalAXValue(entry, "description"));
    node.Value = QUARN_TRY(OptionalAXValue(entry, "value"));
    if (auto it = entry.find("properties"); it != entry.end() && it->is_array()) {
      for (const auto& p : *it) {
        // A property that is not an object is skipped, but one whose value is not an object fails
        // the decode.
        if (!p.is_object()) continue;
        AXProperty property;
        if (auto n = p.find("name"); n != p.end() && n->is_string()) property.Name = *n;
        if (auto v = p.find("value"); v != p.end() && !v->is_null()) {
          property.Value = QUARN_TRY(DecodeAXValue(*v, "property value"));
        }
        node.Properties.push_back(std::move(property));
      }
    }
    if (auto it = entry.find("childIds"); it != entry.end() && it->is_array()) {
      node.ChildIDs.reserve(it->size());
      for (const auto& c : *it) {
        if (c.is_string()) node.ChildIDs.push_back(c.get<std::string>());
      }
    }
    if (auto it = entry.find("backendDOMNodeId"); it != entry.end() && it->is_number_integer()) {
      node.BackendDOMNodeID = *it;
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Returns the kind of editing a node allows, or an empty string for none. Boolean true becomes
// "editable"; a string is returned as it stands unless it is empty or "false", so "richtext" stays
// "richtext".
std::string editableState(const std::vector<AXProperty>& properties) {
  for (const auto& p : properties) {
    if (p.Name != "editable" || !p.Value.Value) continue;
    const ordered_json& v = *p.Value.Value;
    if (v.is_boolean() && v.get<bool>()) return "editable";
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (!s.empty() && s != "false") return s;
    }
  }
  return "";
}

// Applies the same test that formatAXTree uses to decide which lines get a number; change both
// together or they will disagree about which nodes are interactive.
bool isInteractiveNode(std::string_view role, const std::vector<AXProperty>& properties) {
  return IsInteractiveRole(role) || !editableState(properties).empty();
}

std::string formatAXTree(const std::vector<AXNode>& nodes,
                         const std::optional<protocol::SnapshotOptions>& options) {
  if (nodes.empty()) return "(empty page)";
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(nodes.size());
  // The keys are views into the NodeID strings, so the node list must stay unchanged while the
  // index is in use. For a repeated id the last node wins.
  for (std::size_t i = 0; i < nodes.size(); ++i) index[nodes[i].NodeID] = i;
  // A child id that indexes no node cannot be any node's own id, so marks by index do.
  std::vector<char> is_child(nodes.size(), 0);
  for (const auto& node : nodes) {
    for (const auto& c : node.ChildIDs) {
      if (auto it = index.find(c); it != index.end()) is_child[it->second] = 1;
    }
  }
  // Roots are the nodes that no node in the list names as a child, kept in list order.
  std::vector<std::size_t> top;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // A node replaced by a later one of the same id counts through that one.
    std::size_t current = index.at(nodes[i].NodeID);
    if (!is_child[current]) top.push_back(current);
  }
  const bool filter = options && options->Interactive;
  // A depth of zero or below falls back to the default, so max_depth is at least 1 and root lines
  // can be written.
  const std::size_t max_depth =
      options && options->Depth > 0 ? static_cast<std::size_t>(options->Depth) : kSnapshotDepth;
  int counter = 0;
  std::string out;
  bool cut_bytes = false;
  std::size_t cut_depth = 0;  // the depth below which lines were left out; 0 when none were
  // Marks the nodes whose children are being walked, so a child id that points back to an ancestor
  // is skipped instead of being written again beneath it.
  std::vector<char> on_path(nodes.size(), 0);
  // A node listed under several parents is written under each, but its children only under
  // the first: a list that names one child many times, level after level, would otherwise
  // double the outline with each level.
  std::vector<char> expanded(nodes.size(), 0);
  struct Frame {
    std::size_t node;
    std::size_t child_depth;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;

  // Leaves on_path set until the walk below pops the frame. Since a node expands only once, even
  // cyclic child lists come to an end.
  auto open_children = [&](std::size_t i, std::size_t child_depth) {
    if (expanded[i]) return;
    expanded[i] = 1;
    on_path[i] = 1;
    stack.push_back(Frame{i, child_depth});
  };

  // Writes the node's line when it has one and opens its children the first time.
  auto enter = [&](std::size_t i, std::size_t depth) {
    const AXNode& node = nodes[i];
    // The browser hangs whole pages below ignored layout nodes, so an ignored node only
    // passes its children on; nodes hidden from assistive technology are ignored themselves.
    if (node.Ignored) {
      // Children take this node's own depth, because it wrote no line to indent them under. Nodes
      // filtered out below do the same, so depth counts written ancestors, not tree levels.
      open_children(i, depth);
      return;
    }
    std::string role = AXValueText(node.Role);
    std::string editable = editableState(node.Properties);
    bool included = IsInteractiveRole(role) || !editable.empty();
    if (filter && !included) {
      open_children(i, depth);
      return;
    }
    // Tested only for nodes that would get a line, so skipped nodes never trigger the depth
    // notice. With a depth of 1, roots are written and their children at depth 1 are cut. The node
    // is not marked expanded, so a shallower parent can still open it later.
    if (depth >= max_depth) {
      cut_depth = max_depth;
      return;
    }
    const std::size_t line_start = out.size();
    out.append(depth * 2, ' ');
    if (included) {
      // Numbers follow the order of writing, starting at 1; a node written under two parents takes
      // two numbers.
      out += Sprintf("[%d] ", ++counter);
    }
    // An editable node without an interactive role is shown as "editor": a generic node with state
    // "richtext" starts "[1] editor" and ends "[editable:richtext]".
    out += !editable.empty() && !IsInteractiveRole(role) ? std::string("editor") : role;
    std::string name = AXValueText(node.Name);
    if (!name.empty()) {
      out += ' ';
      out += name;
    }
    for (const auto& p : node.Properties) {
      if (p.Name != "checked" && p.Name != "disabled" && p.Name != "expanded") continue;
      std::string value = AXText(p.Value.Value);
      if (p.Name == "checked" && !value.empty()) {
        // Any non-empty checked state is printed, not just true; disabled appears only when true.
        out += " [" + value + "]";
      } else if (p.Name == "disabled" && value == "true") {
        out += " [disabled]";
      } else if (p.Name == "expanded" && !value.empty()) {
        out += " [expanded:" + value + "]";
      }
    }
    if (!editable.empty()) out += " [editable:" + editable + "]";
    out += '\n';
    if (out.size() > kSnapshotBytes) {
      // Whole lines only, unless one line alone is past the budget.
      if (line_start > 0) {
        out.resize(line_start);
      } else {
        out = runeAlignedPrefix(out, static_cast<std::int64_t>(kSnapshotBytes)) + "\n";
      }
      cut_bytes = true;
      return;
    }
    open_children(i, depth + 1);
  };

  for (std::size_t t : top) {
    if (cut_bytes) break;
    enter(t, 0);
    while (!stack.empty() && !cut_bytes) {
      // enter may push a frame and reallocate the stack, so this reference must not be used after
      // that call. That is why next is advanced beforehand.
      Frame& frame = stack.back();
      const auto& children = nodes[frame.node].ChildIDs;
      if (frame.next == children.size()) {
        on_path[frame.node] = 0;
        stack.pop_back();
        continue;
      }
      const std::string& child = children[frame.next++];
      auto it = index.find(child);
      if (it == index.end() || on_path[it->second]) continue;
      enter(it->second, frame.child_depth);
    }
  }
  // The notice is added after the cut, so the returned text can run slightly past the budget. A
  // byte cut takes precedence over a depth cut.
  if (cut_bytes) {
    out += Sprintf("[outline cut at %d bytes: ask for interactive=true or a smaller depth]\n",
                   kSnapshotBytes);
  } else if (cut_depth > 0) {
    out += Sprintf("[outline cut below depth %d: ask for a larger depth to see more]\n",
                   cut_depth);
  }
  // An empty outline here means no node passed the filter, as the first match always sits at depth
  // 0, under the limit. If every node is some node's child, there are no roots and the total node
  // count is reported instead.
  if (filter && out.empty()) {
    return Sprintf(
        "(no interactive elements found; page has %d top-level nodes, retry without "
        "interactive=true)",
        top.empty() ? nodes.size() : top.size());
  }
  return out;
}

// Each protocol step must succeed before the next is sent, and its error is wrapped with the
// step's name. Both domains are enabled on every call, before the tree is requested.
Result<std::string> Browser::Snapshot(const Context& ctx,
                                      const std::optional<protocol::SnapshotOptions>& options) {
  if (auto ok = getClient()->Send(ctx, "DOM.enable", std::nullopt); !ok) {
    return Fail(Errorf("snapshot: enable DOM: %w", ok.error()));
  }
  if (auto ok = getClient()->Send(ctx, "Accessibility.enable", std::nullopt); !ok) {
    return Fail(Errorf("snapshot: enable Accessibility: %w", ok.error()));
  }
  auto reply = getClient()->Send(ctx, "Accessibility.getFullAXTree", std::nullopt);
  if (!reply) return Fail(Errorf("snapshot: get AX tree: %w", reply.error()));
  auto nodes = QUARN_TRY(decodeAXNodes(reply->Result));
  return formatAXTree(nodes, options);
}

}  // namespace quarn::browser
