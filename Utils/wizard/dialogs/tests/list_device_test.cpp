// The device list: rows from the device statuses and the setting's targets (state image, overlay,
// checked rows, pictures), radio and check behaviour with the system disk's fixed mark, the reasons
// in tips and the detail task dialog, and the silent walk.
#include "list_device.h"

#include "dialog_fixture.h"
#include "model_env.h"

#include <fstream>

namespace
{

namespace fs = std::filesystem;

// Hosts the list as the pages and the target dialog do, and keeps what the list reports.
class CListHostDlg : public CDialog
{
  public:
    // The setting is borrowed, not owned, so it has to outlive the dialog.
    CListHostDlg(CSetupDeviceSetting *setting, ULONG mode)
        : CDialog(9001), m_pSetting(setting), m_ulMode(mode)
    {
    }
    CListDevice m_list;
    // Every report in the order of arrival, so a test can check both what was reported and that
    // ignored input reported nothing.
    std::vector<std::pair<WPARAM, LPARAM>> m_reports;

  protected:
    void DoDataExchange(CDataExchange *pDX) override
    {
        CDialog::DoDataExchange(pDX);
        // This binds m_list to the list control of the template; until then the object has no
        // window.
        DDX_Control(pDX, 41001, m_list);
    }
    BOOL OnInitDialog() override
    {
        // The order matters. The base class call runs DoDataExchange, which attaches the list, so
        // the setting and mode are given before the list gets its window, and update, which fills
        // the rows, comes after.
        m_list.initialize(m_pSetting, m_ulMode);
        CDialog::OnInitDialog();
        m_list.update();
        return TRUE;
    }
    LRESULT OnChangeDeviceState(WPARAM wParam, LPARAM lParam)
    {
        m_reports.emplace_back(wParam, lParam);
        return 1;
    }
    DECLARE_MESSAGE_MAP()

