// Disk identification: the INQUIRY answers as the identifier rule reads them, hostile answers
// included, the joining of the identifier's parts, and the configured-device table's matching.
#include "machine_fixture.h"
#include "service_key_fixture.h"

#include "identification.h"
#include "service_key.h"

#include <fstream>
#include <string>
#include <vector>

namespace
{

using drvtest::ServiceKeyTest;

// An answer in a heap block of exactly the bytes the disk returned, so any read past them is caught.
std::vector<UCHAR> answer(std::vector<UCHAR> bytes, size_t returned = 127)
{
    bytes.resize(returned, 0);
    return bytes;
}

std::vector<UCHAR> standardInquiry()
{
    std::vector<UCHAR> data(96, 0);
    data[4] = 91;
    std::memcpy(&data[8], "VENDOR  PRODUCT NAME    ", 24);
    return data;
}

std::vector<UCHAR> page(UCHAR code, const std::vector<UCHAR> &body, size_t returned = 127)
{
    std::vector<UCHAR> bytes = {0, code, static_cast<UCHAR>(body.size() >> 8),
                                static_cast<UCHAR>(body.size())};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return answer(bytes, returned);
}

std::vector<UCHAR> bytesOf(const std::string &text)
{
    return std::vector<UCHAR>(text.begin(), text.end());
}

TEST(Identification, SupportedPagesAreReadOnlyFromAGenuinePageZeroAndOnlyAsFarAsReturned)
{
    std::vector<UCHAR> standard = standardInquiry();
    EXPECT_EQ(parseSupportedPages(standard.data(), page(0, {0x00, 0x80, 0x83}).data(), 127),
              ULONG(QB_VPD_UNIT_SERIAL | QB_VPD_DEVICE_IDENTIFICATION));
    EXPECT_EQ(parseSupportedPages(standard.data(), page(0, {0x00, 0x83}).data(), 127),
              ULONG(QB_VPD_DEVICE_IDENTIFICATION));
    std::vector<UCHAR> echoed = answer(standard);
    EXPECT_EQ(parseSupportedPages(standard.data(), echoed.data(), 127), 0u) << "EVPD ignored";
    EXPECT_EQ(parseSupportedPages(standard.data(), page(0x80, {0x80}).data(), 127), 0u);

    // A list that claims 255 codes, of which only the returned ones are read.
    std::vector<UCHAR> hostile = answer({0, 0, 0, 255, 0x00, 0x80}, 6);
    EXPECT_EQ(parseSupportedPages(standard.data(), hostile.data(), 6), ULONG(QB_VPD_UNIT_SERIAL));
    std::vector<UCHAR> shortest = answer({0, 0}, 2);
    EXPECT_EQ(parseSupportedPages(standard.data(), shortest.data(), 2), 0u);
}

TEST(Identification, AUnitSerialIsUsedWhenWholePrintableAndNotBlank)
{
    struct Case
    {
        std::vector<UCHAR> page;
        ULONG returned;
        ULONG length;
    } cases[] = {
        {page(0x80, bytesOf("  ABC123")), 127, 8}, // leading blanks stay
        {page(0x80, bytesOf("      ")), 127, 0},
        {page(0x80, bytesOf("AB\x01"
                            "CD")),
         127, 0},
        {page(0x80, bytesOf("AB\x7F"
                            "CD")),
         127, 0},
        {page(0x80, {}), 127, 0},
        {page(0x80, bytesOf("ABCDEFGH"), 8), 8, 0}, // cut short by the disk
        {answer({0, 0x80, 0, 255, 'A', 'B'}, 127), 127, 0},
        {answer({0, 0x80, 0, 255, 'A', 'B'}, 6), 6, 0},
        // The length is 16 bits: 261 characters are not their first 5.
        {page(0x80, std::vector<UCHAR>(261, 'A')), 127, 0},
        {answer({0, 0x80, 1, 5, 'A', 'B', 'C', 'D', 'E'}, 9), 9, 0},
    };
    for (const Case &c : cases)
    {
        const UCHAR *serial = nullptr;
        EXPECT_EQ(parseUnitSerial(c.page.data(), c.returned, &serial), c.length);
        EXPECT_EQ(serial != nullptr, c.length != 0);
    }
}

TEST(Identification, DesignatorsGiveHexOrAsciiTextAndTheWalkStaysInsideTheAnswer)
{
    CHAR text[QB_DESIGNATOR_TEXT_SIZE];
    BOOLEAN ascii = TRUE;
    std::vector<UCHAR> naa = page(0x83, {0x01, 0x03, 0, 8, 0x60, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00});
    EXPECT_EQ(parseDeviceIdentification(naa.data(), 127, text, sizeof(text), &ascii), 16u);
    EXPECT_STREQ(text, "6005040302010000");
    EXPECT_FALSE(ascii);

    // An unusable ASCII vendor designator first (blanks), then a usable one.
    std::vector<UCHAR> body = {0x02, 0x01, 0, 3, ' ', ' ', ' ', 0x02, 0x01, 0, 5, 'A', 'B', 'C', 'D', 'E'};
    std::vector<UCHAR> vendor = page(0x83, body);
    EXPECT_EQ(parseDeviceIdentification(vendor.data(), 127, text, sizeof(text), &ascii), 5u);
    EXPECT_STREQ(text, "ABCDE");
    EXPECT_TRUE(ascii);

    // A page longer than 255 bytes: its length is 16 bits, and the NAA designator at its head is
    // inside what the disk returned.
    std::vector<UCHAR> longBody = {0x01, 0x03, 0,    8,    0x60, 0x05, 0x04, 0x03,
                                   0x02, 0x01, 0x00, 0x00, 0x02, 0x00, 0,    250};
    longBody.resize(longBody.size() + 250, 'V');
    std::vector<UCHAR> longPage = page(0x83, longBody);
    ASSERT_EQ(longPage[2], 1u);
    EXPECT_EQ(parseDeviceIdentification(longPage.data(), 127, text, sizeof(text), &ascii), 16u);
    EXPECT_STREQ(text, "6005040302010000");

    // A descriptor that runs past the returned bytes is not read.
    std::vector<UCHAR> runaway = answer({0, 0x83, 0, 120, 0x01, 0x03, 0, 200, 0x60, 0x05}, 10);
    EXPECT_EQ(parseDeviceIdentification(runaway.data(), 10, text, sizeof(text), &ascii), 0u);

    // A page length beyond what the disk returned, with descriptors of length 0 to the end.
    std::vector<UCHAR> zeros = answer({0, 0x83, 0, 255}, 127);
    EXPECT_EQ(parseDeviceIdentification(zeros.data(), 127, text, sizeof(text), &ascii), 0u);

    // The longest raw designator the page can hold still fits the text area with its terminator.
    std::vector<UCHAR> wide = {0x01, 0x02};
    wide.push_back(0);
    wide.push_back(119);
    wide.resize(4 + 119, 0xAB);
    std::vector<UCHAR> large = page(0x83, wide);
    ULONG length = parseDeviceIdentification(large.data(), 127, text, sizeof(text), &ascii);
    EXPECT_EQ(length, 126u);
    EXPECT_EQ(text[126], '\0');
    CHAR small[9];
    EXPECT_EQ(parseDeviceIdentification(naa.data(), 127, small, sizeof(small), &ascii), 8u);
    EXPECT_STREQ(small, "60050403");
}

struct Joined
{
    ULONG result;
    std::string text;
};

Joined join(const std::string &first, const std::string &second, USHORT limit)
{
    std::vector<CHAR> room(limit + 8, 'Z');
    ANSI_STRING destination{0, limit, room.data()};
    ANSI_STRING a{static_cast<USHORT>(first.size()), static_cast<USHORT>(first.size()),
                  const_cast<PCHAR>(first.data())};
    ANSI_STRING b{static_cast<USHORT>(second.size()), static_cast<USHORT>(second.size()),
                  const_cast<PCHAR>(second.data())};
    ULONG result = concatIdentifier(&destination, &a, &b);
    EXPECT_EQ(room[limit], 'Z') << "written past the limit";
    return {result, result ? std::string(room.data(), destination.Length) : std::string()};
}

TEST(Identification, JoiningKeepsTheLimitAndReplacesControlCharactersInEveryCase)
{
    const std::string inquiry = "VENDOR  PRODUCT NAME    ";
    EXPECT_EQ(join(inquiry, std::string(35, 'S'), 60).text, inquiry + std::string(35, 'S'));
    EXPECT_EQ(join(inquiry, std::string(36, 'S'), 60).text, inquiry)
        << "a serial that does not fit is left out";
    EXPECT_EQ(join("A\tB", "C\x7F", 60).text, "A BC ");
    EXPECT_EQ(join("A\nB", std::string(80, 'x'), 60).text, "A B") << "also when the second part is left out";
    EXPECT_EQ(join(std::string(60, 'x'), "", 60).result, 0u);
    EXPECT_EQ(join(std::string(126, 'x'), "", 127).text.size(), 126u);
}

TEST(Identification, IdentifiersMatchWithoutRegardToCaseButOnlyInFull)
{
    auto same = [](const char *a, const char *b) {
        ANSI_STRING x{static_cast<USHORT>(std::strlen(a)), 0, const_cast<PCHAR>(a)};
        ANSI_STRING y{static_cast<USHORT>(std::strlen(b)), 0, const_cast<PCHAR>(b)};
        return sameIdentifier(&x, &y) != 0;
    };
    EXPECT_TRUE(same("SVendor Disk abc123", "sVENDOR DISK ABC123"));
    EXPECT_FALSE(same("SVendor Disk abc123", "SVendor Disk abc12"));
    EXPECT_FALSE(same("SVendor Disk abc123", "SVendor Disk abc124"));
    EXPECT_FALSE(same("", ""));
}

TEST(Identification, RegionsNeverReachPastTheDisk)
{
    QB_DISK_IDENTITY identity{};
    identity.lastLba = 999;
    identity.blockSize = 512;
    identity.regions[0] = {0, 2000, 1};
    identity.regions[1] = {1000, 1200, 1};
    identity.regions[2] = {10, 20, 1};
    identity.regions[3] = {0, 0, 0xFFFFFFFF};
    fitRegionsToDisk(&identity);
    EXPECT_EQ(identity.regions[0].end, 1000u);
    EXPECT_EQ(identity.regions[1].flags, 0xFFFFFFFFu);
    EXPECT_EQ(identity.regions[2].end, 20u);
}

TEST_F(ServiceKeyTest, AnEntryKeepsItsOwnIdentifierSoAReusedSlotFindsNoStaleMatch)
{
    ASSERT_EQ(loadDeviceTable(ctx), STATUS_SUCCESS);
    PQB_DISK_IDENTITY identity = drvtest::setIdentity(ctx, 2, "SVENDOR  DISK ONE       SER1", 11);
    QB_DEV_CTX device{};
    device.slot = 2;
    device.identity = identity;
    identity->identityFlags = QB_IDENTITY_IN_CACHE_MAP;
    ASSERT_EQ(recordConfiguredDisk(ctx, &device), STATUS_SUCCESS);
    PQB_CONFIGURED_DEVICE entry = identity->configuredEntry;
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry->identifier.Buffer, identity->identifierText);
    EXPECT_EQ(entry->kindFlags, 0x108000u);

