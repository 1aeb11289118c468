// scripts/wizard-shots over this build: the setup's wizard played on booted machines in English and
// Japanese. Every shot must be a PNG that decodes, each page's picture its own, each language's too.
#include "plat/testing/child_process.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// Each byte goes through unsigned char first, because a plain char of 0x80 or above may be
// negative and would spread ones over the higher bits. The bytes 00 00 01 2C give 300. The caller
// must know that at + 3 lies inside the string.
uint32_t be32(const std::string &s, size_t at)
{
    return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// The rows of an 8-bit RGB PNG, each chunk's CRC checked; empty with `why` set when it is no such PNG.
std::string decodePng(const fs::path &file, int *width, int *height, std::string *why)
{
    std::ifstream in(file, std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file shorter than eight bytes compares unequal too. The failure returns here use the comma
    // operator: the reason goes into why, then the empty string is returned.
    if (png.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0)
        return *why = "no PNG signature", "";
    std::string packed;
    bool ended = false;
    // Twelve bytes are the smallest chunk: length, type and CRC around no data. Reading stops at
    // IEND, so bytes after it are not looked at.
    for (size_t at = 8; at + 12 <= png.size() && !ended;)
    {
        const uint32_t length = be32(png, at);
        if (at + 12 + length > png.size())
            return *why = "a chunk runs past the end", "";
        const std::string type = png.substr(at + 4, 4), data = png.substr(at + 8, length);
        // The CRC covers the type and the data but not the length field, hence 4 + length bytes
        // from at + 4.
        const std::string body = png.substr(at + 4, 4 + length);
        if (crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size())) !=
            be32(png, at + 8 + length))
            return *why = "the CRC of " + type + " is wrong", "";
        if (type == "IHDR")
        {
            *width = static_cast<int>(be32(data, 0));
            *height = static_cast<int>(be32(data, 4));
            if (data[8] != 8 || data[9] != 2)
                return *why = "not 8-bit RGB", "";
        }
        else if (type == "IDAT")
            packed += data;
        // The data of several IDAT chunks is one zlib stream cut into pieces, so it is joined in
        // file order and inflated only after the loop.
        ended = type == "IEND";
        at += 12 + length;
    }
    if (!ended || *width <= 0 || *height <= 0)
        return *why = "no IEND or no size", "";
    // Each row is one filter byte and three bytes a pixel: 200 by 100 pixels make 100 * 601 =
    // 60100 bytes.
    uLongf size = static_cast<uLongf>(*height) * (static_cast<uLongf>(*width) * 3 + 1);
    std::string raw(size, '\0');
    // uncompress takes the capacity in size and leaves the count it wrote there. Too much data
    // fails the call, too little fails the comparison with raw.size().
    if (uncompress(reinterpret_cast<Bytef *>(raw.data()), &size,
                   reinterpret_cast<const Bytef *>(packed.data()),
                   static_cast<uLong>(packed.size())) != Z_OK ||
        size != raw.size())
        return *why = "the image data does not inflate to its size", "";
    // The filter bytes are still in place and the filters not undone, which is enough to tell two
    // pictures apart.
    return raw;
}

TEST(WizardShots, TheSetupsPagesAndBoxesAreShotInEnglishAndJapanese)
{
    plat::testing::TempDir dir;
    plat::ChildProcess script("/bin/bash", {WIZARD_SHOTS, (dir.path() / "shots").string()}, {},
                              {"WIZARD_SHOTS_NO_BUILD=1", std::string("WIZARD_SHOTS_BUILD=") + PEL_BUILD_DIR,
                               "WIZARD_SHOTS_SCENES=setup progress", "WIZARD_SHOTS_LANGUAGES=en-US ja-JP"});
    std::string output, line;
    while (script.readLine(line, 240000) && !line.empty())
        output += line + "\n";
    ASSERT_EQ(script.finish(), 0) << output;
    const std::vector<std::string> pages = {"setup-01-welcome", "setup-02-box-cancel", "setup-03-folder",
                                            "setup-04-box-folder", "setup-05-summary",
                                            "progress-01-measuring"};
    std::map<std::string, std::string> pictures;
    for (const char *language : {"en-US", "ja-JP"})
        for (const std::string &page : pages)
        {
            const fs::path file = dir.path() / "shots" / language / (page + ".png");
            ASSERT_TRUE(fs::exists(file)) << file << "\n" << output;
            int width = 0, height = 0;
            std::string why;
            const std::string rows = decodePng(file, &width, &height, &why);
            ASSERT_FALSE(rows.empty()) << file << ": " << why;
            EXPECT_GT(width, 100) << file;
            EXPECT_GT(height, 50) << file;
            // Twelve pictures, six pages in two languages, are each held against those before
            // them, 66 pairs in all.
            for (const auto &[other, picture] : pictures)
                EXPECT_NE(picture, rows) << file << " shows what " << other << " shows";
            pictures[std::string(language) + "/" + page] = rows;
        }
}

} // namespace
