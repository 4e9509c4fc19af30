// The sysfs registry and the phone readers over fixture trees laid out like the real one:
// devices under devices/, reached through relative links from class/net and bus/usb/devices.
#include "platform/detail/links.hpp"
#include "platform/standin/sysfs_registry.hpp"

#include "state/state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace lanternquill::platform {
namespace {

namespace fs = std::filesystem;
using standin::RegistryNetworkInterface;
using standin::RegistryUsbInterface;

constexpr const char* controller = "devices/pci0000:00/0000:00:14.0";

class SysfsTree {
 public:
  [[nodiscard]] const fs::path& root() const { return dir_.path(); }

  void file(const fs::path& relative, const std::string& text) const {
    fs::create_directories((root() / relative).parent_path());
    std::ofstream(root() / relative) << text;
  }

  /// A USB device directory with its attributes (absent ones are left out).
  void usb_device(const std::string& path, std::optional<std::string> product,
                  std::optional<std::string> serial) const {
    const fs::path at = fs::path(controller) / path;
    file(at / "idVendor", "05ac\n");
    if (product) file(at / "product", *product);
    if (serial) file(at / "serial", *serial);
    link_usb(at);
  }

  /// A USB interface of the device above it, with hex class and subclass.
  void usb_interface(const std::string& path, const std::string& interface_class,
                     const std::string& subclass) const {
    const fs::path at = fs::path(controller) / path;
    file(at / "bInterfaceClass", interface_class + "\n");
    file(at / "bInterfaceSubClass", subclass + "\n");
    link_usb(at);
  }

  /// A network interface below `device_path` (relative to the root), linked from class/net.
  void net(const std::string& device_path, const std::string& name, int ifindex) const {
    const fs::path at = fs::path(device_path) / "net" / name;
    file(at / "ifindex", std::to_string(ifindex) + "\n");
    fs::create_directories(root() / "class/net");
    fs::create_directory_symlink(fs::path("../..") / at, root() / "class/net" / name);
  }

 private:
  void link_usb(const fs::path& at) const {
    fs::create_directories(root() / "bus/usb/devices");
    fs::create_directory_symlink(fs::path("../../..") / at,
                                 root() / "bus/usb/devices" / at.filename());
  }

  testing::TempDir dir_;
};

constexpr const char* phone_serial = "00008030001A2B3C4D5E6F70";
constexpr const char* phone_udid = "00008030-001A2B3C4D5E6F70";

// A root hub with a serial of its own; an iPhone on port 1 with hotspot and screen-capture
// interfaces; a hub on port 2 with an iPad behind it, whose network function has no interface
// yet; an iPhone on port 3 without serial; an iPod on port 4; the loopback interface.
class PhoneTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string usb1 = std::string(controller) + "/usb1";
    tree_.usb_device("usb1", "xHCI Host Controller\n", "0000:00:14.0\n");
    tree_.usb_device("usb1/1-1", "iPhone\n", std::string(phone_serial) + "\n");
    tree_.usb_interface("usb1/1-1/1-1:1.0", "06", "01");
    tree_.usb_interface("usb1/1-1/1-1:1.2", "ff", "fd");
    tree_.net(usb1 + "/1-1/1-1:1.2", "eth1", 5);
    tree_.usb_interface("usb1/1-1/1-1:1.3", "ff", "2a");
    tree_.usb_device("usb1/1-2", "USB2.0 Hub\n", "HUBSERIAL\n");
    tree_.usb_device("usb1/1-2/1-2.3", "iPad Pro\n", "ipadserial\n");
    tree_.usb_interface("usb1/1-2/1-2.3/1-2.3:1.10", "ff", "fd");
    tree_.usb_interface("usb1/1-2/1-2.3/1-2.3:1.9", "ff", "2a");
    tree_.usb_device("usb1/1-3", "iPhone", std::nullopt);
    tree_.usb_interface("usb1/1-3/1-3:1.2", "ff", "fd");
    tree_.net(usb1 + "/1-3/1-3:1.2", "eth3", 7);
    tree_.usb_device("usb1/1-4", "iPod touch\n", "PODSERIAL\n");
    tree_.usb_interface("usb1/1-4/1-4:1.2", "ff", "fd");
    tree_.net(usb1 + "/1-4/1-4:1.2", "eth4", 2);
    tree_.net("devices/virtual", "lo", 1);
    paths_.sysfs = tree_.root();
  }

  SysfsTree tree_;
  SystemPaths paths_;
};

TEST_F(PhoneTree, NetworkInterfacesInIndexOrderWithTheNearestUsbDevice) {
  EXPECT_EQ(standin::network_interfaces(tree_.root()),
            (std::vector<RegistryNetworkInterface>{
                {"lo", std::nullopt, std::nullopt},
                {"eth4", "iPod touch", "PODSERIAL"},
                {"eth1", "iPhone", phone_serial},
                // The phone's own missing serial is not taken from the root hub above it.
                {"eth3", "iPhone", std::nullopt},
            }));
}

