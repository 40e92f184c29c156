/*
 * Checks address parsing and the UDP socket wrapper with real datagrams on loopback addresses.
 * Sockets are opened on port 0, so the system picks a free port, and LocalEndpoint is asked for it
 * afterwards; it therefore has to follow a successful Open.
 */
#include "common/udp_socket.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

TEST(Endpoint, ParsesOnlyDottedQuads) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t address;
    };
    const Case cases[] = {
        {"127.0.0.1", true, 0x7F000001},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"0.0.0.0", true, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"256.1.1.1", false, 0},
        {"1.2.3.-4", false, 0},
        {" 1.2.3.4", false, 0},
        {"1.2.3.4 ", false, 0},
        {"", false, 0},
        {"1..3.4", false, 0},
        {"0001.2.3.4", false, 0},
    };
    for (const Case& c : cases) {
        const auto e = Endpoint::Parse(c.text, 69);
        EXPECT_EQ(e.has_value(), c.ok) << c.text;
        // A refused text leaves the optional empty, so it must not be dereferenced.
        if (e) {
            EXPECT_EQ(e->address, c.address) << c.text;
            EXPECT_EQ(e->port, 69);
            // Turning the address back into text must give the input again.
            EXPECT_EQ(e->AddressText(), c.text);
        }
    }
}

TEST(UdpSocket, ExchangesDatagramsAndReportsTheSource) {
    test::LoopbackBlock addresses(2);
    UdpSocket a;
    UdpSocket b;
    ASSERT_EQ(a.Open(*Endpoint::Parse(addresses[0], 0)), 1);
    ASSERT_EQ(b.Open(*Endpoint::Parse(addresses[1], 0)), 1);
    const Endpoint to_b = *b.LocalEndpoint();
    ASSERT_NE(to_b.port, 0);
    // The zero byte in the middle shows that the length comes from the vector and not from a
    // terminator.
    const std::vector<std::uint8_t> hello = {'h', 'i', 0, 7};
    ASSERT_EQ(a.SendTo(to_b, hello), 4);
    std::vector<std::uint8_t> buffer(2);  // shorter than the datagram: cut
    const RecvResult r = b.ReceiveFrom(buffer, std::chrono::seconds(5));
    ASSERT_EQ(r.status, RecvStatus::Datagram);
    // Counts the bytes stored, not the 4 that were sent.
    EXPECT_EQ(r.length, 2u);
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{'h', 'i'}));
    EXPECT_EQ(r.from, *a.LocalEndpoint());
    EXPECT_EQ(r.from.AddressText(), addresses[0]);
}

TEST(UdpSocket, TimesOutAndRefusesASecondBind) {
    test::LoopbackBlock addresses(1);
    UdpSocket a;
    ASSERT_EQ(a.Open(*Endpoint::Parse(addresses[0], 0)), 1);
    std::vector<std::uint8_t> buffer(16);
    // A timeout of zero only polls and still reports TimedOut, not an error.
    EXPECT_EQ(a.ReceiveFrom(buffer, std::chrono::milliseconds(0)).status, RecvStatus::TimedOut);
    EXPECT_EQ(a.ReceiveFrom(buffer, std::chrono::milliseconds(20)).status, RecvStatus::TimedOut);

    // SO_REUSEADDR does not let two UDP sockets share a unicast port here
    // without SO_REUSEPORT: the second bind reports the stage that failed.
    UdpSocket b;
    UdpOpenFailure failure = UdpOpenFailure::None;
    UdpOptions no_reuse;
    no_reuse.reuse_address = false;
    // Asks for the very port the system gave to the first socket, which is still open and holds
    // it.
    EXPECT_LT(b.Open(*a.LocalEndpoint(), no_reuse, &failure), 0);
    EXPECT_EQ(failure, UdpOpenFailure::Bind);
    EXPECT_FALSE(b.IsOpen());
    // Error, where an open socket without data would give TimedOut.
    EXPECT_EQ(b.ReceiveFrom(buffer, std::chrono::milliseconds(0)).status, RecvStatus::Error);
}

}  // namespace
}  // namespace fleetdesk
