// The identity of a simulated disk: what it answers to INQUIRY (standard data, the unit serial number,
// device identification and rotation rate pages), READ CAPACITY and ATA IDENTIFY, and where it sits
// (SCSI address, bus type, USB serial and hub port for the USB topology).
//
// An identity is plain data. validate() says whether a disk can be built from it; a disk is never
// built from an invalid one. Strings are printable ASCII within their field's size and go on the
// wire space-padded. The JSON form is what a machine folder keeps beside the disk's image; reading it
// validates, so a hand-edited file with a bad field is refused with a message, never half-loaded.
// An empty ATA model means the disk has no ATA behind it and refuses ATA PASS-THROUGH.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::storage
{

// The STORAGE_BUS_TYPE numbers.
enum class BusType : uint8_t
{
    Unknown = 0,
    Scsi = 1,
    Atapi = 2,
    Ata = 3,
    Ieee1394 = 4,
    Ssa = 5,
    Fibre = 6,
    Usb = 7,
    Raid = 8,
    Iscsi = 9,
    Sas = 10,
    Sata = 11,
    Sd = 12,
    Mmc = 13,
    Virtual = 14,
    FileBackedVirtual = 15,
    Spaces = 16,
    Nvme = 17,
    Scm = 18,
    Ufs = 19,
};

const char *busTypeName(BusType type);
// Case-insensitive; nullopt for a name that is not a bus type.
std::optional<BusType> busTypeFromName(std::string_view name);

// One designator of the device identification page (VPD 0x83), in the page's own field values.
struct Designator
{
    enum CodeSet : uint8_t
    {
        Binary = 1,
        Ascii = 2,
        Utf8 = 3,
    };
    enum Type : uint8_t
    {
        VendorSpecific = 0,
        T10VendorId = 1,
        Eui64 = 2,
        Naa = 3,
    };
    enum Association : uint8_t
    {
        LogicalUnit = 0,
        TargetPort = 1,
        TargetDevice = 2,
    };

    uint8_t codeSet = Binary;
    uint8_t type = Naa;                // 0..15
    uint8_t association = LogicalUnit; // 0..2
    std::vector<uint8_t> bytes;        // 1..255 bytes

    bool operator==(const Designator &) const = default;
};

struct ScsiAddress
{
    uint8_t port = 0;
    uint8_t path = 0;
    uint8_t target = 0;
    uint8_t lun = 0;

    bool operator==(const ScsiAddress &) const = default;
};

struct DiskIdentity
{
    std::string vendor;   // up to 8
    std::string product;  // up to 16
    std::string revision; // up to 4
    std::string serial;   // unit serial number page (VPD 0x80), up to 255
    std::vector<Designator> designators;
    ScsiAddress address;
    BusType busType = BusType::Sata;
    uint32_t sectorSize = 512; // 512 or 4096
    uint64_t capacitySectors = 0;
    uint16_t rotationRate = 0; // VPD 0xB1: 0 not reported, 1 non-rotating, else 0x0401..0xFFFE rpm
    bool removable = false;
    bool mediumPresent = true; // at power-on
    std::string usbSerial;     // USB disks: the device's serial string (up to 126) and its hub port
    uint8_t usbHubPort = 0;
    std::string ataModel;    // up to 40
    std::string ataSerial;   // up to 20
    std::string ataFirmware; // up to 8
    // Test knobs: a driver that leaves the seek-penalty property unanswered (IDENTIFY word 217
    // still gives the rotation rate), and the SMART IDENTIFY reply cut to this many bytes (0: whole).
    bool seekPenaltyAnswered = true;
    uint32_t smartReplyBytes = 0;

    uint64_t capacityBytes() const
    {
        return capacitySectors * sectorSize;
    }
    // Empty when a disk can be built from this identity, else what is wrong with it.
    std::string validate() const;

    nlohmann::json toJson() const;
    // Never throws: a missing or mistyped field, or a valid-looking identity that fails validate(),
    // yields nullopt and the reason in *error.
    static std::optional<DiskIdentity> fromJson(const nlohmann::json &json, std::string *error = nullptr);
    static std::optional<DiskIdentity> fromJsonText(std::string_view text, std::string *error = nullptr);

    // A plausible identity of a kind: "hdd" (SATA, 7200 rpm), "ssd" (SATA, non-rotating) or "usb"
    // (a removable USB flash disk, no ATA behind it), with serials and designators derived from
    // `index`, so disks of distinct indexes never share one. nullopt for an unknown kind or a
    // capacity below one sector.
    static std::optional<DiskIdentity> preset(std::string_view kind, uint64_t capacityBytes, unsigned index);

    bool operator==(const DiskIdentity &) const = default;
};

} // namespace plat::storage
