// What MessageBoxW showed, and the answer a test chooses.
#pragma once

#include "ntdef.h"
#include "winuser.h"

#include <functional>
#include <string>

namespace plat::win32
{

struct MessageBoxShown
{
    std::wstring caption;
    std::wstring text;
    UINT type;
    int defaultAnswer; // what the box answers when the handler does not choose
    HWND owner = nullptr;
};

// Called for every box instead of the default answer; returns the button (IDOK...), or 0 to keep
// the default. An empty handler restores the default behaviour. The text still goes to standard
// error.
void setMessageBoxHandler(std::function<int(const MessageBoxShown &)> handler);

} // namespace plat::win32
