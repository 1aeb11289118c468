// Writes the crafted disks, in the table fuzzers' input form, into the folder it is given; with a
// byte (a number), each seed starts with it, for a fuzzer that picks its mode by the first byte.
#include "plat/testing/crafted_disks.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3)
    {
        std::fprintf(stderr, "usage: partition_table_fuzz_seeds FOLDER [BYTE]\n");
        return 2;
    }
    for (const plat::testing::CraftedDisk &disk : plat::testing::craftedDisks())
    {
        std::vector<uint8_t> bytes = plat::testing::FuzzDisk::encode(disk);
        if (argc == 3)
            bytes.insert(bytes.begin(), static_cast<uint8_t>(std::stoi(argv[2], nullptr, 0)));
        std::ofstream out(std::string(argv[1]) + "/" + disk.name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            return 1;
    }
    return 0;
}
