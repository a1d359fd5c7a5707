/*
 * Exercises address-block arithmetic, route-listing and Docker-inspection decoding, and whole
 * snapshots. The static parsers are fed literal text in tables, where a scoped trace names the
 * failing row. Snapshot tests go through a scripted runner that records each request and then
 * answers it, so both the order of tool runs and the decoded result can be checked. The route and
 * inspection fixtures describe the same networks and bridge devices, so a change to one usually
 * needs a matching change to the other and to the expected lists. The last test reads the real
 * routing tables and compares them with the addresses the system reports for its interfaces.
 */
#include "agent/host/network_inspector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/host/subprocess_runner.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Case = RuntimeDockerNetworkSubnetAllocatorError::Case;
using Network = RuntimeDockerNetworkEnvironmentSnapshot::Network;
using Inspector = DockerRuntimeNetworkEnvironmentInspector;

// Builds the host-order form that networkAddress uses: address(192, 168, 10, 0) gives 0xC0A80A00.
// The parameters are unsigned because shifting an octet of 128 or more left by 24 would not fit a
// signed int.
std::uint32_t address(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Runs the call and compares the case of the error it throws. An exception of another type is not
// caught here: it leaves the helper and ends the calling test as a failure, so later rows of a
// table do not run.
template <class F>
void expectAllocatorError(Case expected, F&& call) {
  try {
    call();
    // This failure is recorded without throwing or returning early, so a table-driven caller goes
    // on to its next row.
    ADD_FAILURE() << "no error was thrown";
  } catch (const RuntimeDockerNetworkSubnetAllocatorError& error) {
    EXPECT_EQ(error.errorCase(), expected) << error.what();
  }
}

// --- IPv4 blocks ---------------------------------------------------------------------------

TEST(RuntimeIPv4CIDR, ParsesAlignedBlocksAndWritesThemCanonically) {
  // The last two rows show that a leading zero does not mean octal: "010" is 10 rather than 8, and
  // "/012" is 12 rather than 10. The description then drops those zeros, which is why it has its
  // own column.
  const struct {
    std::string_view text;
    std::uint32_t networkAddress;
    int prefixLength;
    std::string_view description;
  } cases[] = {
      {"10.0.0.0/8", address(10, 0, 0, 0), 8, "10.0.0.0/8"},
      {"0.0.0.0/0", 0, 0, "0.0.0.0/0"},
      {"255.255.255.255/32", address(255, 255, 255, 255), 32, "255.255.255.255/32"},
      {"192.168.010.0/24", address(192, 168, 10, 0), 24, "192.168.10.0/24"},
      {"172.16.0.0/012", address(172, 16, 0, 0), 12, "172.16.0.0/12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto block = RuntimeIPv4CIDR::parse(c.text);
    // Must be fatal, because the lines below dereference the optional.
    ASSERT_TRUE(block);
    EXPECT_EQ(block->networkAddress, c.networkAddress);
    EXPECT_EQ(block->prefixLength, c.prefixLength);
    EXPECT_EQ(block->description(), c.description);
  }
}

TEST(RuntimeIPv4CIDR, RefusesTextThatIsNotAnAlignedBlock) {
  const std::string_view cases[] = {
      "10.0.0.0/33",  "10.0.0.0/",
      "10.0.0/8",     "10.0.0.0.0/8",
      "10.0.0.256/8", "10.0.0.0/8/8",
      "10.0.0.1/8",   "",
      "10.0.0.0",     "/8",
      "10..0.0/8",    " 10.0.0.0/8",
      "10.0.0.0/8 ",  "10.0.0.0/+8",
      "10.0.0.+0/8",  "10.0.0.0/-0",
      "a.b.c.d/8",    "10.0.0.0/99999999999",
      "0.0.0.1/31",
  };
  for (auto text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(RuntimeIPv4CIDR::parse(text));
  }
}

TEST(RuntimeIPv4CIDR, CountsUsableAddressesWithoutNetworkAndBroadcast) {
  // The count is 2^(32 - prefix) - 2. For /0 the block size 4294967296 does not fit in 32 bits,
  // though the result 4294967294 does. For /31 the formula gives 0, and for /32 it would give -1,
  // which has to come out as 0 rather than wrap to a huge unsigned number.
  const struct {
    std::string_view text;
    std::uint32_t usable;
  } cases[] = {
      {"0.0.0.0/0", 4294967294u}, {"10.0.0.0/8", 16777214u}, {"10.0.0.0/24", 254},
      {"10.0.0.0/26", 62},        {"10.0.0.0/29", 6},        {"10.0.0.0/30", 2},
      {"10.0.0.0/31", 0},         {"10.0.0.1/32", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RuntimeIPv4CIDR::parse(c.text)->usableAddressCount(), c.usable);
  }
}

TEST(RuntimeIPv4CIDR, OverlapIsSharingOneAddressEitherWayRound) {
  const struct {
    std::string_view a, b;
    bool overlaps;
  } cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},          {"10.0.0.0/24", "10.0.1.0/24", false},
      {"10.0.0.0/24", "10.0.0.255/32", true},       {"10.0.0.0/24", "10.0.1.0/32", false},
      {"0.0.0.0/0", "255.255.255.255/32", true},    {"0.0.0.0/0", "10.0.0.0/8", true},
      {"198.18.0.0/15", "198.19.255.192/26", true}, {"198.18.0.0/15", "198.20.0.0/26", false},
      {"172.16.0.0/12", "172.16.0.0/12", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " and " + std::string(c.b));
    auto a = *RuntimeIPv4CIDR::parse(c.a);
    auto b = *RuntimeIPv4CIDR::parse(c.b);
    EXPECT_EQ(a.overlaps(b), c.overlaps);
    // The larger block is on the left in the rows that mix sizes, so the swapped call is what
    // covers the smaller block asking about the larger.
    EXPECT_EQ(b.overlaps(a), c.overlaps);
  }
}

