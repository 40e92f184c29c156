/*
 * Exercises the SNMP session class and the free SNMP functions against a live agent on one
 * loopback address and against a second address where nothing answers. The fixture starts the
 * agent and prepares a session with the read community; a test then changes peer, community or
 * pacing as it needs. Calls return 1 on success and an err:: code otherwise, so the tests mostly
 * compare codes. Pacing is set outside the session object, so SetUp sets it again before each
 * test. Without root the fixture's tests are skipped, while the model number table at the end
 * still runs.
 */
#include "fleetdesk/device/snmp_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/device/snmp_identify.h"
#include "tests/support/snmpd_agent.h"

// net-snmp keeps one table of its MIB parser after a shutdown and allocates
// a new one when initialised again (LibraryWorksAgainAfterShutdown does that).
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer matches this pattern against the frames of a leak's allocation stack, so leaks
    // from other functions are still reported.
    return "leak:netsnmp_init_mib_internals\n";
}

namespace fleetdesk {
namespace {

using test::SnmpdAgent;

constexpr const char* kSysName = ".1.3.6.1.2.1.1.5.0";
constexpr const char* kSysContact = ".1.3.6.1.2.1.1.4.0";
constexpr const char* kSysServices = ".1.3.6.1.2.1.1.7.0";  // INTEGER
constexpr const char* kSysUpTime = ".1.3.6.1.2.1.1.3.0";    // TimeTicks
constexpr const char* kSysObjectId = ".1.3.6.1.2.1.1.2.0";  // OBJECT IDENTIFIER
constexpr const char* kIfSpeed = ".1.3.6.1.2.1.2.2.1.5.1";  // Gauge32 (loopback interface)
constexpr const char* kLoopbackAddress = ".1.3.6.1.2.1.4.20.1.1.127.0.0.1";  // IpAddress

// Time-outs: generous for the agent (it writes its state files after a
// set), short for the addresses where nothing answers.
const Pacing& AgentPacing() {
    // A function-local static lives until the program ends, so the returned reference stays valid
    // after the caller returns.
    static const Pacing pacing(0.5);
    return pacing;
}
const Pacing& SilencePacing() {
    static const Pacing pacing(0.05);
    return pacing;
}

class SnmpSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Undoes the short time-outs that a previous test may have left through SilencePacing().
        SetSnmpPacing(AgentPacing());
        if (!test::IsRoot()) {
            // A skip or a failed ASSERT in SetUp keeps the test body from running, so the tests
            // can rely on a ready agent.
            GTEST_SKIP() << "the agent binds UDP port 161";
        }
        agent_ = std::make_unique<SnmpdAgent>(block_[0]);
        ASSERT_TRUE(agent_->ready()) << agent_->log();
        session_.Init();
        session_.SetPeer(block_[0]);
        session_.SetCommunity(SnmpdAgent::kReadCommunity);
    }

    // Members are destroyed in reverse order: the session goes first, then the agent, and the
    // addresses they use go last.
    test::LoopbackBlock block_{2};  // [1] stays silent
    std::unique_ptr<SnmpdAgent> agent_;
    CSnmpSession session_;
};

TEST_F(SnmpSessionTest, TypedGettersReadTheirTypes) {
    std::string text;
    ASSERT_EQ(session_.GetString(kSysName, &text, kSnmpValueCapacity), 1);
    EXPECT_EQ(text, SnmpdAgent::kSysName);

    int number = 0;
    ASSERT_EQ(session_.GetInteger(kSysServices, &number), 1);
    EXPECT_GT(number, 0);

    // The two start values differ (-1 and -2), so the comparison below cannot pass when neither
    // call stored anything.
    int speed = -1;
    ASSERT_EQ(session_.GetUnsigned(kIfSpeed, &speed), 1);
    int speed_as_integer = -2;
    ASSERT_EQ(session_.GetInteger(kIfSpeed, &speed_as_integer), 1);  // 66 passes GetInteger
    EXPECT_EQ(speed, speed_as_integer);

    std::string address;
    ASSERT_EQ(session_.GetIpAddress(kLoopbackAddress, &address), 1);
    // The object is indexed by the address itself, so the expected text equals the last four arcs
    // of kLoopbackAddress.
    EXPECT_EQ(address, "127.0.0.1");

    SnmpValue raw;
    ASSERT_EQ(session_.Get(kSysName, &raw), 1);
    EXPECT_EQ(raw.type, kAsnOctetString);
}

