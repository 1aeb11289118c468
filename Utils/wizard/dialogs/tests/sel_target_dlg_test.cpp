// The target dialog on a booted machine: the driver's configuration taken over, OK writing the
// rows back, the eight-target limit, the automatic-targets box and its text, the RAM-cache-only
// layout, the update button's new recommendation, the saved cache device across a reload, and the
// skin: header and button geometry at 96 and 192 dots per inch, button states and gradients.
#include "sel_target_dlg.h"

#include "dialog_fixture.h"
#include "model_machine.h"

#include "plat/ui/driver.h"

namespace
{

using modeltest::ModelMachine;

// Four ATA disks; disks 1 and 3 are accelerated now (bit 29), disk 0 holds Windows.
const char *kCdm = R"({"disks": [
    {"number": 0, "type": 1024, "size_mb": 64},
    {"number": 1, "type": 536871936, "size_mb": 64},
    {"number": 2, "type": 1024, "size_mb": 64},
    {"number": 3, "type": 536871936, "size_mb": 64}]})";

class SelTargetDialog : public ::testing::Test
{
  protected:
    SelTargetDialog() : pc({"hdd:64M", "hdd:64M", "hdd:64M", "hdd:64M"})
    {
        EXPECT_TRUE(pc.boot());
        pc.configureCdm(kCdm);
        pc.writeQbmIni("[Parameter]\nValid=1\n");
    }
    ~SelTargetDialog() override
    {
        plat::ui::setDpi(96);
    }
    static void setDword(const wchar_t *key, const wchar_t *name, DWORD value)
    {
        setMachineDword(key, name, value);
    }
    // Runs the dialog while `user` acts on it; DoModal's result comes back.
    INT_PTR run(CSelTargetDlg &dlg, const std::function<void(plat::ui::Driver &, HWND)> &user)
    {
        plat::ScopedVirtualClock clock;
        const DWORD thread = GetCurrentThreadId();
        std::thread driver;
        INT_PTR result = 0;
        {
            plat::Clock::Participant participant;
            driver = std::thread([&] {
                plat::ui::Driver d(thread);
                ASSERT_EQ(d.settle(), plat::ui::Driver::State::Idle);
                HWND w = d.findDialog(413);
                ASSERT_NE(w, nullptr);
                user(d, w);
                if (d.findDialog(413))
                    d.escape(w);
            });
            result = dlg.DoModal();
        }
        driver.join();
        return result;
    }
    static std::vector<int> overlays(plat::ui::Driver &d, HWND w)
    {
        std::vector<int> out;
        for (const plat::ui::ListRowInfo &r : d.read(d.control(w, 41001)).listRows)
            out.push_back(r.overlay);
        return out;
    }
    static std::vector<std::pair<ULONG, ULONG>> targets(const CSetupDeviceSetting &setting)
    {
        std::vector<std::pair<ULONG, ULONG>> out;
        for (int i = 0; i < setting.getTargetDeviceCount(1); ++i)
        {
            ULONG flag = 0;
            CSetupDevice *device = setting.getTargetDevice(i, &flag);
            out.emplace_back(device->m_ulDiskNumber, flag);
        }
        return out;
    }

    ModelMachine pc;
};

TEST_F(SelTargetDialog, TheDriversTargetsStartCheckedAndOkWritesTheRowsBack)
{
    CSelTargetDlg dlg;
    EXPECT_EQ(run(dlg,
                  [](plat::ui::Driver &d, HWND w) {
                      EXPECT_EQ(overlays(d, w), (std::vector<int>{0, 1, 0, 1}));
                      EXPECT_EQ(d.read(d.control(w, 41103)).checked, BST_CHECKED); // no AutoTarget value
                      EXPECT_TRUE(d.read(d.control(w, 41012)).visible);
                      EXPECT_EQ(d.read(d.control(w, 41001)).listRows[0].texts.size(), 2u);
                      EXPECT_TRUE(d.read(d.control(w, IDOK)).enabled);
                      EXPECT_TRUE(d.click(d.control(w, IDOK)));
                  }),
              IDOK);
    EXPECT_EQ(dlg.m_ulOK, 1u);
    EXPECT_EQ(targets(dlg.m_setting), (std::vector<std::pair<ULONG, ULONG>>{{0, 0}, {1, 1}, {2, 0}, {3, 1}}));
    EXPECT_EQ(dlg.m_setting.m_ulAutoTarget, 1u);
}