TEST(RuntimeIPv4CIDR, ReadsRouteDestinationsInTheirAbbreviatedForms) {
  const struct {
    std::string_view field;
    std::optional<std::string_view> block;
  } cases[] = {
      {"default", std::nullopt},
      {"0/0", std::nullopt},
      {"0.0.0.0/0", std::nullopt},
      {"10.211.55/24", "10.211.55.0/24"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"127", "127.0.0.0/8"},
      {"169.254", "169.254.0.0/16"},
      {"192.168.1", "192.168.1.0/24"},
      {"192.168.1.20", "192.168.1.20/32"},
      {"10.8.0.0/24", "10.8.0.0/24"},
      {"10/33", std::nullopt},
      {"10/", std::nullopt},
      {"10/256", std::nullopt},
      {"10/8/8", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"300", std::nullopt},
      {"link#1", std::nullopt},
      {"fe80::/64", std::nullopt},
      {"Destination", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto block = RuntimeIPv4CIDR::routeDestination(c.field);
    // Presence is compared first and fatally, so that when the block exists the expected text
    // exists too and can be dereferenced.
    ASSERT_EQ(block.has_value(), c.block.has_value());
    if (block) {
      EXPECT_EQ(block->description(), *c.block);
    }
  }
}

TEST(RuntimeDockerNetworkSubnetPurpose, EachPurposeHasItsBlockSizeAndRawValue) {
  using Purpose = RuntimeDockerNetworkSubnetPurpose;
  // The minimum follows from the prefix as 2^(32 - prefix) - 2: /26 gives 62, /27 gives 30, /29
  // gives 6. The raw names are spelled out here instead of being taken from the name table, so
  // renaming one fails this test before it changes what the journal holds.
  const struct {
    Purpose purpose;
    std::string_view raw;
    int prefix;
    std::uint32_t minimum;
  } cases[] = {
      {Purpose::application, "application", 26, 62},
      {Purpose::edge, "edge", 27, 30},
      {Purpose::managedDatabase, "managedDatabase", 24, 254},
      {Purpose::temporaryDatabaseConnection, "temporaryDatabaseConnection", 29, 6},
      {Purpose::databaseStudio, "databaseStudio", 29, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(corvel::rawValue(c.purpose), c.raw);
    EXPECT_EQ(corvel::enumFromRaw<Purpose>(c.raw), c.purpose);
    EXPECT_EQ(subnetPrefixLength(c.purpose), c.prefix);
    EXPECT_EQ(minimumUsableAddresses(c.purpose), c.minimum);
  }
  // Lookup by raw value is case-sensitive and gives an empty result for an unknown name.
  EXPECT_FALSE(corvel::enumFromRaw<Purpose>("Application"));
}

// --- host routes ---------------------------------------------------------------------------

// A laptop with a VPN and Docker running: the default bridge, one agent network on its br-
// device, a network whose bridge was given its own name, and a stale bridge of no listed
// network (another engine's, say), whose subnet must still count.
constexpr std::string_view kRouteListing = R"json([
 {"dst":"default","gateway":"192.168.1.1","dev":"wlan0","protocol":"dhcp","metric":600,"flags":[]},
 {"dst":"10.8.0.0/24","dev":"tun0","protocol":"kernel","scope":"link","prefsrc":"10.8.0.6","flags":[]},
 {"dst":"172.17.0.0/16","dev":"docker0","protocol":"kernel","scope":"link","prefsrc":"172.17.0.1","flags":["linkdown"]},
 {"dst":"198.18.4.0/26","dev":"br-3c1e5a7b9d02","protocol":"kernel","scope":"link","prefsrc":"198.18.4.1","flags":[]},
 {"dst":"10.77.0.0/16","dev":"lab0","protocol":"kernel","scope":"link","prefsrc":"10.77.0.1","flags":[]},
 {"dst":"172.19.0.0/16","dev":"br-0123456789ab","protocol":"kernel","scope":"link","prefsrc":"172.19.0.1","flags":["linkdown"]},
 {"dst":"192.168.1.0/24","dev":"wlan0","protocol":"kernel","scope":"link","prefsrc":"192.168.1.20","metric":600,"flags":[]},
 {"type":"blackhole","dst":"10.99.0.0/16","flags":[]},
 {"dst":"default","table":"220","gateway":"10.8.0.1","dev":"tun0","flags":[]},
 {"dst":"10.8.0.0/24","table":"220","dev":"tun0","scope":"link","flags":[]},
 {"type":"local","dst":"127.0.0.0/8","dev":"lo","table":"local","protocol":"kernel","scope":"host","prefsrc":"127.0.0.1","flags":[]},
 {"type":"local","dst":"127.0.0.1","dev":"lo","table":"local","protocol":"kernel","scope":"host","prefsrc":"127.0.0.1","flags":[]},
 {"type":"broadcast","dst":"127.255.255.255","dev":"lo","table":"local","protocol":"kernel","scope":"link","prefsrc":"127.0.0.1","flags":[]},
 {"type":"local","dst":"172.17.0.1","dev":"docker0","table":"local","protocol":"kernel","scope":"host","prefsrc":"172.17.0.1","flags":[]},
 {"type":"broadcast","dst":"172.17.255.255","dev":"docker0","table":"local","protocol":"kernel","scope":"link","prefsrc":"172.17.0.1","flags":["linkdown"]},
 {"type":"local","dst":"198.18.4.1","dev":"br-3c1e5a7b9d02","table":"local","protocol":"kernel","scope":"host","prefsrc":"198.18.4.1","flags":[]},
 {"type":"local","dst":"192.168.1.20","dev":"wlan0","table":"local","protocol":"kernel","scope":"host","prefsrc":"192.168.1.20","flags":[]},
 {"type":"broadcast","dst":"192.168.1.255","dev":"wlan0","table":"local","protocol":"kernel","scope":"link","prefsrc":"192.168.1.20","flags":[]}
])json";