TEST_F(PhoneTree, UsbInterfacesWithHexClassesAndTheirNetworkInterface) {
  EXPECT_EQ(standin::usb_interfaces(tree_.root()),
            (std::vector<RegistryUsbInterface>{
                {"iPhone", phone_serial, 6, 1, std::nullopt},
                {"iPhone", phone_serial, 255, 253, "eth1"},
                {"iPhone", phone_serial, 255, 42, std::nullopt},
                // Behind the hub the iPad's own product and serial win; 1.9 before 1.10.
                {"iPad Pro", "ipadserial", 255, 42, std::nullopt},
                {"iPad Pro", "ipadserial", 255, 253, std::nullopt},
                {"iPhone", std::nullopt, 255, 253, "eth3"},
                {"iPod touch", "PODSERIAL", 255, 253, "eth4"},
            }));
}

TEST_F(PhoneTree, PhoneReadersKeepOnlyPhonesWithSerials) {
  EXPECT_EQ(phone_interfaces(paths_), (std::vector<PhoneInterface>{{"eth1", phone_serial}}));
  EXPECT_EQ(usb_functions(paths_),
            (std::vector<PhoneFunction>{
                {phone_serial, {UsbFunction::Network{"eth1"}}},
                {phone_serial, {UsbFunction::ScreenCapture{}}},
                {"ipadserial", {UsbFunction::ScreenCapture{}}},
                {"ipadserial", {UsbFunction::Network{std::nullopt}}},
            }));
}

TEST_F(PhoneTree, LinksOfTheTree) {
  const AddressMap addresses = {{"eth1", "172.20.10.2"}, {"lo", "127.0.0.1"}};
  Link iphone;
  iphone.udid = phone_udid;
  iphone.interface = "eth1";
  iphone.ipv4 = "172.20.10.2";
  Link ipad;
  ipad.udid = "ipadserial";
  ipad.blocked = BlockReason::macLocked;
  Link dev;
  dev.udid = "dev-lo";
  dev.interface = "lo";
  dev.ipv4 = "127.0.0.1";
  EXPECT_EQ(links(paths_, "lo,eth9", addresses), (std::vector<Link>{iphone, dev, ipad}));
}

// The udid of a phone goes into the decision log as JSON, which holds only UTF-8; read back at
// the next start it must still be the udid the registry gives, or the phone is seen twice.
TEST(SysfsRegistry, ASerialThatIsNotUtf8GivesOneUdidLiveAndAfterARestart) {
  SysfsTree tree;
  const std::string usb1 = std::string(controller) + "/usb1";
  tree.usb_device("usb1", "xHCI Host Controller\n", "0000:00:14.0\n");
  tree.usb_device("usb1/1-1", "iPhone\n", "0000\xFF\xFE" "8030001A2B3C4D5E6F\n");
  tree.usb_interface("usb1/1-1/1-1:1.2", "ff", "fd");
  tree.net(usb1 + "/1-1/1-1:1.2", "eth\xC3", 5);
  SystemPaths paths;
  paths.sysfs = tree.root();
  const AddressMap addresses = ipv4_addresses(std::vector<InterfaceAddress>{
      {"eth\xC3", std::array<std::uint8_t, 4>{172, 20, 10, 2}}});

  const auto live = links(paths, std::nullopt, addresses);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].udid, "0000\xEF\xBF\xBD\xEF\xBF\xBD" "8030001A2B3C4D5E6F");
  EXPECT_EQ(live[0].interface, "eth\xEF\xBF\xBD") << "the same name as the address list gives";
  EXPECT_EQ(live[0].ipv4, "172.20.10.2");

  // First run: the phone is seen and its decision logged.
  State first;
  first = state::reduce(first, Event{Event::LinksObserved{live}});
  ASSERT_EQ(state::new_phones(first).size(), 1u);
  const std::string line = state::event_json(Event{Event::PhoneSeen{live[0].udid, "iPhone"}});
  // The restart: the log replayed, the same phone observed again.
  State second;
  second.events.push_back(state::parse_event(line).value());
  second = state::reduce(second, Event{Event::LinksObserved{links(paths, std::nullopt, addresses)}});
  EXPECT_TRUE(state::new_phones(second).empty()) << "the phone is known already";
  EXPECT_EQ(state::known_phones(second.events).size(), 1u);
}

TEST(SysfsRegistry, MissingTreeGivesNothing) {
  const testing::TempDir empty;
  EXPECT_TRUE(standin::network_interfaces(empty.path() / "absent").empty());
  EXPECT_TRUE(standin::usb_interfaces(empty.path() / "absent").empty());
}

}  // namespace
}  // namespace lanternquill::platform
