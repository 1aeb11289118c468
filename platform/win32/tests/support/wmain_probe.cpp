// A program whose entry is wmain: prints each argument's characters in hex, one argument a line.
#include <cstdio>

int wmain(int argc, wchar_t **argv)
{
    for (int i = 1; i < argc; ++i)
    {
        for (wchar_t *c = argv[i]; *c; ++c)
            std::printf("%04x ", static_cast<unsigned>(*c));
        std::printf("\n");
    }
    return argv[argc] == nullptr ? 3 : 4;
}