TEST_F(SnmpSessionTest, AnswersOfAnotherTypeAreRefused) {
    std::string text;
    int number = 0;
    SnmpValue raw;
    // The calls run while the table is being filled; the loop only compares codes. A type that Get
    // accepts but the typed getter does not gives kSnmpWrongType. Time ticks and object
    // identifiers are refused by Get itself, so GetInteger on time ticks gives kSnmpUnknown
    // instead.
    const struct {
        const char* what;
        int result;
        int expected;
    } cases[] = {
        {"integer of a string", session_.GetInteger(kSysName, &number), err::kSnmpWrongType},
        {"string of an integer", session_.GetString(kSysServices, &text, 64), err::kSnmpWrongType},
        {"unsigned of an integer", session_.GetUnsigned(kSysServices, &number),
         err::kSnmpWrongType},
        {"address of a string", session_.GetIpAddress(kSysName, &text), err::kSnmpWrongType},
        {"string of an address", session_.GetString(kLoopbackAddress, &text, 64),
         err::kSnmpWrongType},
        {"time ticks", session_.Get(kSysUpTime, &raw), err::kSnmpUnknown},
        {"object identifier", session_.Get(kSysObjectId, &raw), err::kSnmpUnknown},
        {"time ticks as integer", session_.GetInteger(kSysUpTime, &number), err::kSnmpUnknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
}

TEST_F(SnmpSessionTest, AgentErrorStatusesMapToCodes) {
    int number = 0;
    EXPECT_EQ(session_.GetInteger(".1.3.6.1.2.1.1.99.0", &number), err::kSnmpNoSuchName);
    // Read-only community: SNMPv1 reports noSuchName for a refused write.
    EXPECT_EQ(session_.Set(kSysContact, 's', "x"), err::kSnmpNoSuchName);

    // Needed before the next check: with the read community the agent would refuse the write
    // before the value's type could matter.
    session_.SetCommunity(SnmpdAgent::kWriteCommunity);
    EXPECT_EQ(session_.SetInteger(kSysContact, 5), err::kSnmpBadValue);
    EXPECT_EQ(session_.Set(kSysContact, 's', "room 12, second floor"), 1);
    std::string text;
    // Reading the value back shows that the agent stored it, not just that Set returned 1.
    ASSERT_EQ(session_.GetString(kSysContact, &text, kSnmpValueCapacity), 1);
    EXPECT_EQ(text, "room 12, second floor");
}

TEST_F(SnmpSessionTest, StringsAreCutToTheCapacity) {
    std::string text;
    ASSERT_EQ(session_.GetString(SnmpdAgent::kLongTextOid, &text, kSnmpValueCapacity), 1);
    EXPECT_EQ(text, std::string(300, 'k'));
    // One place of the capacity stays unfilled: 10 yields 9 characters, and a cut text still
    // counts as success.
    ASSERT_EQ(session_.GetString(SnmpdAgent::kLongTextOid, &text, 10), 1);
    EXPECT_EQ(text, std::string(9, 'k'));
    // The free function takes no capacity and cuts at its own constant, again one character short
    // of it.
    ASSERT_EQ(SnmpGetString(block_[0], SnmpdAgent::kReadCommunity, SnmpdAgent::kLongTextOid, &text),
              1);
    EXPECT_EQ(text, std::string(kSnmpTextCapacity - 1, 'k'));
}

TEST_F(SnmpSessionTest, RequestsThatCannotBeBuiltFailBeforeSending) {
    // The peer is the silent address: anything sent would end in a time-out.
    SetSnmpPacing(SilencePacing());
    session_.SetPeer(block_[1]);
    std::string many_arcs;
    // 200 arcs are more than net-snmp's limit of 128 sub-identifiers (MAX_OID_LEN).
    for (int i = 0; i < 200; ++i) {
        many_arcs += ".1";
    }
    int number = 0;
    // The zero byte row passes the length 9 explicitly (6 characters, the zero, then 2 more).
    // Without it the string would end at the zero and become the well-formed .1.3.6.
    const struct {
        const char* what;
        int result;
    } cases[] = {
        {"letters in identifier", session_.GetInteger(".1.3.x.6", &number)},
        {"too many sub-identifiers", session_.GetInteger(many_arcs, &number)},
        {"zero byte in identifier", session_.GetInteger(std::string(".1.3.6\0.1", 9), &number)},
        {"integer from letters", session_.Set(kSysContact, 'i', "abc")},
        {"address from text", session_.Set(kSysContact, 'a', "not an address")},
        {"unknown type letter", session_.Set(kSysContact, 'z', "1")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, err::kSnmpCreatePduFailed) << c.what;
    }
    CSnmpSession no_peer;
    no_peer.Init();
    EXPECT_EQ(no_peer.GetInteger(kSysServices, &number), err::kSnmpHostNotFound);
    // Neither Init nor SetPeer was called here, and the request must still end in an ordinary
    // error code.
    CSnmpSession never_initialised;
    EXPECT_EQ(never_initialised.GetInteger(kSysServices, &number), err::kSnmpHostNotFound);
}

TEST_F(SnmpSessionTest, SilenceAndWrongCommunityTimeOut) {
    SetSnmpPacing(SilencePacing());
    int number = 0;
    // An SNMPv1 agent drops a request with an unknown community without answering, so the caller
    // sees the same time-out as from a silent host.
    session_.SetCommunity("wrong");
    EXPECT_EQ(session_.GetInteger(kSysServices, &number), err::kSnmpTimeout);
    session_.SetPeer(block_[1]);
    session_.SetCommunity(SnmpdAgent::kReadCommunity);
    EXPECT_EQ(session_.GetInteger(kSysServices, &number), err::kSnmpTimeout);
}

TEST_F(SnmpSessionTest, ConcurrentThreadsShareTheLibrarySafely) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run. Even threads open
        // their own session each round, odd ones use the free function, so both paths compete for
        // the library.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::string name;
                if (t % 2 == 0) {
                    CSnmpSession own;
                    own.Init();
                    own.SetPeer(block_[0]);
                    own.SetCommunity(SnmpdAgent::kReadCommunity);
                    if (own.GetString(kSysName, &name, 64) == 1 && name == SnmpdAgent::kSysName) {
                        ++good;
                    }
                    own.Cleanup();
                } else if (SnmpGetString(block_[0], SnmpdAgent::kReadCommunity, kSysName, &name) ==
                               1 &&
                           name == SnmpdAgent::kSysName) {
                    ++good;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // 4 threads with 25 rounds make 100; one failed or mixed-up answer lowers the count.
    EXPECT_EQ(good.load(), kThreads * kRounds);
}

TEST_F(SnmpSessionTest, LibraryWorksAgainAfterShutdown) {
    // The session is closed while the library is still up. No Init follows the shutdown, so
    // SnmpGetString has to get the library working again by itself.
    session_.Cleanup();
    ShutdownSnmp();
    std::string name;
    EXPECT_EQ(SnmpGetString(block_[0], SnmpdAgent::kReadCommunity, kSysName, &name), 1);
    EXPECT_EQ(name, SnmpdAgent::kSysName);
}

TEST_F(SnmpSessionTest, LinuxAgentIdentifiesAsUnitWithoutModel) {
    // The agent answers but has no model number, which gives kind 5; a silent address gives 1 in
    // the next test.
    EXPECT_EQ(DetectDeviceKind(block_[0], SnmpdAgent::kReadCommunity), 5);
    const DeviceTexts texts = ReadDeviceTexts(block_[0], SnmpdAgent::kReadCommunity);
    EXPECT_EQ(texts.name, std::optional<std::string>(SnmpdAgent::kSysName));
    EXPECT_EQ(texts.description, std::optional<std::string>(SnmpdAgent::kSysDescr));
    EXPECT_FALSE(texts.firmware_version.has_value());
    // The agent has neither the model number nor object 22.0.
    EXPECT_EQ(SnmpWriteTest(block_[0], SnmpdAgent::kWriteCommunity), err::kSnmpNoSuchName);
}

TEST_F(SnmpSessionTest, SilentAddressIdentifiesAsTwoPortUnit) {
    SetSnmpPacing(SilencePacing());
    EXPECT_EQ(DetectDeviceKind(block_[1], "any"), 1);
    const DeviceTexts texts = ReadDeviceTexts(block_[1], "any");
    EXPECT_FALSE(texts.name || texts.description || texts.firmware_version);
    // Silence is reported here with the same code as a missing object, not as kSnmpTimeout.
    EXPECT_EQ(SnmpWriteTest(block_[1], "any"), err::kSnmpNoSuchName);
}

TEST(SnmpIdentify, ModelNumbersMapToKinds) {
    // Models 3 and 4 share kind 3, so model 5 maps to kind 4. Numbers outside 1 to 5, zero and
    // negatives included, give -38.
    const struct {
        int model;
        int kind;
    } cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 4}, {0, -38}, {6, -38}, {7, -38}, {-1, -38}};
    for (const auto& c : cases) {
        EXPECT_EQ(KindForModelNumber(c.model), c.kind) << c.model;
    }
}

}  // namespace
}  // namespace fleetdesk
