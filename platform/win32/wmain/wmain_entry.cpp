// The entry of a program written with wmain: the arguments arrive as the UTF-8 bytes Linux gives
// and reach wmain as wide strings, with argv[argc] null as the C run-time gives it.
#include "plat/wstr.h"

#include <string>
#include <vector>

int wmain(int argc, wchar_t **argv);

int main(int argc, char **argv)
{
    std::vector<std::wstring> arguments;
    arguments.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
        arguments.push_back(plat::utf8ToWide(argv[i]));
    std::vector<wchar_t *> pointers;
    for (std::wstring &argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return wmain(argc, pointers.data());
}