// The devices in the route listing that belong to networks of the inspection fixture.
// br-0123456789ab is left out on purpose: it is the stale bridge whose subnet has to stay in the
// result.
const std::set<std::string, std::less<>> kFixtureBridges = {"docker0", "br-3c1e5a7b9d02", "lab0"};

TEST(HostRoutes, LeaveOutDefaultRoutesAndDockersOwnBridges) {
  EXPECT_THAT(Inspector::parseHostRouteCIDRs(kRouteListing, kFixtureBridges),
              ElementsAre("10.8.0.0/24", "10.99.0.0/16", "127.0.0.0/8", "127.0.0.1/32",
                          "127.255.255.255/32", "172.19.0.0/16", "192.168.1.0/24",
                          "192.168.1.20/32", "192.168.1.255/32"));
}

TEST(HostRoutes, ABridgeOfNoListedNetworkCountsLikeAnyDevice) {
  // Without Docker's networks only docker0 is known; every br- route is then the host's.
  auto routes = Inspector::parseHostRouteCIDRs(kRouteListing, {"docker0"});
  // Both the bridge's subnet and the bridge's own address from the local table reappear, since
  // each entry is judged by its device alone.
  EXPECT_THAT(routes, ::testing::Contains("198.18.4.0/26"));
  EXPECT_THAT(routes, ::testing::Contains("198.18.4.1/32"));
  EXPECT_THAT(routes, ::testing::Contains("10.77.0.0/16"));
  EXPECT_THAT(routes, ::testing::Not(::testing::Contains("172.17.0.0/16")));
}

TEST(HostRoutes, DefaultsAloneOrNoRoutesGiveNothingAndDuplicatesCollapse) {
  // An unreachable default has no device, so it must be dropped for its destination and not for
  // where it leads.
  EXPECT_THAT(Inspector::parseHostRouteCIDRs(
                  R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]},)"
                  R"({"type":"unreachable","dst":"default","table":"9","flags":[]}])",
                  {}),
              IsEmpty());
  EXPECT_THAT(Inspector::parseHostRouteCIDRs("[]\n", {}), IsEmpty());
  // Output with nothing but white space reads as no routes, although it is not a JSON document.
  // Other text that is not JSON is an error.
  EXPECT_THAT(Inspector::parseHostRouteCIDRs("\n", {}), IsEmpty());
  EXPECT_THAT(Inspector::parseHostRouteCIDRs(
                  R"([{"dst":"127"},{"dst":"127.0.0.1"},{"dst":"127.0.0.1","table":"local"}])", {}),
              ElementsAre("127.0.0.0/8", "127.0.0.1/32"));
}

TEST(HostRoutes, AListingThatCannotBeReadFailsRatherThanHidingARoute) {
  // One unreadable entry rejects the entire listing, even next to a good one as in the third row.
  // Skipping it would return a shorter list, and the allocator could then hand out a block that
  // the host already routes.
  const struct {
    std::string_view listing, why;
  } cases[] = {
      {"default via 192.0.2.1 dev eth0\n", "the text form"},
      {R"({"dst":"10.0.0.0/8"})", "not a list"},
      {R"([{"dst":"10.0.0.0/8"},"10.1.0.0/16"])", "an entry that is not an object"},
      {R"([{"dev":"eth0"}])", "an entry without a destination"},
      {R"([{"dst":8}])", "a destination that is not text"},
      {R"([{"dst":"10.0.0.0/33","dev":"eth0"}])", "a destination that is not a block"},
      {"[{\"dst\":\"10.0.0.0/8\"}", "cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expectAllocatorError(Case::environmentInspectionFailed,
                         [&] { (void)Inspector::parseHostRouteCIDRs(c.listing, {}); });
  }
}

// --- Docker's networks ---------------------------------------------------------------------

