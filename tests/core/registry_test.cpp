/*
 * Runs the registry against real files: each test points `Registry::load` at a fresh temporary
 * folder, then checks the object in memory, the bytes of registry.json, or the text of an error.
 * The first tests pin down the file format and which input loads. The later ones change accounts
 * and workspaces, and some read the file again to see what was saved. `error_of` turns a call's
 * outcome into text, "no error" when nothing is thrown, so messages are compared word for word.
 */
#include "core/registry.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "support/errors.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::error_of;
using pelko::test::read_text;
using pelko::test::TempDir;
using pelko::test::write_text;

TEST(Registry, FirstStartWritesTheDefaultAccount) {
  TempDir dir;
  Registry r = Registry::load(dir.path());
  // The comparison is byte for byte: member order, two-space indentation and no final newline all
  // count, and unset optional fields such as `pcName` are left out rather than written as null.
  EXPECT_EQ(read_text(dir / "registry.json"),
            "{\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"id\": \"personal\",\n"
            "      \"name\": \"Personnel\"\n"
            "    }\n"
            "  ],\n"
            "  \"workspaces\": [],\n"
            "  \"preferences\": {\n"
            "    \"language\": \"fr\",\n"
            "    \"localModel\": \"gemma-3-1b\"\n"
            "  }\n"
            "}");
  struct stat st;
  ASSERT_EQ(stat((dir / "registry.json").c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the file, which can hold
  // the skills server's token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Registry::load(dir.path()).accounts, r.accounts);
}

TEST(Registry, ReadsAndRewritesEveryField) {
  TempDir dir;
  // Laid out exactly as `to_text` writes it, with the optional fields filled in, so a field lost
  // in reading or writing shows up as a difference.
  std::string text = R"({
  "accounts": [
    {
      "id": "personal",
      "name": "Perso",
      "claudeConfigDir": "/home/u/.claude-pro"
    }
  ],
  "workspaces": [
    {
      "id": "w1",
      "accountId": "personal",
      "path": "/src/app"
    }
  ],
  "preferences": {
    "language": "en",
    "pcName": "Bureau",
    "localModel": "off"
  },
  "skills_server": {
    "url": "https://relay.example",
    "token": "secret"
  },
  "pc_id": "5b0c0f9e-0000-4000-8000-000000000000"
})";
  write_text(dir / "registry.json", text);
  Registry r = Registry::load(dir.path());
  EXPECT_EQ(r.preferences.pc_name, "Bureau");
  EXPECT_EQ(r.skills_server->token, "secret");
  EXPECT_EQ(r.to_text(), text);
}

TEST(Registry, LoadTolerance) {
  // Absent preferences fall back to defaults, but a `preferences` object that is present must have
  // `language`. Unknown members are skipped, even with repeated keys inside, while a repeated
  // known field is refused.
  struct Case {
    const char* text;
    const char* error;  // nullptr: loads
  } cases[] = {
      {R"({"accounts":[],"workspaces":[]})", nullptr},
      {R"({"accounts":[],"workspaces":[],"preferences":{"localModel":"off"}})",
       "missing field `language`"},
      {R"({"accounts":[],"workspaces":[],"extra":{"a":1,"a":2},"pc_id":null})", nullptr},
      {R"({"accounts":[],"accounts":[],"workspaces":[]})", "duplicate field `accounts`"},
      {R"({"accounts":[]})", "missing field `workspaces`"},
      {R"({"accounts":[],"workspaces":[]} x)", "invalid JSON"},
      {"not json", "invalid JSON"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / "registry.json", c.text);
    std::string err = error_of([&] {
      Registry r = Registry::load(dir.path());
      // Reached only when the load succeeds; an empty `accounts` list still yields one account.
      EXPECT_EQ(r.accounts.size(), 1u);
      EXPECT_EQ(r.preferences.language, "fr");
    });
    if (c.error) {
      // `rfind` from position 0 is a prefix test, so the message may go on after the expected
      // words.
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.text << " -> " << err;
      EXPECT_EQ(read_text(dir / "registry.json"), c.text) << "a broken file is never overwritten";
    } else {
      EXPECT_EQ(err, "no error") << c.text;
    }
  }
}

TEST(Registry, AccountOperations) {
  TempDir dir;
  Registry r = Registry::load(dir.path());
  // Must come before "Pro" is created, while the default account is still the only one.
  EXPECT_EQ(error_of([&] { r.delete_account("personal"); }),
            "impossible de supprimer le dernier compte");
  EXPECT_EQ(error_of([&] { r.create_account("  \t "); }), "nom de compte vide");
  Account pro = r.create_account("  Pro  ");
  EXPECT_EQ(pro.name, "Pro");
  EXPECT_EQ(pro.id.size(), 36u);

  // A blank name keeps the old one, whereas a blank config folder, below, clears the stored value.
  r.update_account(pro.id, "   ", std::optional<std::string>("/p"));
  EXPECT_EQ(r.account(pro.id)->name, "Pro");
  EXPECT_EQ(r.account(pro.id)->claude_config_dir, "/p");
  r.update_account(pro.id, std::nullopt, std::optional<std::string>("  "));
  EXPECT_FALSE(r.account(pro.id)->claude_config_dir);
  EXPECT_EQ(error_of([&] { r.update_account("x", "n", std::nullopt); }), "compte inconnu : x");

  EXPECT_EQ(error_of([&] { r.upsert_workspace("w", "nobody", "/a"); }), "compte inconnu : nobody");
  EXPECT_TRUE(r.workspaces.empty());
  r.upsert_workspace("w", "personal", "/a");
  // The same id replaces the entry, so one workspace remains, now under `pro.id`; that is what
  // blocks the account's deletion below.
  r.upsert_workspace("w", pro.id, "/b");
  ASSERT_EQ(r.workspaces.size(), 1u);
  EXPECT_EQ(r.workspaces[0], (WorkspaceEntry{"w", pro.id, "/b"}));
  EXPECT_EQ(error_of([&] { r.delete_account(pro.id); }),
            "le compte contient encore des workspaces");
  r.remove_workspace("w");
  // An unknown id is ignored without an error, and both accounts stay.
  r.delete_account("unknown");
  EXPECT_EQ(r.accounts.size(), 2u);
  r.delete_account(pro.id);
  EXPECT_EQ(Registry::load(dir.path()).accounts.size(), 1u);
}

TEST(Registry, InvalidUtf8PathIsNotSaved) {
  TempDir dir;
  Registry r = Registry::load(dir.path());
  std::string before = read_text(dir / "registry.json");
  // The byte 0xff never occurs in valid UTF-8.
  EXPECT_EQ(error_of([&] { r.upsert_workspace("w", "personal", "/a\xff"); }),
            "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_text(dir / "registry.json"), before);
}

// An id belongs to the folder registered with it: another folder arriving with it takes a new
// one; the folder itself, under another spelling of its path, keeps it.
TEST(Registry, AnIdIsTakenOnlyByAnotherFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_symlink(dir / "a", dir / "alias");
  Registry r = Registry::load(dir.path());
  r.upsert_workspace("w", "personal", (dir / "a").string());
  EXPECT_FALSE(r.id_taken("w", dir / "a"));
  EXPECT_FALSE(r.id_taken("w", dir / "alias" / "."));
  // "b" was never created on disk: the folder asked about need not exist.
  EXPECT_TRUE(r.id_taken("w", dir / "b"));
  EXPECT_FALSE(r.id_taken("other", dir / "b"));
}
