// "list_can" against the kernel's own CAN devices: vcan (classic and CAN FD
// sized), a vxcan pair and the two controller cards of the guest (can0 and
// can1), next to lo and a dummy device that must not show.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <net/if.h>
#include <nlohmann/json.hpp>

#include "bridge_process.hpp"
#include "can_buses.hpp"
#include "lab_support.hpp"

namespace {

using brisolt::lab::ip_batch;
using brisolt::lab::must_run;
using brisolt::lab::read_trimmed;
using brisolt::lab::run_command;
using brisolt::testing::BridgeProcess;
using nlohmann::json;

const std::vector<std::string> LAB_INTERFACES = {"vcan0", "vcanfd0", "vxcan0", "vxcan1", "labdummy0", "c\xc3\xa4n0"};

class ListCanLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!brisolt::lab::in_lab_guest()) return;
    must_run({"modprobe", "-a", "vcan", "vxcan"});
    must_run({"modprobe", "dummy", "numdummies=0"});
  }

  void SetUp() override {
    BRISOLT_LAB_ONLY();
    remove_interfaces();
    // One "ip" run for the lot: every program started costs time under
    // software emulation.
    ip_batch({
        // vcan starts with the CAN FD frame size; vcan0 is made classic.
        "link add dev vcan0 type vcan",
        "link set vcan0 mtu 16",
        "link add dev vcanfd0 type vcan",
        "link set vcanfd0 mtu 72",
        "link add dev vxcan0 type vxcan peer name vxcan1",
        "link add dev labdummy0 type dummy",
        // Whether an interface is up plays no part.
        "link set vcan0 up",
        "link set labdummy0 up",
    });
    // The kernel's view that the bridge is checked against.
    for (const char* name : {"vcan0", "vcanfd0", "vxcan0", "vxcan1"})
      ASSERT_EQ(read_trimmed(std::string("/sys/class/net/") + name + "/type"), "280") << name;
    ASSERT_EQ(read_trimmed("/sys/class/net/vcan0/mtu"), "16");
    ASSERT_EQ(read_trimmed("/sys/class/net/vcanfd0/mtu"), "72");
    ASSERT_EQ(read_trimmed("/sys/class/net/labdummy0/type"), "1");
    ASSERT_EQ(read_trimmed("/sys/class/net/lo/type"), "772");
    if (brisolt::lab::controllers_present()) {
      ASSERT_EQ(read_trimmed("/sys/class/net/can0/type"), "280");
      ASSERT_EQ(read_trimmed("/sys/class/net/can1/type"), "280");
    }
  }

  void TearDown() override {
    if (brisolt::lab::in_lab_guest()) remove_interfaces();
  }

  static void remove_interfaces() {
    std::vector<std::string> commands;
    for (const auto& name : LAB_INTERFACES) {
      if (::if_nametoindex(name.c_str()) != 0) commands.push_back("link del dev " + name);
    }
    if (!commands.empty()) ip_batch(commands, false);
  }

  // The "list_can" answer as the bridge writes it.
  static std::string list_can(BridgeProcess& bridge) {
    auto line = bridge.request(R"({"id":"can","action":"list_can"})");
    if (!line) throw std::runtime_error("no answer to list_can");
    return *line;
  }

  // The names the bridge listed, after checking the shape of every record.
  static std::vector<std::string> listed_names(const std::string& line) {
    const auto answer = json::parse(line);
    EXPECT_EQ(answer["ok"], true) << line;
    EXPECT_EQ(answer["result"]["available"], true) << line;
    std::vector<std::string> names;
    for (const auto& record : answer["result"]["interfaces"]) {
      EXPECT_EQ(record["transport"], "socketcan") << line;
      EXPECT_EQ(record["id"], record["name"]) << line;
      names.push_back(record["name"].get<std::string>());
    }
    return names;
  }

  // The names in interface-index order, with the controller cards, which
  // are always there.
  static std::vector<std::string> in_index_order(std::vector<std::string> names) {
    if (brisolt::lab::controllers_present()) {
      names.push_back(brisolt::lab::CONTROLLER_A);
      names.push_back(brisolt::lab::CONTROLLER_B);
    }
    std::sort(names.begin(), names.end(),
              [](const auto& a, const auto& b) { return ::if_nametoindex(a.c_str()) < ::if_nametoindex(b.c_str()); });
    return names;
  }
};

TEST_F(ListCanLab, ListsExactlyTheCanInterfacesInIndexOrder) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  const auto expected = in_index_order({"vcan0", "vcanfd0", "vxcan0", "vxcan1"});
  std::string records;
  for (const auto& name : expected) {
    if (!records.empty()) records += ",";
    records += R"({"id":")" + name + R"(","name":")" + name + R"(","transport":"socketcan"})";
  }
  EXPECT_EQ(list_can(bridge),
            R"({"id":"can","ok":true,"result":{"interfaces":[)" + records + R"(],"available":true}})");
}

TEST_F(ListCanLab, FollowsInterfacesAsTheyComeAndGo) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  EXPECT_EQ(listed_names(list_can(bridge)), in_index_order({"vcan0", "vcanfd0", "vxcan0", "vxcan1"}));

  must_run({"ip", "link", "del", "dev", "vcan0"});
  EXPECT_EQ(listed_names(list_can(bridge)), in_index_order({"vcanfd0", "vxcan0", "vxcan1"}));

  // Deleting one end of a vxcan pair takes the peer with it.
  must_run({"ip", "link", "del", "dev", "vxcan1"});
  EXPECT_EQ(listed_names(list_can(bridge)), in_index_order({"vcanfd0"}));

  // A name the kernel accepts outside ASCII is listed, written with \u escapes.
  must_run({"ip", "link", "add", "dev", "c\xc3\xa4n0", "type", "vcan"});
  const auto line = list_can(bridge);
  EXPECT_NE(line.find(R"({"id":"c\u00e4n0","name":"c\u00e4n0","transport":"socketcan"})"), std::string::npos) << line;
  EXPECT_EQ(listed_names(line), in_index_order({"vcanfd0", "c\xc3\xa4n0"}));
}

}  // namespace
