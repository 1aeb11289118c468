// Windows command lines: split as a program's C runtime splits them, and quoted back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plat
{

// argv[0] by the program-name rule (quotes group, backslashes are literal), the rest with quotes,
// "" inside quotes, and backslashes before quotes as the runtime reads them.
std::vector<std::wstring> splitCommandLine(std::wstring_view commandLine);
// One argument quoted so that splitCommandLine gives it back.
std::wstring quoteArgument(std::wstring_view argument);

} // namespace plat
