#include "plat/program_emulator.h"
#include "plat/machine_programs.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace plat
{

namespace
{

bool isX86Program32(const std::string &file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Elf32_Ehdr header;
    ssize_t got = ::pread(fd, &header, sizeof(header), 0);
    ::close(fd);
    return got == static_cast<ssize_t>(sizeof(header)) &&
           std::string_view(reinterpret_cast<const char *>(header.e_ident), SELFMAG) == ELFMAG &&
           header.e_ident[EI_CLASS] == ELFCLASS32 && header.e_machine == EM_386;
}

// The emulator's option that hands the program the argv[0] it was started with.
constexpr const char *kArgv0Option = "-0";

} // namespace

const std::string &programEmulator()
{
#ifdef PEL_M32_EMULATOR
    static const std::string emulator = PEL_M32_EMULATOR;
#else
    static const std::string emulator;
#endif
    return emulator;
}

std::string emulatedExec(const std::string &file, std::vector<std::string> &argv)
{
    const std::string &emulator = programEmulator();
    if (emulator.empty() || !isX86Program32(file))
        return file;
    std::vector<std::string> line{emulator, kArgv0Option, argv.empty() ? file : argv.front(), file};
    if (!argv.empty())
        line.insert(line.end(), argv.begin() + 1, argv.end());
    argv = std::move(line);
    return emulator;
}

std::string processProgram(pid_t pid, std::error_code &ec)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string file = std::filesystem::read_symlink(proc + "/exe", ec).string();
    const std::string &emulator = programEmulator();
    if (ec || emulator.empty() || file != emulator)
        return file;
    // The emulator's own command line, as emulatedExec made it: emulator -0 argv0 program args...
    std::istringstream in(readProcFile(proc + "/cmdline"));
    std::vector<std::string> words;
    for (std::string word; words.size() < 4 && std::getline(in, word, '\0');)
        words.push_back(word);
    if (words.size() == 4 && words[1] == kArgv0Option)
        return words[3];
    return file;
}

} // namespace plat