  private:
    CSetupDeviceSetting *m_pSetting;
    ULONG m_ulMode;
};

// Without this entry the list's messages would go to default handling and m_reports would stay
// empty.
BEGIN_MESSAGE_MAP(CListHostDlg, CDialog)
ON_MESSAGE(WMAPP_CHANGEDEVICESTATE, OnChangeDeviceState)
END_MESSAGE_MAP()

struct Disk
{
    ULONG number;
    // The two statuses serve different lists: nvcStatus decides whether a disk can be the cache
    // device, and targetStatus whether it can be accelerated. Tests set the one they do not use to
    // 0.
    ULONG nvcStatus;
    ULONG targetStatus;
    BYTE status = 0; // SDF_ bits
};

class ListDevice : public DialogTest
{
  protected:
    ListDevice()
    {
        fs::create_directories(driveC() / "Wiz");
        fs::copy_file(fs::path(PEL_STANDINS_DIR) / "Qbm.dll", driveC() / "Wiz" / "Qbm.dll");
        // The figures are chosen to land in different ranks. Against a Base of 100, disk 0 has
        // 250, or 2.5, above the 2.0 of Rank4; disk 1 has 160, or 1.6, above the 1.5 of Rank3;
        // disk 5 has 50, or 0.5, below the 1.0 of Rank2. Disk 3 has only a base and disk 4 no
        // section at all.
        std::ofstream(driveC() / "Wiz" / "Qbm.ini")
            << "[Parameter]\r\nValid=1\r\n"
               "[Threshold]\r\nRank4=2.0\r\nRank3=1.5\r\nRank2=1.0\r\n"
               "WriteInvalidateFactor=1.0\r\n"
               "[Disk3]\r\nSaved=1\r\nBase=100\r\n"
               "[Disk0]\r\nSaved=1\r\nBase=100\r\nWriteThrough=250\r\n"
               "WriteInvalidate=-1\r\n"
               "[Disk1]\r\nSaved=1\r\nBase=100\r\nWriteThrough=160\r\n"
               "WriteInvalidate=-1\r\n"
               "[Disk5]\r\nSaved=1\r\nBase=100\r\nWriteThrough=50\r\n"
               "WriteInvalidate=-1\r\n";
        SetModelLibraryFolder(L"C:\\Wiz\\");
    }
    ~ListDevice() override
    {
        // The library folder is set outside this object, so it is reset here to keep it from
        // reaching the next test.
        SetModelLibraryFolder(nullptr);
    }
    // Call this before taking pointers with getDevice, as the tests do, because the device array
    // grows here.
    void addDisks(CSetupDeviceSetting &setting, const std::vector<Disk> &disks)
    {
        for (const Disk &d : disks)
        {
            CSetupDevice device;
            device.m_ulDiskNumber = d.number;
            swprintf(device.m_szFriendlyName, SETUP_DEVICE_NAME_CHARS, L"Disk %u", d.number);
            swprintf(device.m_szDevicePath, SETUP_DEVICE_PATH_CHARS, L"\\\\?\\PhysicalDrive%u", d.number);
            device.m_ulNvcStatus = d.nvcStatus;
            device.m_ulTargetStatus = d.targetStatus;
            device.m_bStatus = d.status;
            setting.m_arrDevice.push_back(std::move(device));
        }
    }
    // Runs the host dialog while `user` acts on its list.
    void run(CListHostDlg &dlg, const std::function<void(plat::ui::Driver &, HWND)> &user)
    {
        plat::ScopedVirtualClock clock;
        driven<INT_PTR>([&] { return dlg.DoModal(); },
                        [&](plat::ui::Driver &d) {
                            ASSERT_EQ(d.settle(), plat::ui::Driver::State::Idle);
                            HWND w = d.findDialog(9001);
                            ASSERT_NE(w, nullptr);
                            user(d, d.control(w, 41001));
                            // The host has no other way to end in these tests, so it is escaped
                            // once the user's part is over and DoModal can return.
                            d.escape(w);
                        });
    }
    // The three picture indexes of a row. The defaulted comparison lets a test compare a whole
    // list at once.
    struct Row
    {
        int stateImage, overlay, image;
        bool operator==(const Row &) const = default;
    };
    static std::vector<Row> rows(plat::ui::Driver &d, HWND list)
    {
        std::vector<Row> out;
        for (const plat::ui::ListRowInfo &r : d.read(list).listRows)
            out.push_back({r.stateImage, r.overlay, r.image});
        return out;
    }
};

TEST_F(ListDevice, TargetRowsFollowTheStatusesTheSettingAndTheEstimates)
{
    CSetupDeviceSetting setting;
    addDisks(setting, {{0, 0, SDS_SELECTABLE, SDF_SYSTEM_DISK | SDF_BOOT_DISK},
                       {1, 0, SDS_NOT_BASIC_MBR},
                       {2, 0, SDS_NOT_SUPPORTED},
                       {3, 0, SDS_SELECTABLE},
                       {4, 0, SDS_SELECTABLE},
                       {5, 0, SDS_SELECTABLE}});
    // getDevice takes a position in the array. Here positions and disk numbers are the same, so
    // this is disk 3.
    setting.m_pCacheDevice = setting.getDevice(3);
    // Targets and flags are parallel arrays and must be filled together. Disks 0 and 5 get flag 1
    // and start checked; disk 1 gets 0, so it has an estimate but no mark.
    for (int i : {0, 1, 5})
    {
        setting.m_arrTargetDevices.push_back(setting.getDevice(i));
        setting.m_arrTargetFlags.push_back(i == 1 ? 0 : 1);
    }
    CListHostDlg dlg(&setting, LDF_SCORE_COLUMN);
    run(dlg, [&](plat::ui::Driver &d, HWND list) {
        EXPECT_EQ(rows(d, list), (std::vector<Row>{{LDS_TARGET, LDO_CHECKED, LDP_EXTRA_FAST},
                                                   {LDS_TARGET, 0, LDP_FAST},
                                                   {LDS_TARGET_DISABLED, 0, LDP_NO_SCORE},
                                                   {LDS_TARGET_DISABLED, 0, LDP_NO_SCORE}, // the cache device
                                                   {LDS_TARGET, 0, LDP_NO_TARGET_SCORE},
                                                   {LDS_TARGET, LDO_CHECKED, LDP_SLOW}}));
        EXPECT_EQ(d.read(list).listRows[0].texts, (std::vector<std::wstring>{L"[Disk00]Disk 0", L""}));
        // The checked rows are kept as row indexes in ascending order, and they match the two
        // flags of 1 set above.
        EXPECT_EQ(dlg.m_list.m_arrCheckedRows, (std::vector<int>{0, 5}));
        EXPECT_EQ(d.listTip(list, 3),
                  L"You can not select this device because it's already used by the cache device.");
        EXPECT_EQ(d.listTip(list, 1), L"You can select this device.");
        EXPECT_EQ(d.listTip(list, 2), L"You can not select this device because it's not supported.");

        // The system disk keeps its mark; a disabled row takes none; others toggle, by click or space.
        EXPECT_TRUE(d.clickRow(list, 0));
        EXPECT_TRUE(d.clickRow(list, 2));
        EXPECT_TRUE(d.clickRow(list, 3));
        EXPECT_TRUE(d.clickRow(list, 4));
        EXPECT_TRUE(d.pressKey(list, VK_SPACE)); // the clicked row has the focus
        EXPECT_TRUE(d.pressKey(list, 'A'));      // any other key does nothing
        EXPECT_TRUE(d.clickRow(list, 5));
        auto after = rows(d, list);
        EXPECT_EQ(after[0].overlay, LDO_CHECKED);
        EXPECT_EQ(after[4].overlay, 0);
        EXPECT_EQ(after[5].overlay, 0);
        EXPECT_EQ(dlg.m_list.m_arrCheckedRows, (std::vector<int>{0}));
    });
    // update, then: row 4 checked, unchecked by space, row 5 unchecked.
    ASSERT_EQ(dlg.m_reports.size(), 4u);
    // The first number of a report is the count of checked rows, so it runs 2, 3, 2, 1. The clicks
    // on rows 0, 2 and 3 and the A key changed nothing and therefore sent nothing.
    EXPECT_EQ(dlg.m_reports[0], (std::pair<WPARAM, LPARAM>{2, 0}));
    EXPECT_EQ(dlg.m_reports[1], (std::pair<WPARAM, LPARAM>{3, 0}));
    EXPECT_EQ(dlg.m_reports[2], (std::pair<WPARAM, LPARAM>{2, 0}));
    EXPECT_EQ(dlg.m_reports[3], (std::pair<WPARAM, LPARAM>{1, 0}));
    ULONG flag = 7;
    // Row 6 is one past the last row. The call returns null and leaves the caller's flag alone,
    // which the marker value 7 makes visible.
    EXPECT_EQ(dlg.m_list.getTargetDevice(6, &flag), nullptr);
    EXPECT_EQ(flag, 7u);
}

TEST_F(ListDevice, RamCacheOnlyShowsNoCacheDeviceNoRanksAndNoPictureColumn)
{
    CSetupDeviceSetting setting;
    addDisks(setting, {{0, 0, SDS_SELECTABLE, SDF_BOOT_DISK}, {3, 0, SDS_SELECTABLE}});
    // Position 1 is disk 3 here. In the test above the cache device's row was disabled, while in
    // this mode it stays an ordinary target.
    setting.m_pCacheDevice = setting.getDevice(1); // ignored in RAM-cache-only selection
    CListHostDlg dlg(&setting, LDF_SCORE_COLUMN | LDF_L1ONLY);
    run(dlg, [&](plat::ui::Driver &d, HWND list) {
        EXPECT_EQ(rows(d, list),
                  (std::vector<Row>{{LDS_TARGET, 0, LDP_NO_SCORE}, {LDS_TARGET, 0, LDP_NO_SCORE}}));
        // The score column was asked for, but the RAM-cache-only flag wins: each row has just its
        // name.
        EXPECT_EQ(d.read(list).listRows[0].texts.size(), 1u);
    });
}

TEST_F(ListDevice, CacheDeviceRowsChooseOneAndWarnWhereADiskCouldBeMadeUsable)
{
    // The same four disks are shown once without and once with a chosen cache device, because the
    // warning mark depends on it.
    for (bool chosen : {false, true})
    {
        CSetupDeviceSetting setting;
        addDisks(setting,
                 {{0, SDS_SELECTABLE, 0}, {1, SDS_TOO_SMALL, 0}, {2, SDS_HDD, 0}, {3, SDS_SELECTABLE, 0}});
        if (chosen)
            setting.m_pCacheDevice = setting.getDevice(3);
        CListHostDlg dlg(&setting, LDF_NVC_SELECT);
        run(dlg, [&](plat::ui::Driver &d, HWND list) {
            // The warning is a hint for a user who has no cache device yet, so it goes away once
            // one is chosen. Only the disk that is too small gets it, as freeing space can help
            // there; a HDD stays unsuitable.
            const int warning = chosen ? 0 : LDO_WARNING;
            EXPECT_EQ(rows(d, list), (std::vector<Row>{{LDS_NVC, 0, LDP_NO_SCORE},
                                                       {LDS_NVC_DISABLED, warning, LDP_NO_SCORE},
                                                       {LDS_NVC_DISABLED, 0, LDP_NO_SCORE},
                                                       {LDS_NVC, chosen ? LDO_CHOSEN : 0, LDP_NO_SCORE}}));
            EXPECT_EQ(d.listTip(list, 2), L"You can not select this device because it's a HDD.");
            if (!chosen)
                return;
            // Of these three clicks only the last may change the choice. It moves the mark from
            // row 3 to row 0, since there is one cache device at a time.
            EXPECT_TRUE(d.clickRow(list, 3)); // already chosen: nothing
            EXPECT_TRUE(d.clickRow(list, 1)); // cannot be chosen
            EXPECT_TRUE(d.clickRow(list, 0));
            auto after = rows(d, list);
            EXPECT_EQ(after[0].overlay, LDO_CHOSEN);
            EXPECT_EQ(after[3].overlay, 0);
            EXPECT_EQ(dlg.m_list.getNvcDevice(), setting.getDevice(0));
        });
        if (!chosen)
        {
            ASSERT_EQ(dlg.m_reports.size(), 1u);
            // With nothing chosen the row in the report is -1, cast because WPARAM is unsigned.
            EXPECT_EQ(dlg.m_reports[0].first, static_cast<WPARAM>(-1));
            continue;
        }
        ASSERT_EQ(dlg.m_reports.size(), 2u);
        // In this mode a report carries the chosen row and the device itself, first for the preset
        // choice when the list is filled and then for the click.
        EXPECT_EQ(dlg.m_reports[0],
                  (std::pair<WPARAM, LPARAM>{3, reinterpret_cast<LPARAM>(setting.getDevice(3))}));
        EXPECT_EQ(dlg.m_reports[1],
                  (std::pair<WPARAM, LPARAM>{0, reinterpret_cast<LPARAM>(setting.getDevice(0))}));
    }
}

TEST_F(ListDevice, TheDetailDialogSplitsTheReasonAndWarnsWhereTheMarkDoes)
{
    CSetupDeviceSetting setting;
    addDisks(setting, {{0, SDS_SELECTABLE, 0}, {1, SDS_TOO_SMALL, 0}});
    CListHostDlg dlg(&setting, LDF_NVC_SELECT);
    // The record of shown boxes is not part of the fixture, so it is emptied here; boxes from
    // earlier tests would otherwise spoil the count of four below.
    plat::ui::clearShownBoxes();
    run(dlg, [&](plat::ui::Driver &d, HWND list) {
        // The detail dialog is modal, so it has to be closed before the list can take the next
        // click.
        auto closeTask = [&] {
            HWND box = d.findBox();
            ASSERT_NE(box, nullptr);
            EXPECT_TRUE(d.click(d.control(box, IDCLOSE)));
        };
        EXPECT_TRUE(d.rightClickRow(list, 0));
        HWND menu = d.findMenu();
        ASSERT_NE(menu, nullptr);
        // The first menu is dismissed without a choice, so it adds a menu to the record but no
        // task dialog.
        EXPECT_TRUE(d.escape(menu));
        EXPECT_TRUE(d.rightClickRow(list, 1));
        menu = d.findMenu();
        ASSERT_NE(menu, nullptr);
        EXPECT_TRUE(d.click(d.control(menu, IDM_DETAILED_INFORMATION)));
        closeTask();
        EXPECT_TRUE(d.doubleClickRow(list, 0)); // a selectable row: no dialog
        EXPECT_EQ(d.findBox(), nullptr);
        EXPECT_TRUE(d.doubleClickRow(list, 1));
        closeTask();
    });
    auto boxes = plat::ui::shownBoxes();
    // The four in order are the menu on row 0, the menu on row 1, the dialog from its command and
    // the dialog from the double click. The double click on row 0 adds none.
    ASSERT_EQ(boxes.size(), 4u);
    // The menu's one command, the default only on a row that cannot be chosen.
    for (size_t i : {0u, 1u})
    {
        EXPECT_EQ(boxes[i].kind, "menu");
        EXPECT_EQ(boxes[i].choices, (std::vector<std::wstring>{L"Detailed information..."}));
    }
    // The default answer is the command that a double click would run: none on a selectable row,
    // the detail command on the other.
    EXPECT_EQ(boxes[0].defaultAnswer, 0);
    EXPECT_EQ(boxes[1].defaultAnswer, IDM_DETAILED_INFORMATION);
    for (size_t i : {2u, 3u}) // from the menu's command and from the double click
    {
        EXPECT_EQ(boxes[i].kind, "task");
        EXPECT_EQ(boxes[i].caption, L"[Disk01]Disk 1");
        EXPECT_EQ(boxes[i].text, L"You can not select this device because it does not have enough free "
                                 L"capacity to make the cache area.");
        // The reason is split in two: what is wrong stands in the main text and what the user can
        // do about it in the content below.
        EXPECT_EQ(boxes[i].content,
                  L"Please make free capacity larger than 1GB and click [Update the device list] button.");
        EXPECT_EQ(boxes[i].icon, L"warning");
    }
}

TEST_F(ListDevice, TheSilentWalkKeepsTheStatusesAndPostsNothing)
{
    CSetupDeviceSetting setting;
    // Both disks start with a target status of 0, so the values checked below can only come from
    // the walk.
    addDisks(setting, {{0, 0, 0, SDF_BOOT_DISK}, {1, 0, 0}});
    // No dialog hosts this list and it never gets a window, so the walk has to work on the setting
    // alone.
    CListDevice list;
    list.initialize(&setting, LDF_SCORE_COLUMN | LDF_L1ONLY);
    list.updateTargetDevice_L1OnlySilent();
    // No disk manager handle: both are "not supported", and stay computed.
    EXPECT_EQ(setting.getDevice(0)->m_ulTargetStatus, SDS_NOT_SUPPORTED);
    EXPECT_EQ(setting.getDevice(1)->m_ulTargetStatus, SDS_NOT_SUPPORTED);
    // Neither disk is supported, so the walk leaves no target to count.
    EXPECT_EQ(list.getTargetDeviceCount(), 0);
}

} // namespace
