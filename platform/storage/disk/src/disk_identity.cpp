#include "plat/storage/disk_identity.h"

#include <cctype>
#include <cstdio>

namespace plat::storage
{
namespace
{
struct BusTypeName
{
    BusType type;
    const char *name;
};

constexpr BusTypeName kBusTypeNames[] = {
    {BusType::Unknown, "Unknown"}, {BusType::Scsi, "SCSI"},
    {BusType::Atapi, "ATAPI"},     {BusType::Ata, "ATA"},
    {BusType::Ieee1394, "1394"},   {BusType::Ssa, "SSA"},
    {BusType::Fibre, "Fibre"},     {BusType::Usb, "USB"},
    {BusType::Raid, "RAID"},       {BusType::Iscsi, "iSCSI"},
    {BusType::Sas, "SAS"},         {BusType::Sata, "SATA"},
    {BusType::Sd, "SD"},           {BusType::Mmc, "MMC"},
    {BusType::Virtual, "Virtual"}, {BusType::FileBackedVirtual, "FileBackedVirtual"},
    {BusType::Spaces, "Spaces"},   {BusType::Nvme, "NVMe"},
};

bool equalNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Empty when `value` is printable ASCII of at most `limit` characters.
std::string checkText(const char *field, const std::string &value, size_t limit)
{
    if (value.size() > limit)
        return std::string(field) + " is longer than " + std::to_string(limit) + " characters";
    for (char c : value)
        if (c < 0x20 || c > 0x7E)
            return std::string(field) + " holds a character that is not printable ASCII";
    return {};
}

std::string toHex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

std::optional<std::vector<uint8_t>> fromHex(const std::string &text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2)
    {
        int hi = nibble(text[i]);
        int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

// Reads the fields of a JSON object, remembering the first problem; nlohmann's own exceptions stay
// inside this file.
class Reader
{
  public:
    explicit Reader(const nlohmann::json &object) : object_(object)
    {
        if (!object_.is_object())
            error_ = "the identity is not a JSON object";
    }

    template <class T> void number(const char *name, T &out, uint64_t max, bool required)
    {
        const nlohmann::json *value = find(name, required);
        if (!value)
            return;
        if (!value->is_number_unsigned() || value->get<uint64_t>() > max)
            return fail(std::string(name) + " is not a number from 0 to " + std::to_string(max));
        out = static_cast<T>(value->get<uint64_t>());
    }

    void text(const char *name, std::string &out, bool required)
    {
        const nlohmann::json *value = find(name, required);
        if (!value)
            return;
        if (!value->is_string())
            return fail(std::string(name) + " is not a string");
        out = value->get<std::string>();
    }

    void flag(const char *name, bool &out)
    {
        const nlohmann::json *value = find(name, false);
        if (!value)
            return;
        if (!value->is_boolean())
            return fail(std::string(name) + " is not true or false");
        out = value->get<bool>();
    }

    const nlohmann::json *find(const char *name, bool required)
    {
        if (!error_.empty())
            return nullptr;
        auto it = object_.find(name);
        if (it == object_.end())
        {
            if (required)
                fail(std::string(name) + " is missing");
            return nullptr;
        }
        return &*it;
    }

    void fail(std::string message)
    {
        if (error_.empty())
            error_ = std::move(message);
    }

    const std::string &error() const
    {
        return error_;
    }

  private:
    const nlohmann::json &object_;
    std::string error_;
};

// A number that differs for every index below 10^digits (multiplying by a prime coprime to 10 is a
// bijection modulo a power of ten), so serials look random but never repeat.
unsigned long long scrambled(unsigned index, unsigned long long modulus)
{
    return (static_cast<unsigned long long>(index) * 104729ULL + 271828ULL) % modulus;
}

std::vector<uint8_t> bytesOf(const std::string &text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string padded(std::string text, size_t width)
{
    text.resize(width, ' ');
    return text;
}

// NAA 5 (IEEE registered): 4-bit NAA, 24-bit company id, 36-bit vendor-specific id.
std::vector<uint8_t> naa5(uint32_t companyId, uint64_t id)
{
    uint64_t value =
        (5ULL << 60) | (static_cast<uint64_t>(companyId & 0xFFFFFF) << 36) | (id & 0xFFFFFFFFFULL);
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    return bytes;
}

constexpr uint32_t kCompanyId = 0xACDE48; // the IEEE's company id for private use
} // namespace

const char *busTypeName(BusType type)
{
    for (const auto &entry : kBusTypeNames)
        if (entry.type == type)
            return entry.name;
    return "Unknown";
}

std::optional<BusType> busTypeFromName(std::string_view name)
{
    for (const auto &entry : kBusTypeNames)
        if (equalNoCase(entry.name, name))
            return entry.type;
    return std::nullopt;
}

std::string DiskIdentity::validate() const
{
    for (std::string error :
         {checkText("vendor", vendor, 8), checkText("product", product, 16),
          checkText("revision", revision, 4), checkText("serial", serial, 255),
          checkText("usbSerial", usbSerial, 126), checkText("ataModel", ataModel, 40),
          checkText("ataSerial", ataSerial, 20), checkText("ataFirmware", ataFirmware, 8)})
        if (!error.empty())
            return error;
    if (sectorSize != 512 && sectorSize != 4096)
        return "sectorSize is not 512 or 4096";
    if (capacitySectors == 0)
        return "capacitySectors is 0";
    // The image is a host file: its size must fit off_t.
    if (capacitySectors > (uint64_t(1) << 63) / sectorSize - 1)
        return "capacitySectors is too large";
    if (rotationRate > 1 && (rotationRate < 0x0401 || rotationRate == 0xFFFF))
        return "rotationRate is neither 0, 1 nor an rpm from 1025 to 65534";
    if (busTypeName(busType) == std::string("Unknown") && busType != BusType::Unknown)
        return "busType is not a bus type";
    size_t pageLength = 0;
    for (const Designator &d : designators)
    {
        if (d.codeSet < Designator::Binary || d.codeSet > Designator::Utf8)
            return "a designator's codeSet is not 1, 2 or 3";
        if (d.type > 15)
            return "a designator's type is above 15";
        if (d.association > Designator::TargetDevice)
            return "a designator's association is above 2";
        if (d.bytes.empty() || d.bytes.size() > 255)
            return "a designator does not have 1 to 255 bytes";
        pageLength += 4 + d.bytes.size();
    }
    if (pageLength > 0xFFFF)
        return "the designators do not fit the identification page";
    return {};
}

nlohmann::json DiskIdentity::toJson() const
{
    nlohmann::json designatorList = nlohmann::json::array();
    for (const Designator &d : designators)
        designatorList.push_back({{"codeSet", d.codeSet},
                                  {"type", d.type},
                                  {"association", d.association},
                                  {"bytes", toHex(d.bytes)}});
    return {
        {"vendor", vendor},
        {"product", product},
        {"revision", revision},
        {"serial", serial},
        {"designators", designatorList},
        {"address",
         {{"port", address.port}, {"path", address.path}, {"target", address.target}, {"lun", address.lun}}},
        {"busType", busTypeName(busType)},
        {"sectorSize", sectorSize},
        {"capacitySectors", capacitySectors},
        {"rotationRate", rotationRate},
        {"removable", removable},
        {"mediumPresent", mediumPresent},
        {"usbSerial", usbSerial},
        {"usbHubPort", usbHubPort},
        {"ataModel", ataModel},
        {"ataSerial", ataSerial},
        {"ataFirmware", ataFirmware},
        {"seekPenaltyAnswered", seekPenaltyAnswered},
        {"smartReplyBytes", smartReplyBytes},
    };
}

std::optional<DiskIdentity> DiskIdentity::fromJson(const nlohmann::json &json, std::string *error)
{
    DiskIdentity id;
    Reader in(json);
    in.text("vendor", id.vendor, true);
    in.text("product", id.product, true);
    in.text("revision", id.revision, true);
    in.text("serial", id.serial, true);
    in.number("sectorSize", id.sectorSize, 4096, true);
    in.number("capacitySectors", id.capacitySectors, UINT64_MAX, true);
    in.number("rotationRate", id.rotationRate, 0xFFFF, false);
    in.flag("removable", id.removable);
    in.flag("mediumPresent", id.mediumPresent);
    in.text("usbSerial", id.usbSerial, false);
    in.number("usbHubPort", id.usbHubPort, 255, false);
    in.text("ataModel", id.ataModel, false);
    in.text("ataSerial", id.ataSerial, false);
    in.text("ataFirmware", id.ataFirmware, false);
    in.flag("seekPenaltyAnswered", id.seekPenaltyAnswered);
    in.number("smartReplyBytes", id.smartReplyBytes, 0xFFFF, false);
    std::string busName;
    in.text("busType", busName, true);
    if (in.error().empty())
    {
        if (auto type = busTypeFromName(busName))
            id.busType = *type;
        else
            in.fail("busType \"" + busName + "\" is not a bus type");
    }
    if (const nlohmann::json *address = in.find("address", false))
    {
        Reader a(*address);
        a.number("port", id.address.port, 255, true);
        a.number("path", id.address.path, 255, true);
        a.number("target", id.address.target, 255, true);
        a.number("lun", id.address.lun, 255, true);
        if (!a.error().empty())
            in.fail("address: " + a.error());
    }
    if (const nlohmann::json *list = in.find("designators", false))
    {
        if (!list->is_array())
            in.fail("designators is not a list");
        else
            for (const nlohmann::json &entry : *list)
            {
                Designator d;
                Reader r(entry);
                r.number("codeSet", d.codeSet, 255, true);
                r.number("type", d.type, 255, true);
                r.number("association", d.association, 255, true);
                std::string hex;
                r.text("bytes", hex, true);
                if (r.error().empty())
                {
                    if (auto bytes = fromHex(hex))
                        d.bytes = std::move(*bytes);
                    else
                        r.fail("bytes is not a hexadecimal string");
                }
                if (!r.error().empty())
                {
                    in.fail("designator: " + r.error());
                    break;
                }
                id.designators.push_back(std::move(d));
            }
    }
    std::string problem = in.error().empty() ? id.validate() : in.error();
    if (!problem.empty())
    {
        if (error)
            *error = problem;
        return std::nullopt;
    }
    return id;
}

std::optional<DiskIdentity> DiskIdentity::fromJsonText(std::string_view text, std::string *error)
{
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded())
    {
        if (error)
            *error = "the identity is not valid JSON";
        return std::nullopt;
    }
    return fromJson(json, error);
}

std::optional<DiskIdentity> DiskIdentity::preset(std::string_view kind, uint64_t capacityBytes,
                                                 unsigned index)
{
    DiskIdentity id;
    id.capacitySectors = capacityBytes / id.sectorSize;
    id.address = {0, 0, static_cast<uint8_t>(index), 0};
    char serial[32];
    if (kind == "hdd" || kind == "ssd")
    {
        const bool hdd = kind == "hdd";
        std::snprintf(serial, sizeof serial, "%s%08llu", hdd ? "KH7" : "KS5", scrambled(index, 100000000ULL));
        id.vendor = "ATA";
        id.product = hdd ? "Kestrel HD7200" : "Kestrel SSD 560";
        id.revision = hdd ? "KH41" : "KS12";
        id.serial = serial;
        id.busType = BusType::Sata;
        id.rotationRate = hdd ? 7200 : 1;
        id.ataModel = id.product;
        id.ataSerial = serial;
        id.ataFirmware = hdd ? "KH41A" : "KS12C";
        // As a SATA translation layer names an ATA disk: the vendor "ATA", then model and serial.
        id.designators.push_back(
            {Designator::Ascii, Designator::T10VendorId, Designator::LogicalUnit,
             bytesOf(padded(id.vendor, 8) + padded(id.ataModel, 40) + padded(id.ataSerial, 20))});
        id.designators.push_back({Designator::Binary, Designator::Naa, Designator::LogicalUnit,
                                  naa5(kCompanyId, (hdd ? 0x100000000ULL : 0x200000000ULL) + index)});
    }
    else if (kind == "usb")
    {
        std::snprintf(serial, sizeof serial, "0719%012llu", scrambled(index, 1000000000000ULL));
        id.vendor = "Generic";
        id.product = "USB Flash Disk";
        id.revision = "1.00";
        id.serial = serial;
        id.busType = BusType::Usb;
        id.removable = true;
        id.usbSerial = serial;
        id.usbHubPort = static_cast<uint8_t>(index % 255 + 1);
        id.designators.push_back({Designator::Ascii, Designator::T10VendorId, Designator::LogicalUnit,
                                  bytesOf(padded(id.vendor, 8) + padded(id.product, 16) + id.serial)});
    }
    else
    {
        return std::nullopt;
    }
    if (!id.validate().empty())
        return std::nullopt;
    return id;
}

} // namespace plat::storage
