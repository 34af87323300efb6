/*
 * Runs one memory tool through an ordered table of calls and compares each reply or error text
 * exactly. The steps share a store in the test workspace: it begins without a memory file, the
 * first add creates one, and later steps read, change and delete that entry. Moving or removing an
 * early step therefore changes what later ones should expect. The closing steps are refused for
 * their arguments.
 */
#include <gtest/gtest.h>

#include "internal/memory/store.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/test_workspace.hpp"

namespace quarn::tools {
namespace {

using testing::Workspace;

TEST(Memory, ActionsInOrder) {
  Workspace ws;
  auto tool = NewMemoryTool(memory::NewStore("", ws.dir));
  EXPECT_EQ(tool->Name(), "memory");
  ASSERT_EQ(tool->PromptGuidelines().size(), 1u);
  const std::string path = ws.Path(".quarn/memory.md");
  // A row that expects success can leave out `fails`, which defaults to false.
  struct Step {
    ToolArgs args;
    std::string want;  // result text, or the error text when `fails`
    bool fails = false;
  };
  // "Work" reaches the section "Working Memory" in both read and update, so part of a name is
  // enough. The full read shows that the first add also wrote the title and the other two
  // headings. Deleting the same entry twice proves that the first delete took effect.
  const std::vector<Step> steps = {
      {{{"action", "read"}},
       "No memory file found. Use memory(action=\"add\", section=\"...\", content=\"...\") to "
       "create one."},
      {{{"action", "read"}, {"section", "User Profile"}},
       "Section 'User Profile' is empty or not found."},
      {{{"action", "add"}, {"section", "Working Memory"}, {"content", " port parser "}},
       "Added to 'Working Memory':  port parser "},
      {{{"action", "read"}, {"section", "Work"}}, "- port parser"},
      {{{"action", "update"}, {"section", "Work"}, {"old", "parser"}, {"new", "lexer"}},
       "Updated in 'Work': 'parser' → 'lexer'"},
      {{{"action", "read"}},
       "[source: project — " + path +
           "]\n\n# Agent Memory\n\n## User Profile\n\n## Working Memory\n- port lexer\n\n"
           "## Lessons Learned\n"},
      {{{"action", "delete"}, {"section", "Working Memory"}, {"content", "port lexer"}},
       "Deleted from 'Working Memory': port lexer"},
      {{{"action", "delete"}, {"section", "Working Memory"}, {"content", "port lexer"}},
       "entry not found in section 'Working Memory'",
       true},
      {{{"action", "update"}, {"section", "User Profile"}, {"old", "a"}, {"new", "b"}},
       "section 'User Profile' not found",
       true},
      {{{"action", "add"}, {"content", "x"}}, "section is required for add action", true},
      {{{"action", "add"}, {"section", "S"}, {"content", 5}},
       "content is required for add action",
       true},
      {{{"action", "update"}, {"section", "S"}, {"new", "n"}},
       "old text is required for update action",
       true},
      {{{"action", "update"}, {"section", "S"}, {"old", "o"}},
       "new text is required for update action",
       true},
      {{{"action", "update"}}, "section is required for update action", true},
      {{{"action", "delete"}, {"section", "S"}}, "content is required for delete action", true},
      {{{"action", "READ"}}, "unknown action: READ (use: read, add, update, delete)", true},
      {ToolArgs::object(), "unknown action:  (use: read, add, update, delete)", true},
  };
  for (const auto& step : steps) {
    auto got = tool->Execute(Context(), step.args);
    if (step.fails) {
      // A wrong outcome ends the test, since later steps rely on the state this one leaves; a mere
      // difference in wording does not. The dumped arguments identify the row.
      ASSERT_FALSE(got) << step.args.dump();
      EXPECT_EQ(got.error().message(), step.want) << step.args.dump();
    } else {
      // The error is read only if the assertion fails, when there is one to read.
      ASSERT_TRUE(got) << step.args.dump() << ": " << got.error().message();
      EXPECT_EQ(got->Text, step.want) << step.args.dump();
    }
  }
}

}  // namespace
}  // namespace quarn::tools
