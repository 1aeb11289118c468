// Windows command lines, split and quoted as the C runtime of a Windows program reads them.
#include "plat/command_line.h"

namespace plat
{
namespace
{

bool isBlank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

} // namespace

std::vector<std::wstring> splitCommandLine(std::wstring_view line)
{
    std::vector<std::wstring> args;
    size_t i = 0;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    if (i >= line.size())
        return args;
    // The program name: quotes only group, backslashes are literal.
    std::wstring program;
    bool quoted = false;
    for (; i < line.size(); ++i)
    {
        if (line[i] == L'"')
            quoted = !quoted;
        else if (!quoted && isBlank(line[i]))
            break;
        else
            program.push_back(line[i]);
    }
    args.push_back(program);
    for (;;)
    {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i >= line.size())
            return args;
        std::wstring arg;
        quoted = false;
        while (i < line.size() && (quoted || !isBlank(line[i])))
        {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == L'\\')
            {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == L'"')
            {
                arg.append(backslashes / 2, L'\\');
                if (backslashes % 2)
                {
                    arg.push_back(L'"');
                    ++i;
                }
                else if (quoted && i + 1 < line.size() && line[i + 1] == L'"')
                {
                    arg.push_back(L'"'); // "" inside quotes
                    i += 2;
                }
                else
                {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            arg.append(backslashes, L'\\');
            if (i < line.size() && (quoted || !isBlank(line[i])))
                arg.push_back(line[i++]);
        }
        args.push_back(std::move(arg));
    }
}

std::wstring quoteArgument(std::wstring_view argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring_view::npos)
        return std::wstring(argument);
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument)
    {
        if (c == L'\\')
        {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

} // namespace plat
