// The wizard library's build of the inspection classes writes the error lines only.
#include "device_stand_in.h"

#include <gtest/gtest.h>

namespace
{

using standin::DeviceStandIn;
using standin::Disk;
using standin::LogCapture;

// Checks that successful work with the inspection classes leaves the log empty, while a failed
// open writes its error line. At the end no captured line may carry the IN or OUT trace marks.
TEST(WizardBuild, OnlyErrorLinesAreWritten)
{
    DeviceStandIn devices;
    LogCapture log;
    std::wstring path = devices.addDisk(Disk{});
    {
        // The inner scope ends before the log is checked, so lines written by the destructors
        // would be caught too. Running off the end of the enumeration must not be logged as an
        // error either.
        CEumDeviceInterface interfaces;
        while (interfaces.next() == 0)
        {
        }
        CDiskDeviceInfo disk(path.c_str());
        STORAGE_DEVICE_NUMBER number;
        EXPECT_EQ(disk.getStorageDeviceNumber(&number), 0u);
    }
    EXPECT_TRUE(log.lines.empty()) << log.all();

    CDiskDeviceInfo missing(L"\\\\?\\nothing");
    CUsbDiskDeviceInfo sata(path.c_str());
    std::wstring hub, key;
    EXPECT_EQ(sata.getUsbHub(hub, key), DWORD(ERROR_NOT_FOUND));
    EXPECT_TRUE(log.has(L"CDeviceInfo::open() : CreateFile(\\\\?\\nothing) = 2."));
    for (const std::wstring &line : log.lines)
    {
        EXPECT_EQ(line.find(L": IN"), std::wstring::npos) << "a trace line in the wizard's build";
        EXPECT_EQ(line.find(L": OUT"), std::wstring::npos) << "a trace line in the wizard's build";
    }
}

} // namespace
