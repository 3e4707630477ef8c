/*
 * Checks how the list of paired devices is read from devices.json, changed in memory and written
 * back. An absent file means an empty list, while one that cannot be read or parsed throws, so a
 * damaged list is not mistaken for an empty one. add hands out a token, keeps its hash and saves
 * at once; verify finds a device by id and checks a token against that hash.
 */
#include "core/devices.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/security.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::read_text;
using pelko::test::TempDir;
using pelko::test::write_text;

namespace {

// Gives 0 when stat fails, which no test here expects, so a missing file fails the comparison with
// 0600.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Layout and key order are exactly what save writes, without a final newline, because one test
// compares the bytes. An empty name and a pairedAt of 0 are valid.
const char* kTwoDevices = R"([
  {
    "id": "0b7e5f6a-1c2d-4e3f-8a9b-0c1d2e3f4a5b",
    "name": "Téléphone \"perso\"",
    "tokenHash": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
    "pairedAt": 1700000000000
  },
  {
    "id": "1c8f6a7b-2d3e-4f40-9bac-1d2e3f4a5b6c",
    "name": "",
    "tokenHash": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    "pairedAt": 0
  }
])";

}  // namespace

TEST(DeviceRegistry, MissingFileIsEmptyAndWritesNothing) {
  TempDir dir;
  DeviceRegistry r = DeviceRegistry::load(dir.path());
  EXPECT_EQ(r.path, dir / "devices.json");
  EXPECT_TRUE(r.devices.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "devices.json"));
}

TEST(DeviceRegistry, SaveOfEmptyListIsBracketsWithOwnerOnlyMode) {
  TempDir dir;
  write_text(dir / "devices.json", "[ ]");
  // Starts from a wider mode, so save has to narrow it and not inherit it from the existing file.
  chmod((dir / "devices.json").c_str(), 0644);
  DeviceRegistry r = DeviceRegistry::load(dir.path());
  r.save();
  EXPECT_EQ(read_text(dir / "devices.json"), "[]");
  EXPECT_EQ(mode_of(dir / "devices.json"), 0600u);
}

TEST(DeviceRegistry, LoadsAndRewritesByteForByte) {
  TempDir dir;
  write_text(dir / "devices.json", kTwoDevices);
  DeviceRegistry r = DeviceRegistry::load(dir.path());
  ASSERT_EQ(r.devices.size(), 2u);
  EXPECT_EQ(r.devices[0].name, "Téléphone \"perso\"");
  EXPECT_EQ(r.devices[0].paired_at, 1700000000000u);
  EXPECT_EQ(r.devices[1].name, "");
  // With the old file gone, the text compared below can only come from save.
  std::filesystem::remove(dir / "devices.json");
  r.save();
  EXPECT_EQ(read_text(dir / "devices.json"), kTwoDevices);
}

TEST(DeviceRegistry, UnknownKeysAreReadAndDroppedAtSave) {
  TempDir dir;
  // The keys stand in reverse order; save writes them in its own fixed order.
  write_text(dir / "devices.json",
             R"( [{"pairedAt": 5, "extra": [1], "tokenHash": "h", "name": "n", "id": "i"}] )");
  DeviceRegistry r = DeviceRegistry::load(dir.path());
  ASSERT_EQ(r.devices.size(), 1u);
  EXPECT_EQ(r.devices[0], (Device{"i", "n", "h", 5}));
  r.save();
  EXPECT_EQ(read_text(dir / "devices.json"),
            "[\n  {\n    \"id\": \"i\",\n    \"name\": \"n\",\n    \"tokenHash\": \"h\",\n"
            "    \"pairedAt\": 5\n  }\n]");
}