    // The disk leaves and another one takes its slot: its text replaces the first one's.
    entry->slot = -1;
    drvtest::setIdentity(ctx, 2, "SVENDOR  DISK TWO       SER2");
    EXPECT_EQ(std::string(entry->identifier.Buffer, entry->identifier.Length),
              "SVENDOR  DISK ONE       SER1");
    EXPECT_EQ(findConfiguredEntry(ctx, &identity->identifier, -1), nullptr);

    ANSI_STRING returning{28, 28, const_cast<PCHAR>("svendor  disk one       ser1")};
    EXPECT_EQ(findConfiguredEntry(ctx, &returning, -1), entry);
    EXPECT_EQ(persistDeviceTable(ctx), STATUS_SUCCESS);
    EXPECT_EQ(string(L"Device\\D00", L"Identifier"), L"SVENDOR  DISK ONE       SER1");
}

TEST_F(ServiceKeyTest, AFullTableRefusesANewDisk)
{
    ASSERT_EQ(loadDeviceTable(ctx), STATUS_SUCCESS);
    std::vector<std::string> names;
    for (LONG n = 0; n < QB_MAX_SLOTS; ++n)
    {
        names.push_back("Sdisk" + std::to_string(n));
        PQB_DISK_IDENTITY identity = drvtest::setIdentity(ctx, n, names.back().c_str());
        QB_DEV_CTX device{};
        device.slot = n;
        device.identity = identity;
        ASSERT_EQ(recordConfiguredDisk(ctx, &device), STATUS_SUCCESS);
        // The disk leaves; its entry stays configured.
        identity->configuredEntry->slot = -1;
        identity->configuredEntry = nullptr;
    }
    PQB_DISK_IDENTITY identity = drvtest::setIdentity(ctx, 0, "Sone more");
    QB_DEV_CTX device{};
    device.slot = 0;
    device.identity = identity;
    EXPECT_EQ(recordConfiguredDisk(ctx, &device), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(identity->configuredEntry, nullptr);
}

// Disks whose answers are as long as the formats allow: identification stays inside its areas and
// the identifier keeps its limit, whatever path it takes.
TEST(IdentificationMachine, DisksWithOversizedSerialsAndDesignatorsGetABoundedPrintableIdentifier)
{
    using plat::storage::Designator;
    struct Case
    {
        std::string serial;
        std::vector<Designator> designators;
        char letter;
    } cases[] = {
        // Past the 127 bytes asked for: the serial is cut short, the designator runs out of the answer.
        {std::string(200, 'Z'),
         {{Designator::Binary, Designator::Naa, 0, std::vector<uint8_t>(200, 0xA5)}},
         's'},
        {"", {{Designator::Binary, Designator::Eui64, 0, std::vector<uint8_t>(255, 0x11)}}, 's'},
        // A long unusable descriptor first; the one behind it still lies inside the answer.
        {std::string(200, 'Z'),
         {{Designator::Ascii, Designator::VendorSpecific, 0, std::vector<uint8_t>(100, 'V')},
          {Designator::Binary, Designator::Naa, 0, {0x60, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00}}},
         'R'},
        {std::string(200, 'Z'),
         {{Designator::Ascii, Designator::T10VendorId, 0, std::vector<uint8_t>(59, 'Q')}},
         'R'},
        {std::string(36, 'Y'), {}, 'S'}, // too long to follow the inquiry bytes: left out
        // A page 0x83 longer than 255 bytes still names the disk, not its port's address.
        {"",
         {{Designator::Binary, Designator::Naa, 0, {0x60, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00}},
          {Designator::Ascii, Designator::VendorSpecific, 0, std::vector<uint8_t>(250, 'V')}},
         'R'},
    };
    for (const Case &c : cases)
    {
        drvtest::MachineSettings settings;
        drvtest::PelmoraMachine pc(settings);
        auto identity = plat::storage::DiskIdentity::preset("hdd", 64ULL << 20, 0);
        ASSERT_TRUE(identity);
        identity->serial = c.serial;
        identity->designators = c.designators;
        std::ofstream(pc.folder() / "disks" / "disk0.json") << identity->toJson().dump(2) << "\n";
        ASSERT_TRUE(pc.boot());
        PQB_DISK_IDENTITY id = pc.filter(0)->identity;
        ASSERT_NE(id, nullptr);
        std::string text(id->identifier.Buffer, id->identifier.Length);
        SCOPED_TRACE(text);
        EXPECT_EQ(text[0], c.letter);
        EXPECT_LE(text.size(), 61u) << "the SCSI path keeps 60 characters behind the letter";
        EXPECT_EQ(id->identifierText[text.size()], '\0');
        for (char ch : text)
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7F);
        const plat::nt::LeakReport &report = pc.shutdown();
        EXPECT_TRUE(report.clean()) << report.text();
    }
}

} // namespace