TEST_F(SelTargetDialog, TheBoxTextTogglesTheBoxAndCancelKeepsNothing)
{
    setDword(L"Software\\ZANDOVA\\Orvalis\\Device", L"AutoTarget", 0);
    CSelTargetDlg dlg;
    EXPECT_EQ(run(dlg,
                  [](plat::ui::Driver &d, HWND w) {
                      EXPECT_EQ(d.read(d.control(w, 41103)).checked, BST_UNCHECKED);
                      EXPECT_TRUE(d.click(d.control(w, 6008)));
                      EXPECT_EQ(d.read(d.control(w, 41103)).checked, BST_CHECKED);
                      EXPECT_TRUE(d.click(d.control(w, IDCANCEL)));
                  }),
              IDCANCEL);
    EXPECT_EQ(dlg.m_ulOK, 0u);
    EXPECT_EQ(dlg.m_setting.m_ulAutoTarget, 0u);
}

TEST_F(SelTargetDialog, NoTargetWhileTheBootDiskIsNotTheCacheDeviceKeepsOkDisabled)
{
    CSelTargetDlg dlg;
    run(dlg, [&](plat::ui::Driver &d, HWND w) {
        HWND list = d.control(w, 41001);
        EXPECT_TRUE(d.clickRow(list, 1));
        EXPECT_TRUE(d.clickRow(list, 3));
        // No cache device, and disk 0 is the boot disk: with no target checked OK is refused.
        EXPECT_FALSE(d.read(d.control(w, IDOK)).enabled);
        d.onUiThread([&] { dlg.SendMessage(WM_COMMAND, IDOK); });
        EXPECT_EQ(d.findDialog(413), w); // refused, still open
    });
    EXPECT_EQ(dlg.m_ulOK, 0u);
}

TEST_F(SelTargetDialog, RamCacheOnlyHidesTheResetAndThePictures)
{
    setDword(L"Software\\ZANDOVA\\Orvalis\\Option", L"Mode", 1);
    CSelTargetDlg dlg;
    run(dlg, [](plat::ui::Driver &d, HWND w) {
        EXPECT_FALSE(d.read(d.control(w, 41012)).visible);
        EXPECT_FALSE(d.read(d.control(w, 41012)).enabled);
        EXPECT_EQ(d.read(d.control(w, 41001)).listRows[0].texts.size(), 1u);
        // The bar: spacer, OK, Cancel along the bottom, OK and Cancel at the right edge.
        RECT client{};
        GetClientRect(w, &client);
        auto ok = d.read(d.control(w, IDOK)).rect, cancel = d.read(d.control(w, IDCANCEL)).rect;
        EXPECT_EQ(cancel.right, client.right);
        EXPECT_EQ(ok.right, cancel.left);
        EXPECT_EQ(cancel.bottom, client.bottom);
    });
}

TEST_F(SelTargetDialog, UpdateReloadsAndRecommendsAgain)
{
    CSelTargetDlg dlg;
    run(dlg, [](plat::ui::Driver &d, HWND w) {
        EXPECT_TRUE(d.click(d.control(w, 41010)));
        // The hidden progress dialog keeps the dialog disabled until its worker (and its pause) ends.
        EXPECT_TRUE(d.waitFor([w] { return IsWindowEnabled(w) != FALSE; }, std::chrono::seconds(30)));
        // No scores: of the selectable disks only the boot disk is checked.
        EXPECT_EQ(overlays(d, w), (std::vector<int>{1, 0, 0, 0}));
        EXPECT_TRUE(d.click(d.control(w, IDOK)));
    });
    EXPECT_EQ(targets(dlg.m_setting), (std::vector<std::pair<ULONG, ULONG>>{{0, 1}, {1, 0}, {2, 0}, {3, 0}}));
}

TEST_F(SelTargetDialog, NineTargetsAreRefusedWithTheLimitsMessage)
{
    CSelTargetDlg dlg;
    plat::ui::clearShownBoxes();
    run(dlg, [&](plat::ui::Driver &d, HWND w) {
        // Nine checked rows, made on the UI thread: the machine has four disks.
        d.onUiThread([&] { dlg.m_listDevice.m_arrCheckedRows.assign(9, 1); });
        d.onUiThread([&] { dlg.SendMessage(WM_COMMAND, IDOK); });
        HWND box = d.findBox();
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(d.click(d.control(box, IDOK)));
        EXPECT_EQ(d.findDialog(413), w);
    });
    auto boxes = plat::ui::shownBoxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().text, L"The max number of target devices for acceleration is eight. (593)");
    EXPECT_EQ(boxes.back().caption, L"ZANDOVA Orvalis");
    EXPECT_EQ(dlg.m_ulOK, 0u);
}

