// Runs a dialog of this test module modally on the calling thread while a driver acts on it from a
// thread of its own; when the script is done the driver clicks OK (refused if the dialog is gone).
#pragma once

#include "plat/clock.h"
#include "plat/ui/driver.h"
#include "plat/ui/resources.h"

#include <functional>
#include <thread>

inline INT_PTR driveDialog(UINT id, DLGPROC proc, const std::function<void(plat::ui::Driver &, HWND)> &script)
{
    const HMODULE module = plat::ui::res::moduleOf(reinterpret_cast<const void *>(&driveDialog));
    const DWORD ui = GetCurrentThreadId();
    std::thread driver;
    INT_PTR result = 0;
    {
        plat::Clock::Participant participant;
        driver = std::thread([&] {
            plat::ui::Driver d(ui);
            d.settle();
            HWND dlg = d.findDialog(id);
            script(d, dlg);
            d.click(d.control(dlg, IDOK));
        });
        result = DialogBoxParamW(module, MAKEINTRESOURCEW(id), nullptr, proc, 0);
    }
    driver.join();
    return result;
}
