// The command line of the process, built once from the arguments it was started with.
#include "processenv.h"

#include "plat/wstr.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

LPWSTR WINAPI GetCommandLineW(void)
{
    static std::wstring line;
    static std::once_flag once;
    // Built on the first call even when several threads race for it. Later calls return the same
    // writable buffer, so a caller's edits to it are seen by the next one.
    std::call_once(once, [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t start = 0;
        while (start < raw.size())
        {
            size_t end = raw.find('\0', start);
            // The kernel ends each argument with a NUL; a last one without it runs to the end of
            // the data.
            if (end == std::string::npos)
                end = raw.size();
            std::wstring argument = plat::utf8ToWide(raw.substr(start, end - start));
            if (!line.empty())
                line += L' ';
            // Quotes keep an empty argument visible and one with blanks whole: the arguments prog,
            // a b and an empty one become prog "a b" "".
            if (argument.empty() || argument.find_first_of(L" \t") != std::wstring::npos)
                line += L'"' + argument + L'"';
            else
                line += argument;
            start = end + 1;
        }
    });
    return line.data();
}
