// What an instruction file imports, as the agent CLI reads it (each row checked against the
// CLI's own model requests): "@path" after a blank or at a line's start, outside code and
// comments.
#include "core/instructions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelko {
namespace {

using Paths = std::vector<std::string>;

TEST(Instructions, ImportsAreTheCliOnes) {
  struct Case {
    const char* text;
    Paths imports;
  } cases[] = {
      {"Inline mention of @d/inline.md here.", {"d/inline.md"}},
      {"  @d/indented.md\n> @d/quote.md\n- @d/list.md\n| @d/table.md | b |",
       {"d/indented.md", "d/quote.md", "d/list.md", "d/table.md"}},
      {"@./a.md @../b.md @~/c.md @/abs/d.md @_e @-f @.g", {"./a.md", "../b.md", "~/c.md",
                                                            "/abs/d.md", "_e", "-f", ".g"}},
      {"@more.md#style and @more.md again", {"more.md"}},
      {"@d/with\\ space.md", {"d/with space.md"}},
      {"mail foo@d/mail.md (@d/paren.md) \\@d/escaped.md @\"d/quoted.md\" @#x @@y @/", {}},
      {"`@d/span.md` `x`@d/after-span.md ``a ` @d/in-span.md``", {"d/after-span.md"}},
      {"Para `multi\n@d/multiline-span.md` end", {}},
      {"```sh\n@d/fenced.md\n```\n~~~\n@d/tilde.md\n~~~\n@d/after.md", {"d/after.md"}},
      {"text\n\n    @d/indented-code.md\n", {}},
      {"- item\n\n    @d/item.md\n", {"d/item.md"}},
      {"<!--\n@d/comment.md\n\n-->\ntext<!-- c -->@d/after-comment.md",
       {"d/after-comment.md"}},
  };
  for (const Case& c : cases) EXPECT_EQ(instructions::imports(c.text), c.imports) << c.text;
}

}  // namespace
}  // namespace pelko
