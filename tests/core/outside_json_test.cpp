// Text that nobody here controls (the agent CLI's lines, hook input, the files of a cloned
// project) may be nested arbitrarily deep: every reader refuses it past json::kMaxDepth
// before building a value, and goes on as with any text it cannot read.
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/claude.hpp"
#include "core/guard.hpp"
#include "core/workspace.hpp"
#include "support/errors.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::error_of;
using pelko::test::TempDir;
using pelko::test::write_text;
namespace fs = std::filesystem;

namespace {

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

const std::string kChatLine =
    R"({"id":7,"ts":1,"workspaceId":"w","kind":"chat.message","authorId":"u","authorName":"U","text":"m")";

}  // namespace

TEST(DeepJson, EveryReaderBoundsNesting) {
  for (std::size_t depth : {std::size_t{10}, json::kMaxDepth, std::size_t{100'000}}) {
    SCOPED_TRACE(depth);
    const bool readable = depth <= json::kMaxDepth;
    EXPECT_EQ(json::parse_lenient(nested(depth)).has_value(), readable);
    std::string strict = error_of([&] { json::parse_strict(nested(depth)); });
    EXPECT_EQ(strict, readable ? "no error"
                               : fmt::format("invalid JSON at byte {}: nested deeper than 512 levels",
                                             json::kMaxDepth + 1));

    // A CLI line whose tool input fills all but the line's own four levels; the next line reads.
    claude::Parser parser;
    auto items = parser.parse(
        R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","name":"Bash","input":)" +
        nested(depth - 4) + "}]}}");
    EXPECT_EQ(items.size(), readable ? 1u : 0u);
    EXPECT_EQ(parser.parse(R"({"type":"system","subtype":"init","session_id":"s"})").size(), 1u);

    // Hook input: a Read inside the workspace with one deep extra member.
    TempDir tmp;
    write_guard_policy(tmp / "dev.json", GuardPolicy{"/w", {}, {}, {}, {}, {}, {}, {}, {}});
    auto outcome = guard::decide(
        tmp / "dev.json", R"({"tool_name":"Read","tool_input":{"file_path":"/w/a","x":)" +
                              nested(depth - 2) + "}}");
    EXPECT_EQ(outcome.exit_code, readable ? 0 : 2);
    EXPECT_TRUE(outcome.message.starts_with(readable ? "" : "Pelko guard error: invalid JSON at byte"))
        << outcome.message.substr(0, 200);

    // Stored files: a settings file is unreadable past the bound; a history line is skipped.
    fs::path project = tmp / "p";
    write_text(project / ".pelko/workspace.json",
               R"({"id":"w","name":"p","extra":)" + nested(depth - 1) + "}");
    std::string opened = error_of([&] { Workspace::open(project, "personal", "fr"); });
    EXPECT_EQ(opened, readable ? "no error"
                               : fs::canonical(project / ".pelko/workspace.json").string() + " invalide");
    write_text(project / ".pelko/workspace.json", R"({"id":"w","name":"p"})");
    write_text(project / ".pelko/history.jsonl",
               kChatLine + R"(,"x":)" + nested(depth - 1) + "}\n" + kChatLine + "}\n");
    EXPECT_EQ(Workspace::open(project, "personal", "fr").load_history(10).size(), readable ? 2u : 1u);
  }
}
