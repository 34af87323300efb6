// The browser's accessibility outline over trees the input describes, one node a byte: its
// role, how many children it lists and whether they repeat one id, so that short inputs make
// deep chains and lists that name a child many times. The outline stays within its budget.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/browserkit/browser/browser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  using namespace quarn::browser;
  std::vector<AXNode> nodes(size - 1);
  const char* roles[] = {"group", "button", "generic", "heading"};
  for (std::size_t i = 0; i + 1 < size; ++i) {
    const uint8_t b = data[i + 1];
    AXNode& node = nodes[i];
    node.NodeID = std::to_string(i);
    node.Role = AXValue{"role", roles[b & 3]};
    if (b & 4) node.Name = AXValue{"computedString", "n" + std::to_string(i)};
    node.Ignored = (b & 0x18) == 0x18;
    const int children = (b >> 5) & 3;
    for (int c = 0; c < children; ++c) {
      // The high bit repeats the next node; otherwise the children spread over the next few.
      const std::size_t child = (b & 0x80) ? i + 1 : i + 1 + static_cast<std::size_t>(c);
      node.ChildIDs.push_back(std::to_string(child % (size - 1)));
    }
  }
  quarn::protocol::SnapshotOptions options;
  options.Interactive = data[0] & 1;
  options.Depth = (data[0] & 2) ? 1000000 : 0;
  std::string outline = formatAXTree(nodes, options);
  if (outline.size() > (256 + 64) * 1024) std::abort();
  return 0;
}
