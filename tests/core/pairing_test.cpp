/*
 * Follows a paired device through a real Core on a temporary folder: pair trades the current
 * pairing token for a device with its own login token, login checks id and token together, and
 * revoke_device removes the entry. The tests compare the state in memory, the events sent to
 * subscribers and devices.json. A successful pairing replaces the pairing token, so it must be
 * read again before the next one.
 */
#include <filesystem>
#include <variant>

#include <gtest/gtest.h>

#include "core/core.hpp"
#include "core/security.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::read_text;
using pelko::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Member order matters: core needs dir, and rx subscribes to core before a test acts, so no event
// is missed.
struct PairingRig {
  TempDir dir;
  Core core = Core::create(dir / "config", 7777);
  async::BroadcastReceiver<Notice> rx = core.subscribe();

  std::string token() const { return core.state()->pairing_token; }
  std::vector<Event> events() {
    // Drains the receiver without waiting; a second call returns only newer events.
    std::vector<Event> out;
    while (auto got = rx.try_recv())
      if (auto* n = std::get_if<Notice>(&*got))
        if (auto* e = std::get_if<Event>(n)) out.push_back(*e);
    return out;
  }
};

}  // namespace

TEST(Pairing, TheTokenWorksOnceAndIsReplaced) {
  PairingRig rig;
  std::string token = rig.token();
  EXPECT_FALSE(rig.core.pair(token + "0", "Téléphone"));
  EXPECT_FALSE(rig.core.pair("", "Téléphone"));
  EXPECT_EQ(rig.token(), token);  // wrong tokens change nothing

  std::optional<NewDevice> added = rig.core.pair(token, "");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->device.name, "");  // stored as sent
  EXPECT_NE(rig.token(), token);
  EXPECT_EQ(rig.token().size(), 64u);
  EXPECT_FALSE(rig.core.pair(token, "Deuxième"));

  std::vector<Event> events = rig.events();
  // Four attempts, one event: the three refused ones announce nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].workspace_id);
  EXPECT_EQ(std::get<event::DevicePaired>(events[0].body),
            (event::DevicePaired{added->device.id, ""}));
  EXPECT_TRUE(rig.core.device_listed(added->device.id));
  EXPECT_NE(read_text(rig.dir / "config" / "devices.json").find(added->device.id),
            std::string::npos);
}

TEST(Pairing, AFailedSaveKeepsTheTokenSoTheSameCodeWorksAgain) {
  PairingRig rig;
  std::string token = rig.token();
  fs::path file = rig.dir / "config" / "devices.json";
  // A non-empty directory standing where the file belongs makes the save fail.
  fs::create_directories(file / "in the way");
  EXPECT_THROW(rig.core.pair(token, "Téléphone"), Error);
  EXPECT_EQ(rig.token(), token);
  EXPECT_TRUE(rig.events().empty());
  EXPECT_TRUE(rig.core.state()->devices.devices.empty());
  fs::remove_all(file);
  EXPECT_TRUE(rig.core.pair(token, "Téléphone"));
}

TEST(Pairing, LoginNeedsTheIdAndItsTokenExactly) {
  PairingRig rig;
  NewDevice a = *rig.core.pair(rig.token(), "A");
  NewDevice b = *rig.core.pair(rig.token(), "B");
  std::string shouted = a.token;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(rig.core.login(a.device.id, a.token), a.device);
  // Both tokens are valid, but each opens only its own device.
  EXPECT_FALSE(rig.core.login(a.device.id, b.token));
  EXPECT_FALSE(rig.core.login(b.device.id, a.token));
  EXPECT_FALSE(rig.core.login(a.device.id, shouted));
  EXPECT_FALSE(rig.core.login("unknown", a.token));
}

TEST(Pairing, RevocationRewritesTheListWhateverItFound) {
  PairingRig rig;
  NewDevice a = *rig.core.pair(rig.token(), "A");
  fs::path file = rig.dir / "config" / "devices.json";
  EXPECT_TRUE(rig.core.revoke_device(a.device.id));
  EXPECT_EQ(read_text(file), "[]");
  EXPECT_FALSE(rig.core.device_listed(a.device.id));
  EXPECT_FALSE(rig.core.login(a.device.id, a.token));

  fs::remove(file);
  // False means no device was removed, yet the list is still written, here as an empty array.
  EXPECT_FALSE(rig.core.revoke_device("unknown"));
  EXPECT_EQ(read_text(file), "[]");
}