// What Docker Engine answers for the three built-in networks and two user networks.
constexpr std::string_view kInspection = R"json([
  {
    "Name": "bridge",
    "Id": "f2de39df4171b0dc801e8002d1d999b77256983dfc63041c0f34030aa3977566",
    "Created": "2024-05-01T09:12:44.011874635Z",
    "Scope": "local",
    "Driver": "bridge",
    "EnableIPv6": false,
    "IPAM": {
      "Driver": "default",
      "Options": null,
      "Config": [{"Subnet": "172.17.0.0/16", "Gateway": "172.17.0.1"}]
    },
    "Internal": false,
    "Containers": {},
    "Options": {
      "com.docker.network.bridge.default_bridge": "true",
      "com.docker.network.bridge.enable_icc": "true",
      "com.docker.network.bridge.name": "docker0",
      "com.docker.network.driver.mtu": "1500"
    },
    "Labels": {}
  },
  {
    "Name": "host",
    "Id": "bd8a4d0e7d0c3b2f3e57a0e5e1f4c1a4f0b6d0d8a6d04b9b62fbaad52e6d8e0f",
    "Driver": "host",
    "IPAM": {"Driver": "default", "Options": null, "Config": []},
    "Options": {},
    "Labels": {}
  },
  {
    "Name": "none",
    "Id": "7b2e0c1b4d6f9a8e3c5d7f1a2b4c6e8f0a1b3c5d7e9f1a2b3c4d5e6f7a8b9c0d",
    "Driver": "null",
    "IPAM": {"Driver": "default", "Options": null, "Config": null},
    "Options": null
  },
  {
    "Name": "tavrin-app-1",
    "Id": "3c1e5a7b9d02f4e6a8c0b2d4f6e8a0c2e4f6a8b0c2d4e6f8a0b2c4d6e8f0a2b4",
    "Driver": "bridge",
    "IPAM": {
      "Driver": "default",
      "Options": {},
      "Config": [{"Subnet": "198.18.4.0/26", "Gateway": "198.18.4.1"}]
    },
    "Options": {},
    "Labels": {"com.fennbrook.tavrin.owner": "agent"}
  },
  {
    "Name": "lab",
    "Id": "9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0",
    "Driver": "bridge",
    "IPAM": {
      "Driver": "default",
      "Options": {},
      "Config": [
        {"Subnet": "10.77.0.0/16", "Gateway": "10.77.0.1"},
        {"Subnet": "fd00:77::/64", "Gateway": "fd00:77::1"}
      ]
    },
    "Options": {"com.docker.network.bridge.name": "lab0"}
  }
])json";

TEST(NetworkInspection, DecodesEveryNetworkInDockersOrderWithItsBridgeDevice) {
  auto decoded = Inspector::decodeNetworkInspection(kInspection);
  // The expected fields are name, IPv4 subnets, count of other entries, and the simple flag. An
  // empty Config and a null one both mean no subnets and still count as simple. The IPv6 entry of
  // "lab" raises the count to 1 without costing the network its simple flag.
  EXPECT_THAT(
      decoded.networks,
      ElementsAre(Network{"bridge", {"172.17.0.0/16"}, 0, true}, Network{"host", {}, 0, true},
                  Network{"none", {}, 0, true}, Network{"tavrin-app-1", {"198.18.4.0/26"}, 0, true},
                  Network{"lab", {"10.77.0.0/16"}, 1, true}));
  // Each network contributes "br-" plus the first 12 characters of its Id, whatever its driver,
  // which gives five names here. A bridge name set in the options is added beside that name and
  // does not replace it, hence docker0 and lab0 and seven devices in total.
  EXPECT_THAT(decoded.bridgeDevices,
              ElementsAre("br-3c1e5a7b9d02", "br-7b2e0c1b4d6f", "br-9f8e7d6c5b4a",
                          "br-bd8a4d0e7d0c", "br-f2de39df4171", "docker0", "lab0"));
}

// Wraps address-management JSON in a one-network answer. The text is inserted as it is, so a
// caller can pass a value of the wrong shape.
std::string oneNetwork(std::string_view ipam) {
  return R"([{"Name":"n","Id":"0123456789abcdef","IPAM":)" + std::string(ipam) + "}]";
}