TEST(DeviceRegistry, InvalidFilesFail) {
  // Lacks pairedAt and the braces, so each case adds its own ending.
  const std::string ok = R"("id": "i", "name": "n", "tokenHash": "h")";
  struct Case {
    const char* what;
    std::string text;
    const char* message;  // the outermost message, when it matters
  };
  // 18446744073709551616 is one more than 64 bits can hold, and the byte 0xff never occurs in
  // UTF-8.
  const Case cases[] = {
      {"not JSON", "{", nullptr},
      {"empty file", "", nullptr},
      {"object, not array", "{}", nullptr},
      {"text after the array", "[] []", nullptr},
      {"element not an object", "[1]", nullptr},
      {"missing key", R"([{"id": "i", "name": "n", "tokenHash": "h"}])",
       "missing field `pairedAt`"},
      {"key twice", "[{" + ok + R"(, "name": "m", "pairedAt": 1}])", "duplicate field `name`"},
      {"negative pairedAt", "[{" + ok + R"(, "pairedAt": -1}])", nullptr},
      {"fractional pairedAt", "[{" + ok + R"(, "pairedAt": 1.5}])", nullptr},
      {"pairedAt over 64 bits", "[{" + ok + R"(, "pairedAt": 18446744073709551616}])", nullptr},
      {"name not UTF-8", "[{\"id\": \"i\", \"name\": \"\xff\", \"tokenHash\": \"h\", "
                         "\"pairedAt\": 1}]",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_text(dir / "devices.json", c.text);
    // A plain try gives access to the message. An exception of another type is not caught here and
    // fails the test.
    try {
      DeviceRegistry::load(dir.path());
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      if (c.message) {
        EXPECT_EQ(e.message(), c.message);
      }
    }
  }
}

TEST(DeviceRegistry, UnreadableFileFails) {
  TempDir dir;
  std::filesystem::create_directory(dir / "devices.json");
  EXPECT_THROW(DeviceRegistry::load(dir.path()), Error);
}

// A link to itself and a path through a plain file both fail with an error other than "no such
// file", so neither may pass for an empty list.
TEST(DeviceRegistry, OnlyAFileThatDoesNotExistCountsAsMissing) {
  TempDir dir;
  std::filesystem::create_symlink("devices.json", dir / "devices.json");  // never ends
  EXPECT_THROW(DeviceRegistry::load(dir.path()), Error);
  write_text(dir / "file", "");
  EXPECT_THROW(DeviceRegistry::load(dir / "file"), Error);  // a path through a file
}

TEST(DeviceRegistry, AddGivesATokenThatOnlyVerifiesWithItsOwnId) {
  TempDir dir;
  write_text(dir / "devices.json", "[]");
  // Nothing below calls save: add alone must store the list and narrow this mode to 0600.
  chmod((dir / "devices.json").c_str(), 0644);
  DeviceRegistry r = DeviceRegistry::load(dir.path());
  NewDevice a = r.add("Téléphone", 42);
  NewDevice b = r.add("Téléphone", 43);  // names need not differ

  EXPECT_TRUE(std::regex_match(a.token, std::regex("[0-9a-f]{64}")));
  ASSERT_EQ(a.device.id.size(), 36u);
  for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(a.device.id[at], '-');
  EXPECT_EQ(a.device, (Device{a.device.id, "Téléphone", security::hash(a.token), 42}));
  std::string file = read_text(dir / "devices.json");
  EXPECT_NE(file.find(security::hash(a.token)), std::string::npos);
  // The file holds the hash but not the token, so the token cannot be read back from it.
  EXPECT_EQ(file.find(a.token), std::string::npos);
  EXPECT_EQ(mode_of(dir / "devices.json"), 0600u);
  EXPECT_EQ(DeviceRegistry::load(dir.path()).devices, r.devices);

  struct Case {
    std::string id, token;
    // verify returns a pointer into r.devices or null, so the expected addresses are taken after
    // both adds, when the list no longer changes.
    const Device* found;
  } cases[] = {
      {a.device.id, a.token, &r.devices[0]},
      {b.device.id, b.token, &r.devices[1]},
      {a.device.id, b.token, nullptr},
      {b.device.id, a.token, nullptr},
      {a.device.id, "", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(r.verify(c.id, c.token), c.found) << c.id;
}

TEST(DeviceRegistry, RemoveKeepsTheOrderOfTheOthers) {
  TempDir dir;
  DeviceRegistry r = DeviceRegistry::load(dir.path());
  std::string first = r.add("a", 1).device.id;
  std::string second = r.add("b", 2).device.id;
  std::string third = r.add("c", 3).device.id;
  // An unknown id is ignored without an error.
  r.remove("no such id");
  EXPECT_EQ(r.devices.size(), 3u);
  r.remove(second);
  ASSERT_EQ(r.devices.size(), 2u);
  EXPECT_EQ(r.devices[0].id, first);
  EXPECT_EQ(r.devices[1].id, third);
}

TEST(DeviceRegistry, AFailedSaveLeavesNoDeviceBehind) {
  TempDir dir;
  DeviceRegistry r = DeviceRegistry::load(dir.path());
  r.add("kept", 1);
  // A folder with something in it cannot be replaced by a file, so the save inside add fails. The
  // list must then be back at one entry, or memory would hold a device that was never stored.
  std::filesystem::remove(dir / "devices.json");
  std::filesystem::create_directories(dir / "devices.json" / "in the way");
  EXPECT_THROW(r.add("lost", 2), Error);
  ASSERT_EQ(r.devices.size(), 1u);
  EXPECT_EQ(r.devices[0].name, "kept");
}
