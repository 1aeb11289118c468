#include "plat/machine/pending_renames.h"

#include "plat/drive_path.h"
#include "plat/wstr.h"

#include <system_error>

namespace fs = std::filesystem;

namespace plat::machine
{
namespace
{

std::wstring withoutPrefix(std::wstring path)
{
    if (path.starts_with(L"\\??\\"))
        path.erase(0, 4);
    return path;
}

} // namespace

std::vector<PendingRename> pendingRenames(plat::hive::Hive &hive)
{
    std::vector<PendingRename> list;
    plat::hive::Value value;
    if (!NT_SUCCESS(hive.queryValue(kSessionManagerKey, kPendingRenamesValue, &value)) ||
        value.type != REG_MULTI_SZ)
        return list;
    std::vector<std::wstring> strings;
    const wchar_t *text = reinterpret_cast<const wchar_t *>(value.data.data());
    const size_t chars = value.data.size() / sizeof(wchar_t);
    // Pairs of strings; an empty target is a deletion, so empty strings count here.
    size_t start = 0;
    for (size_t i = 0; i < chars; ++i)
        if (text[i] == L'\0')
        {
            strings.emplace_back(text + start, i - start);
            start = i + 1;
        }
    for (size_t i = 0; i + 1 < strings.size(); i += 2)
    {
        if (strings[i].empty())
            break; // the list's end
        PendingRename entry;
        entry.source = withoutPrefix(strings[i]);
        std::wstring target = strings[i + 1];
        if (target.starts_with(L"!"))
        {
            entry.replace = true;
            target.erase(0, 1);
        }
        entry.target = withoutPrefix(target);
        list.push_back(std::move(entry));
    }
    return list;
}

void runPendingRenames(const fs::path &machine, plat::hive::Hive &hive, std::vector<std::string> *skipped)
{
    std::vector<PendingRename> list = pendingRenames(hive);
    auto skip = [&](const PendingRename &entry, const std::string &why) {
        if (skipped)
            skipped->push_back(plat::wideToUtf8(entry.source) + ": " + why);
    };
    for (const PendingRename &entry : list)
    {
        auto source = plat::resolveDrivePath(machine, entry.source);
        std::error_code ec;
        if (!source || !fs::exists(fs::symlink_status(*source, ec)))
        {
            skip(entry, "not there");
            continue;
        }
        if (entry.target.empty())
        {
            if (fs::is_directory(*source, ec) && !fs::is_empty(*source, ec))
            {
                skip(entry, "folder not empty");
                continue;
            }
            fs::remove(*source, ec);
            if (ec)
                skip(entry, ec.message());
            continue;
        }
        auto target = plat::resolveDrivePath(machine, entry.target);
        if (!target)
        {
            skip(entry, "no target");
            continue;
        }
        if (fs::exists(fs::symlink_status(*target, ec)))
        {
            if (!entry.replace || fs::is_directory(*target, ec))
            {
                skip(entry, "target exists");
                continue;
            }
            fs::remove(*target, ec);
        }
        fs::rename(*source, *target, ec);
        if (ec)
            skip(entry, ec.message());
    }
    plat::hive::Value value;
    if (NT_SUCCESS(hive.queryValue(kSessionManagerKey, kPendingRenamesValue, &value)))
        hive.deleteValue(kSessionManagerKey, kPendingRenamesValue);
}

} // namespace plat::machine