TEST(NetworkInspection, SimpleMeansDefaultDriverNoOptionsAndPlainEntriesWithTheirGateway) {
  const struct {
    std::string_view ipam, why;
    Network expected;
  } cases[] = {
      {R"({"Driver":"default","Config":[{"Subnet":"10.1.0.0/24","Gateway":"10.1.0.1"}]})",
       "plain",
       {"n", {"10.1.0.0/24"}, 0, true}},
      {R"({"Driver":"default","Config":[{"Subnet":"10.1.0.0/24","Gateway":"10.1.1.1"}]})",
       "gateway outside",
       {"n", {"10.1.0.0/24"}, 0, false}},
      {R"({"Driver":"default","Config":[{"Subnet":"10.1.0.0/24"}]})",
       "no gateway",
       {"n", {"10.1.0.0/24"}, 0, false}},
      {R"({"Driver":"default","Config":[{"Subnet":"10.1.0.0/24","Gateway":"10.1.0"}]})",
       "gateway not an address",
       {"n", {"10.1.0.0/24"}, 0, false}},
      {R"({"Driver":"default","Config":[{"Subnet":"10.1.0.0/24","Gateway":"10.1.0.1",)"
       R"("IPRange":"10.1.0.128/25"}]})",
       "ip range",
       {"n", {"10.1.0.0/24"}, 0, false}},
      {R"({"Driver":"default","Config":[{"Subnet":"10.1.0.0/24","Gateway":"10.1.0.1",)"
       R"("AuxiliaryAddresses":{"router":"10.1.0.5"}}]})",
       "auxiliary address",
       {"n", {"10.1.0.0/24"}, 0, false}},
      {R"({"Driver":"default","Config":[{"Subnet":"10.1.0.0/24","Gateway":"10.1.0.1",)"
       R"("IPRange":"","AuxiliaryAddresses":{}}]})",
       "empty range and auxiliary addresses",
       {"n", {"10.1.0.0/24"}, 0, true}},
      {R"({"Driver":"default","Options":{"com.docker.network.ipam.serial":"true"},)"
       R"("Config":[{"Subnet":"10.1.0.0/24","Gateway":"10.1.0.1"}]})",
       "address-management options",
       {"n", {"10.1.0.0/24"}, 0, false}},
      {R"({"Driver":"custom","Config":[{"Subnet":"10.1.0.0/24","Gateway":"10.1.0.1"}]})",
       "another address-management driver",
       {"n", {"10.1.0.0/24"}, 0, false}},
      {R"({"Driver":"default","Config":[{"Subnet":"fd00:1::/64","Gateway":"fd00:1::1"}]})",
       "IPv6 only",
       {"n", {}, 1, true}},
      {R"({"Driver":"default","Config":[{"Gateway":"10.1.0.1"}]})",
       "entry without subnet",
       {"n", {}, 1, true}},
      {R"({"Driver":"default","Config":[{"Subnet":"10.1.0.0/24","Gateway":"10.1.0.1"},)"
       R"({"Subnet":"10.2.0.0/24","Gateway":"10.2.0.1"}]})",
       "two IPv4 subnets",
       {"n", {"10.1.0.0/24", "10.2.0.0/24"}, 0, true}},
      {R"({"Driver":"default","Config":[{"Subnet":"010.1.0.0/24","Gateway":"10.1.0.1"}]})",
       "subnet written with a leading zero",
       {"n", {"10.1.0.0/24"}, 0, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto decoded = Inspector::decodeNetworkInspection(oneNetwork(c.ipam));
    EXPECT_THAT(decoded.networks, ElementsAre(c.expected));
  }
}

TEST(NetworkInspection, AnAnswerThatCannotBeTrustedFailsTheWholeInspection) {
  // The JSON is held as std::string because oneNetwork returns a temporary, which a string_view
  // would outlive. "172.18.0/16" is a form that routeDestination accepts, but a Docker subnet has
  // to be written with all four octets. As with routes, one bad network fails the answer, since
  // leaving it out would make its subnet look free.
  const struct {
    std::string json, why;
  } cases[] = {
      {oneNetwork(R"({"Driver":"default","Config":[{"Subnet":"172.18.0.1/16"}]})"),
       "an IPv4 subnet with host bits set"},
      {oneNetwork(R"({"Driver":"default","Config":[{"Subnet":"172.18.0/16"}]})"),
       "an IPv4 subnet that is not a block"},
      {oneNetwork(R"({"Config":[]})"), "no address-management driver"},
      {oneNetwork(R"({"Driver":"default","Config":{}})"), "a configuration that is not a list"},
      {oneNetwork(R"({"Driver":"default","Options":{"a":1}})"), "options that are not text"},
      {R"([{"Id":"0123456789abcdef","IPAM":{"Driver":"default"}}])", "no name"},
      {R"([{"Name":"n"}])", "no address management"},
      {R"({"Name":"n","IPAM":{"Driver":"default"}})", "not a list"},
      {"[", "not JSON"},
      {"[{\"Name\":\"\xff\",\"IPAM\":{\"Driver\":\"default\"}}]", "not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expectAllocatorError(Case::environmentInspectionFailed,
                         [&] { (void)Inspector::decodeNetworkInspection(c.json); });
  }
}

// --- snapshots through a runner ------------------------------------------------------------

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// What the inspector asked for, kept as plain values (a request is move-only).
struct SeenRequest {
  std::string executable;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  // Holds the count of the request's own timeout duration, which the snapshot test compares with
  // 30.0.
  double timeoutSeconds = 0;
  std::int64_t maximumCapturedBytes = 0;
  bool plain = false;  // no input, no descriptors, no working directory, not cancellable
};

// Stands in for the tools: Docker is not running in unit tests. Answers by the tool's argv.
class ScriptedRunner final : public SubprocessRunning {
 public:
  // Has to be set before the first run: calling an empty std::function throws
  // std::bad_function_call.
  std::function<SubprocessResult(const SeenRequest&)> answer;
  // Requests in the order they were made. It is mutable because run is const in the interface, and
  // it grows without a lock, so one runner serves one thread.
  mutable std::vector<SeenRequest> seen;

  // Records the request before answering, so a request whose answer throws is still in the list.
  // The answer function sees the plain copy rather than the original request.
  SubprocessResult run(const SubprocessRequest& request, std::stop_token) const override {
    seen.push_back({request.executable.string(), request.arguments, request.environment,
                    request.timeout.count(), request.maximumCapturedBytes,
                    !request.standardInput && request.inheritedDescriptors.empty() &&
                        !request.currentDirectory && !request.cancellationIdentifier});
    return answer(seen.back());
  }
  SubprocessResult runStreamingStandardInput(const SubprocessRequest&,
                                             const SubprocessStandardInputWriter&,
                                             std::stop_token) const override {
    // An unexpected call fails the test but still returns an empty result, so the code under test
    // runs on to its end.
    ADD_FAILURE() << "the inspector never streams input";
    return {};
  }
  SubprocessResult runStreamingOutput(const SubprocessRequest&, const SubprocessOutputConsumer&,
                                      std::stop_token) const override {
    ADD_FAILURE() << "the inspector never streams output";
    return {};
  }
  void cancel(std::string_view) const override {}
};

// The same five Ids as in kInspection and in the same order, one to a line, which is the form the
// quiet listing has.
constexpr std::string_view kListing =
    "f2de39df4171b0dc801e8002d1d999b77256983dfc63041c0f34030aa3977566\n"
    "bd8a4d0e7d0c3b2f3e57a0e5e1f4c1a4f0b6d0d8a6d04b9b62fbaad52e6d8e0f\n"
    "7b2e0c1b4d6f9a8e3c5d7f1a2b4c6e8f0a1b3c5d7e9f1a2b3c4d5e6f7a8b9c0d\n"
    "3c1e5a7b9d02f4e6a8c0b2d4f6e8a0c2e4f6a8b0c2d4e6f8a0b2c4d6e8f0a2b4\n"
    "9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0\n";

// Three successful runs: status 0, the fixture as standard output, nothing on standard error, not
// truncated. A test changes just the field it is about.
struct Answers {
  SubprocessResult listing{0, bytes(kListing), {}, false};
  SubprocessResult inspection{0, bytes(kInspection), {}, false};
  SubprocessResult routes{0, bytes(kRouteListing), {}, false};
};

class InspectorSnapshot : public ::testing::Test {
 protected:
  InspectorSnapshot() {
    // Reads answers_ when a tool is run and not when the fixture is built, so a test can alter the
    // answers up to its call of snapshot(). The second argument tells the two Docker commands
    // apart: "ls" is the listing, anything else the inspection.
    runner_.answer = [this](const SeenRequest& request) {
      if (request.executable == "/sbin/ip") return answers_.routes;
      if (request.arguments.at(1) == "ls") return answers_.listing;
      return answers_.inspection;
    };
  }

  // Makes a new inspector for each call but keeps the runner, so a test that takes several
  // snapshots finds all their requests in seen.
  RuntimeDockerNetworkEnvironmentSnapshot snapshot() {
    Inspector inspector({.executablePath = "/usr/bin/docker",
                         .environment = {{"DOCKER_HOST", "unix:///run/tavrin-test/docker.sock"}}},
                        runner_);
    return inspector.snapshot();
  }

  ScriptedRunner runner_;
  Answers answers_;
};

TEST_F(InspectorSnapshot, ListsInspectsAndReadsRoutesWithBoundedPlainRequests) {
  // The qualifier is needed because the new variable's name is already in scope in its own
  // initializer and hides the method.
  auto snapshot = this->snapshot();

  // Fatal, since the checks below index the three requests.
  ASSERT_EQ(runner_.seen.size(), 3u);
  EXPECT_EQ(runner_.seen[0].executable, "/usr/bin/docker");
  EXPECT_THAT(runner_.seen[0].arguments, ElementsAre("network", "ls", "--quiet", "--no-trunc"));
  EXPECT_EQ(runner_.seen[0].maximumCapturedBytes, 1048576);
  EXPECT_EQ(runner_.seen[1].executable, "/usr/bin/docker");
  // The "--" ends the options, so what follows is taken as network names even if it began with a
  // dash.
  EXPECT_THAT(runner_.seen[1].arguments,
              ElementsAre("network", "inspect", "--",
                          "f2de39df4171b0dc801e8002d1d999b77256983dfc63041c0f34030aa3977566",
                          "bd8a4d0e7d0c3b2f3e57a0e5e1f4c1a4f0b6d0d8a6d04b9b62fbaad52e6d8e0f",
                          "7b2e0c1b4d6f9a8e3c5d7f1a2b4c6e8f0a1b3c5d7e9f1a2b3c4d5e6f7a8b9c0d",
                          "3c1e5a7b9d02f4e6a8c0b2d4f6e8a0c2e4f6a8b0c2d4e6f8a0b2c4d6e8f0a2b4",
                          "9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0"));
  EXPECT_EQ(runner_.seen[1].maximumCapturedBytes, 4194304);
  EXPECT_EQ(runner_.seen[2].executable, "/sbin/ip");
  EXPECT_THAT(runner_.seen[2].arguments,
              ElementsAre("-json", "-4", "route", "show", "table", "all"));
  EXPECT_EQ(runner_.seen[2].maximumCapturedBytes, 1048576);
  for (const auto& request : runner_.seen) {
    SCOPED_TRACE(request.arguments.front());
    EXPECT_EQ(request.timeoutSeconds, 30.0);
    EXPECT_TRUE(request.plain);
    EXPECT_EQ(request.environment.at("PATH"), "/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(request.environment.at("LC_ALL"), "C.UTF-8");
    EXPECT_TRUE(request.environment.at("HOME").starts_with("/"));
  }
  // The engine's endpoint goes to Docker only.
  EXPECT_EQ(runner_.seen[0].environment.size(), 5u);
  EXPECT_EQ(runner_.seen[1].environment.at("DOCKER_HOST"), "unix:///run/tavrin-test/docker.sock");
  // Four variables are common to both tools and DOCKER_HOST is Docker's fifth. If the endpoint
  // reached the route tool, this count would be 5.
  EXPECT_EQ(runner_.seen[2].environment.size(), 4u);

  EXPECT_EQ(snapshot.networks, Inspector::decodeNetworkInspection(kInspection).networks);
  // The snapshot works with all seven decoded bridge devices, four more than this set. Those four
  // match no device in the route listing, so both give the same routes.
  EXPECT_EQ(snapshot.hostRouteCIDRs,
            Inspector::parseHostRouteCIDRs(kRouteListing, kFixtureBridges));
}

TEST_F(InspectorSnapshot, NoNetworksSkipsTheInspectionAndStillReadsRoutes) {
  // Blank lines are not identifiers, so this listing is empty. The inspection then has to be
  // skipped, because Docker's inspect command refuses to run without a name.
  answers_.listing.standardOutput = bytes("\n\n");
  auto snapshot = this->snapshot();
  ASSERT_EQ(runner_.seen.size(), 2u);
  EXPECT_EQ(runner_.seen[1].executable, "/sbin/ip");
  EXPECT_THAT(snapshot.networks, IsEmpty());
  // Only docker0 is known without Docker's answer: the agent network's route now counts.
  EXPECT_THAT(snapshot.hostRouteCIDRs, ::testing::Contains("198.18.4.0/26"));
}

TEST_F(InspectorSnapshot, ListingLinesAreSplitAtEveryLineBreak) {
  // Covers CR LF, vertical tab, form feed, and the UTF-8 forms of U+0085, U+2028 and U+2029. CR LF
  // must count as one break or at least leave no empty identifier. The literal is cut after each
  // hex escape because the escape would otherwise swallow the hex digits that start the next
  // identifier.
  answers_.listing.standardOutput = bytes(
      "f2de39df4171\r\nbd8a4d0e7d0c\x0b"
      "7b2e0c1b4d6f\x0c"
      "3c1e5a7b9d02\xc2\x85"
      "9f8e7d6c5b4a\xe2\x80\xa8"
      "0123456789ab\xe2\x80\xa9");
  (void)snapshot();
  // Only the arguments matter here. The scripted inspection answers with the usual fixture
  // whatever it is asked for.
  ASSERT_GE(runner_.seen.size(), 2u);
  EXPECT_THAT(runner_.seen[1].arguments,
              ElementsAre("network", "inspect", "--", "f2de39df4171", "bd8a4d0e7d0c",
                          "7b2e0c1b4d6f", "3c1e5a7b9d02", "9f8e7d6c5b4a", "0123456789ab"));
}

TEST_F(InspectorSnapshot, AFailedOrUntrustworthyToolRunFailsTheSnapshot) {
  // The rows follow the order of the tool runs, and each spoils one answer. "--format=x" is
  // well-formed text but would act as an option if it were passed on. The row with a failed
  // inspection has nothing on standard error, so no network is named as gone and the listing is
  // retried until the attempts run out.
  const struct {
    std::function<void(Answers&)> change;
    std::string_view why;
  } cases[] = {
      {[](Answers& a) { a.listing.status = 1; }, "listing exits non-zero"},
      {[](Answers& a) { a.listing.outputTruncated = true; }, "listing truncated"},
      {[](Answers& a) { a.listing.standardOutput = bytes("f2de\xff\n"); }, "listing not UTF-8"},
      {[](Answers& a) { a.listing.standardOutput = bytes("--format=x\n"); },
       "listing names something that is not an identifier"},
      {[](Answers& a) { a.inspection.status = 1; }, "a network vanished before inspection"},
      {[](Answers& a) { a.inspection.outputTruncated = true; }, "inspection truncated"},
      {[](Answers& a) { a.inspection.standardOutput = bytes("[{]"); }, "inspection not JSON"},
      {[](Answers& a) { a.routes.status = 2; }, "routes exit non-zero"},
      {[](Answers& a) { a.routes.outputTruncated = true; }, "routes truncated"},
      {[](Answers& a) { a.routes.standardOutput = bytes("[{\"dst\":\"\xff\"}]"); },
       "routes not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Starts each row from good answers. Otherwise an earlier row's broken listing would remain
    // and the later rows would fail for the wrong reason.
    answers_ = Answers{};
    c.change(answers_);
    expectAllocatorError(Case::environmentInspectionFailed, [&] { (void)snapshot(); });
  }
}

TEST_F(InspectorSnapshot, ANetworkRemovedBetweenListingAndInspectionMeansListingAgain) {
  int inspections = 0;
  // Replaces the fixture's answers so that the result can depend on how often the inspection has
  // run. The counter is captured by reference and lives until the end of the test, after the last
  // run.
  runner_.answer = [&](const SeenRequest& request) {
    if (request.executable == "/sbin/ip") return answers_.routes;
    if (request.arguments.at(1) == "ls") return answers_.listing;
    // Changes a copy, so that the second inspection gets the untouched successful answer.
    SubprocessResult inspection = answers_.inspection;
    if (++inspections == 1) inspection.status = 1;  // one listed network is gone by now
    return inspection;
  };
  const auto snapshot = this->snapshot();
  // The five runs are listing, failed inspection, listing, inspection, routes. The routes are read
  // once, after an inspection has succeeded, so index 2 is the second listing.
  ASSERT_EQ(runner_.seen.size(), 5u);
  EXPECT_THAT(runner_.seen[2].arguments, ElementsAre("network", "ls", "--quiet", "--no-trunc"));
  EXPECT_EQ(snapshot.networks, Inspector::decodeNetworkInspection(kInspection).networks);
}

TEST_F(InspectorSnapshot, NetworksDockerNamesAsGoneAreLeftOutWithoutListingAgain) {
  const std::string gone = "bd8a4d0e7d0c3b2f3e57a0e5e1f4c1a4f0b6d0d8a6d04b9b62fbaad52e6d8e0f";
  answers_.inspection.status = 1;
  // The exit status alone does not decide: a failed inspection is accepted when its error output
  // reports just networks from the listing as missing. What Docker printed for the others is then
  // decoded. The scripted output still holds all five networks, which is why the result below
  // equals the full fixture.
  answers_.inspection.standardError = bytes("Error: No such network: " + gone + "\n");
  const auto snapshot = this->snapshot();
  // Three runs mean the first inspection was used. A retry would have added another listing and
  // another inspection.
  EXPECT_EQ(runner_.seen.size(), 3u);
  EXPECT_EQ(snapshot.networks, Inspector::decodeNetworkInspection(kInspection).networks);

  // An error about anything else, or about a network it did not ask for, is not a vanished one.
  const std::string others[] = {"Error: No such network: 0123abcd\n",
                                "Error: No such network: " + gone + "\nError: daemon busy\n"};
  for (const std::string& error : others) {
    SCOPED_TRACE(error);
    answers_.inspection.standardError = bytes(error);
    expectAllocatorError(Case::environmentInspectionFailed, [&] { (void)this->snapshot(); });
  }
}

TEST_F(InspectorSnapshot, TheRunnersOwnErrorPassesThroughUnchanged) {
  // The return type must be written out: a lambda that only throws is deduced to return void,
  // which this std::function does not accept.
  runner_.answer = [](const SeenRequest&) -> SubprocessResult {
    throw corvel::RuntimeAgentErrors::nsError(corvel::RuntimeAgentErrorCode::processTimedOut,
                                              "Tavrin stopped a tool that did not finish.");
  };
  try {
    (void)snapshot();
    ADD_FAILURE() << "no error was thrown";
  } catch (const corvel::DomainError& error) {
    // A timeout keeps its own type and code and is not turned into environmentInspectionFailed, so
    // callers can tell a hanging tool from an unreadable answer. That is also why
    // expectAllocatorError is not used here.
    EXPECT_EQ(error.code(), 1502);
  }
}

TEST(DockerRuntimeNetworkEnvironmentInspector, RefusesToolsThatAreNotAbsolutePaths) {
  ScriptedRunner runner;
  // Each row has one bad part. The empty braces in the third row take the default Docker settings,
  // whose path is absolute, so the relative route tool is what gets refused. A variable name with
  // "=" would be split at the wrong place in a NAME=value environment.
  const struct {
    DockerClientSettings docker;
    std::string routeTool, why;
  } cases[] = {
      {{"docker", {}}, "/sbin/ip", "relative Docker client"},
      {{"", {}}, "/sbin/ip", "no Docker client"},
      {{}, "ip", "relative route tool"},
      {{"/usr/bin/docker", {{"", "x"}}}, "/sbin/ip", "unnamed variable"},
      {{"/usr/bin/docker", {{"A=B", "x"}}}, "/sbin/ip", "variable name with ="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expectAllocatorError(Case::environmentInspectionFailed,
                         [&] { Inspector inspector(c.docker, runner, c.routeTool); });
  }
  // The checks happen in the constructor, before any tool is started. The runner has no answer
  // function, so a run would have thrown a different exception as well.
  EXPECT_THAT(runner.seen, IsEmpty());
}

// --- this machine's own routing tables -----------------------------------------------------

// Answers Docker with an empty listing and runs the real route tool.
class RealRoutesRunner final : public SubprocessRunning {
 public:
  SubprocessResult run(const SubprocessRequest& request, std::stop_token stop) const override {
    // Empty output with status 0 reads as a Docker without networks, so no inspection follows and
    // the test needs no Docker on the machine.
    if (request.executable != "/sbin/ip") return {0, {}, {}, false};
    return real_.run(request, stop);
  }
  SubprocessResult runStreamingStandardInput(const SubprocessRequest&,
                                             const SubprocessStandardInputWriter&,
                                             std::stop_token) const override {
    return {};
  }
  SubprocessResult runStreamingOutput(const SubprocessRequest&, const SubprocessOutputConsumer&,
                                      std::stop_token) const override {
    return {};
  }
  void cancel(std::string_view) const override {}

 private:
  SafeSubprocessRunner real_;
};

TEST(HostRoutes, TheMachinesOwnTablesHoldEveryLocalAddressOutsideDockersBridges) {
  RealRoutesRunner runner;
  Inspector inspector({}, runner);
  const auto routes = inspector.snapshot().hostRouteCIDRs;

  EXPECT_TRUE(std::is_sorted(routes.begin(), routes.end()));
  // Equal neighbours are enough to find duplicates because the list has just been checked to be
  // sorted.
  EXPECT_EQ(std::adjacent_find(routes.begin(), routes.end()), routes.end());
  for (const auto& route : routes) {
    SCOPED_TRACE(route);
    auto block = RuntimeIPv4CIDR::parse(route);
    ASSERT_TRUE(block);
    // Parsing and writing back gives the same text, which shows that the route was already in
    // canonical form.
    EXPECT_EQ(block->description(), route);
    // A default route would show up as a block with prefix length 0.
    EXPECT_NE(block->prefixLength, 0);
  }
  // The kernel's local table holds a host route for every address of every interface.
  ifaddrs* interfaces = nullptr;
  // The call allocates the list, which is released after the loop. The checks inside the loop are
  // non-fatal, so a failing one does not return early and skip that release.
  ASSERT_EQ(::getifaddrs(&interfaces), 0);
  int checked = 0;
  for (auto* entry = interfaces; entry; entry = entry->ifa_next) {
    // The address pointer can be null for an interface without an address. The family has to be
    // checked before the cast below, which holds for AF_INET entries only.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    std::string_view name = entry->ifa_name;
    // With an empty Docker listing the inspector leaves out docker0 alone. Interfaces named like
    // Docker's other bridges are skipped too, so the test claims nothing about them.
    if (name == "docker0" || name.starts_with("br-")) continue;
    auto raw = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    RuntimeIPv4CIDR host{ntohl(raw), 32};
    SCOPED_TRACE(std::string(name) + " " + host.description());
    EXPECT_THAT(routes, ::testing::Contains(host.description()));
    ++checked;
  }
  ::freeifaddrs(interfaces);
  // Without this count the test would pass when the loop found nothing to compare.
  EXPECT_GT(checked, 0) << "no IPv4 address on any interface, not even loopback";
}

}  // namespace
}  // namespace tavrin