TEST_F(SelTargetDialog, TheSavedCacheDeviceComesBackOnlyWhereItStillFits)
{
    CSelTargetDlg dlg;
    dlg.m_setting.reloadQuorCDM();
    dlg.m_setting.loadDevice();
    ASSERT_EQ(dlg.m_setting.getDeviceCount(), 4);
    CSetupDevice *device = dlg.m_setting.getDevice(2);
    dlg.m_setting.m_pCacheDevice = device;
    dlg.m_setting.m_ulCacheSizeMB = 1024;
    device->m_ulMaxCacheSizeMB = 2048;
    ASSERT_TRUE(dlg.SaveAndRestoreNvcSetting(TRUE));
    // Another spelling of the same path after a reload.
    CString path = device->getDevicePath();
    path.MakeUpper();
    wcscpy(device->m_szDevicePath, path);
    dlg.m_setting.m_pCacheDevice = nullptr;
    dlg.m_setting.m_ulCacheSizeMB = 0;
    EXPECT_TRUE(dlg.SaveAndRestoreNvcSetting(FALSE));
    EXPECT_EQ(dlg.m_setting.m_pCacheDevice, device);
    EXPECT_EQ(dlg.m_setting.m_ulCacheSizeMB, 1024u);

    ASSERT_TRUE(dlg.SaveAndRestoreNvcSetting(TRUE));
    device->m_ulMaxCacheSizeMB = 1000; // too small now
    EXPECT_FALSE(dlg.SaveAndRestoreNvcSetting(FALSE));
    EXPECT_EQ(dlg.m_setting.m_pCacheDevice, nullptr);
    EXPECT_FALSE(dlg.SaveAndRestoreNvcSetting(FALSE)); // nothing saved any more
}

TEST_F(SelTargetDialog, TheSkinScalesWithTheDotsPerInch)
{
    for (int dpi : {96, 192})
    {
        plat::ui::setDpi(dpi);
        CSelTargetDlg dlg;
        run(dlg, [&](plat::ui::Driver &d, HWND w) {
            EXPECT_EQ(dlg.m_header.m_nBrandHeight, 19);
            EXPECT_EQ(dlg.m_header.getHeight() > MulDiv(19 + 55, dpi, 96), true);
            for (const auto &entry : dlg.m_buttonBar.m_arrEntries)
            {
                if (entry.button->m_nId)
                {
                    EXPECT_GE(entry.width, MulDiv(67, dpi, 96)) << dpi;
                }
            }
            // The button states: hover, pressed, hover again after the release, normal once left.
            HWND ok = d.control(w, IDOK);
            CSkinButton *button = reinterpret_cast<CSkinButton *>(GetWindowLongPtrW(ok, GWLP_USERDATA));
            ASSERT_NE(button, nullptr);
            EXPECT_TRUE(d.hover(ok));
            EXPECT_EQ(button->m_nState, 1);
            EXPECT_TRUE(d.mouseDown(ok));
            EXPECT_EQ(button->m_nState, 2);
            d.onUiThread([&] { SendMessageW(ok, WM_LBUTTONUP, 0, 0); });
            EXPECT_EQ(button->m_nState, 1);
            EXPECT_TRUE(d.hover(nullptr));
            EXPECT_EQ(button->m_nState, 0);

            int width = 0, height = 0;
            std::vector<uint32_t> pixels = plat::ui::renderPixels(w, &width, &height);
            ASSERT_FALSE(pixels.empty());
            // Down the left edge: the header's gradient from RGB(50,50,50) darkening, then the body's
            // from RGB(137,139,141), then the band behind the buttons, RGB(40,40,40).
            auto near = [](uint32_t pixel, uint32_t rgb) {
                for (int shift : {0, 8, 16})
                    if (std::abs(int((pixel >> shift) & 0xFF) - int((rgb >> shift) & 0xFF)) > 3)
                        return false;
                return true;
            };
            auto firstRow = [&](uint32_t rgb, int from) {
                for (int y = from; y < height; ++y)
                    if (near(pixels[static_cast<size_t>(y) * width + 4], rgb))
                        return y;
                return -1;
            };
            const int headerTop = firstRow(0x323232, 0);
            ASSERT_GE(headerTop, 0) << dpi;
            EXPECT_LT(pixels[static_cast<size_t>(headerTop + 20) * width + 4] & 0xFF, 0x32u); // darker below
            const int bodyTop = firstRow(0x898B8D, headerTop);
            ASSERT_GT(bodyTop, headerTop) << dpi;
            EXPECT_GT(firstRow(0x282828, bodyTop), bodyTop) << dpi;
            if (const char *shots = getenv("PEL_SHOTS"))
                plat::ui::renderToPng(w, std::string(shots) + "/target" + std::to_string(dpi) + ".png");
        });
    }
}

} // namespace
