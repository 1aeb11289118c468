// Version texts and their comparison.
#include "quor_version.h"

#include <gtest/gtest.h>

namespace
{

TEST(SetupVersion, TextsToNumbers)
{
    struct Case
    {
        const wchar_t *text;
        DWORD packed, third, fourth;
    } cases[] = {
        {L"V2.0.0001-0059", 0x200001, 1, 59},
        {L"V2.00.0181.2", 0x2000B5, 181, 2},
        {L"V2.0.0000.0001-0059", 0x200000, 0, 1},
        {L"", 0, 0, 0},
        {L"v-.", 0, 0, 0},
        {L"17.3.5", 0x130005, 5, 0}, // the major keeps its low four bits
        {L"V2.0.70000", 0x200000 | (70000 & 0xFFFF), 70000, 0},
        {L"V2..1--7", 0x210007, 7, 0},    // empty pieces are skipped
        {L"V2.0x.12ab", 0x20000C, 12, 0}, // a piece is read up to its first non-digit
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "text " << c.text);
        EXPECT_EQ(parseVersion(c.text), c.packed);
        EXPECT_EQ(getVersionField3(c.text), c.third);
        EXPECT_EQ(getVersionField4(c.text), c.fourth);
    }
    EXPECT_EQ(parseVersion(nullptr), 0u);
    EXPECT_EQ(std::wstring(formatQuorVersion(0x200001)), L"V2.0.0001");
    EXPECT_EQ(std::wstring(formatQuorVersion(0x21FFFF)), L"V2.1.65535");
}

TEST(SetupVersion, BuildOrderCheckedAgainstMajorAndMinor)
{
    struct Case
    {
        DWORD setup, installed;
        int order;
        DWORD major;
    } cases[] = {
        {0x200002, 0x200001, 1, 0},   {0x200001, 0x200001, 0, 0},
        {0x200001, 0x200002, -1, 0},  {0x200002, 0x210001, -2, 1}, // a higher build of a lower minor
        {0x210001, 0x200002, -2, 2},                               // a lower build of a higher minor
        {0x210001, 0x200001, -2, 2},                               // the same build of another minor
        {0x200001, 0x300001, -2, 16}, {0x200001, 0, 1, 0},         // nothing installed
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.setup << " against " << c.installed);
        EXPECT_EQ(compareQuorVersionNumber(c.setup, c.installed), c.order);
        EXPECT_EQ(compareQuorMajorVersionNumber(nullptr, c.setup, c.installed), c.major);
    }
}

} // namespace
