// A program on the simulated PC built on the disk manager's classes. Each argument is a command:
//   bind            binds the driver control library and prints the driver's device records
//   devices         the same records with their last LBA and flags
//   name:N:BUS      names disk N (bus type number BUS) from its own INQUIRY answers
//   list            lists the disks as the disk manager joins them, with their volumes
//   shrink:N:BYTES  shrinks the first shrinkable volume of disk N asynchronously, to its end
//   status          reads the service's status record (magic and service status)
//   write-record    tries to open the status record for writing
//   pipe            tries to open the service's request pipe for writing
//   send            sends "1NVCSTART" to the service; send:TEXT sends TEXT
//   hold:EVENT      holds the record's mutex with "HELD" written over its magic until the named
//                   event is set
//   serve:WHICH     serves one message on the request or notify pipe and tells how far it may act
//                   as its client
//   plant:FOLDER    what a standard user may do against the running service, all at once: serves
//                   the notify pipe, takes and keeps the record's mutex, holds a read handle on the
//                   record, makes "PelmoraSvc" mutexes that refuse everyone, tries to make the
//                   request pipe, and connects twenty times to the request pipe's sockets in FOLDER
//                   without a word; one line per plant, then "planted", then waits to be killed
#include "disk_device.h"
#include "disk_mgr.h"
#include "quor_drv_if.h"
#include "quor_info_view.h"
#include "quor_svc_cli.h"
#include "quor_vds.h"
#include "sddl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

std::string narrow(const std::wstring &text)
{
    return std::string(text.begin(), text.end());
}

void bind(bool details = false)
{
    CQuorDrvIf drv;
    BOOL bound = drv.initialize();
    std::printf("bind %d\n", bound ? 1 : 0);
    if (!bound)
        return;
    std::vector<QB_DEVICE_INFO> devices(32);
    ULONG count = 32;
    if (!drv.QDRV_get_devices_info(devices.data(), &count))
        return;
    for (ULONG i = 0; i < count && i < 32; ++i)
    {
        std::string identifier(devices[i].identifier,
                               strnlen(devices[i].identifier, sizeof(devices[i].identifier)));
        if (details)
            std::printf("device %llu 0x%lx %s\n", static_cast<unsigned long long>(devices[i].lastLba),
                        static_cast<unsigned long>(devices[i].devFlags), identifier.c_str());
        else
            std::printf("record %s\n", identifier.c_str());
    }
}

void name(int disk, ULONG bus)
{
    std::wstring driveName = L"\\\\?\\PhysicalDrive" + std::to_wstring(disk);
    std::wstring address = L"Port0Path0Target" + std::to_wstring(disk) + L"Lun0";
    std::wstring object = L"\\Device\\0000003" + std::to_wstring(disk);
    std::wstring path =
        L"\\\\?\\scsi#disk#" + std::to_wstring(disk) + L"#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    VDS_DISK_PROP vds{};
    vds.pwszName = driveName.data();
    vds.pwszDiskAddress = address.data();
    vds.pwszDevicePath = path.data();
    vds.BusType = decltype(vds.BusType)(bus);
    vds.ulBytesPerSector = 512;
    QUOR_DISK_PROP prop;
    prop.setDiskProp(vds);
    prop.setPhysicalObjectName(object.c_str());
    CDiskDevice device(&prop);
    std::printf("name %d %s\n", disk, narrow(device.getQuorId()).c_str());
}

// One line per disk: number, bus text, kind, size, USB speed, name; then one per volume.
void list()
{
    CDiskMgr manager;
    for (CDiskDevice *disk : manager.m_disks)
    {
        std::printf("disk %ld bus=%s kind=0x%lx size=%llu usb=%lu name=%s\n",
                    static_cast<long>(disk->m_lDiskNumber), narrow(disk->m_strBus).c_str(),
                    static_cast<unsigned long>(disk->getDiskType()),
                    static_cast<unsigned long long>(disk->m_ullSectors * disk->m_ulBytesPerSector),
                    static_cast<unsigned long>(disk->m_prop.ulUsbSpeed), narrow(disk->getQuorId()).c_str());
        CDM_VOLUME_INFO volumes[8] = {};
        ULONG count = 8;
        DWORD result = QuorVdsInstance()->queryVolumes(ULONG(disk->m_lDiskNumber), volumes, &count, 1);
        if (result != CQuorVds::kOk)
        {
            std::printf("volumes %ld error 0x%lx\n", static_cast<long>(disk->m_lDiskNumber),
                        static_cast<unsigned long>(result));
            continue;
        }
        for (ULONG i = 0; i < count; ++i)
            std::printf("volume %ld letters=%s offset=%llu size=%llu shrinkable=%llu\n",
                        static_cast<long>(disk->m_lDiskNumber), narrow(volumes[i].szDriveLetters).c_str(),
                        static_cast<unsigned long long>(volumes[i].ullOffset),
                        static_cast<unsigned long long>(volumes[i].ullSize),
                        static_cast<unsigned long long>(
                            volumes[i].bShrinkable ? volumes[i].ullMaxReclaimableBytes : 0));
    }
    DestroyQuorVds();
}

void shrink(ULONG disk, ULONGLONG bytes)
{
    CDM_VOLUME_INFO volumes[8] = {};
    ULONG count = 8;
    CQuorVds *vds = QuorVdsInstance();
    DWORD result = vds->queryVolumes(disk, volumes, &count, 1);
    ULONG chosen = 0;
    while (result == CQuorVds::kOk && chosen < count && !volumes[chosen].bShrinkable)
        ++chosen;
    if (result != CQuorVds::kOk || chosen == count)
    {
        std::printf("shrink none 0x%lx\n", static_cast<unsigned long>(result));
        DestroyQuorVds();
        return;
    }
    IVdsAsync *async = nullptr;
    result = vds->startShrinkVolume(disk, volumes[chosen].ullOffset, bytes, &async);
    std::printf("shrink started 0x%lx\n", static_cast<unsigned long>(result));
    ULONG percent = 0, seen = 0;
    ULONGLONG reclaimed = 0;
    while (result == CQuorVds::kOk)
    {
        result = vds->getShrinkProgress(async, &percent, &reclaimed);
        if (result != CQuorVds::kShrinkRunning)
            break;
        if (percent != seen)
            std::printf("shrink progress %lu\n", static_cast<unsigned long>(seen = percent));
        result = CQuorVds::kOk;
        Sleep(20);
    }
    std::printf("shrink done 0x%lx reclaimed=%llu\n", static_cast<unsigned long>(result),
                static_cast<unsigned long long>(reclaimed));
    DestroyQuorVds();
}

void status()
{
    static QUOR_INFO_VIEW record;
    ULONG result = CQuorSvcCli::loadDevicesInfo(&record);
    std::printf("status 0x%lx %.4s %lu\n", static_cast<unsigned long>(result), record.magic,
                static_cast<unsigned long>(record.ulServiceStatus));
}

void writeRecord()
{
    HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, QUOR_INFO_VIEW_MAPPING_NAME);
    std::printf("write-record %lu\n", mapping ? 0ul : static_cast<unsigned long>(GetLastError()));
    if (mapping)
        CloseHandle(mapping);
}

void openPipe()
{
    HANDLE pipe = CreateFileW(QUOR_REQUEST_PIPE_NAME, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    std::printf("pipe %lu\n",
                pipe != INVALID_HANDLE_VALUE ? 0ul : static_cast<unsigned long>(GetLastError()));
    if (pipe != INVALID_HANDLE_VALUE)
        CloseHandle(pipe);
}

void hold(const std::string &eventName)
{
    std::wstring name(eventName.begin(), eventName.end());
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    HANDLE mutex = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, QUOR_INFO_VIEW_MUTEX_NAME);
    HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, QUOR_INFO_VIEW_MAPPING_NAME);
    void *view = mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(QUOR_INFO_VIEW)) : nullptr;
    if (!release || !mutex || !view || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0)
    {
        std::printf("hold failed %lu\n", static_cast<unsigned long>(GetLastError()));
        return;
    }
    auto *record = static_cast<QUOR_INFO_VIEW *>(view);
    std::memcpy(record->magic, "HELD", 4);
    std::printf("held\n");
    std::fflush(stdout);
    WaitForSingleObject(release, INFINITE);
    std::memcpy(record->magic, QUOR_INFO_VIEW_MAGIC, 4);
    ReleaseMutex(mutex);
    std::printf("released\n");
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(mutex);
    CloseHandle(release);
}

// "S-1-5-18" from the binary form.
std::string sidText(const BYTE *sid)
{
    ULONGLONG authority = 0;
    for (int i = 2; i < 8; ++i)
        authority = authority << 8 | sid[i];
    std::string text = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
    for (BYTE i = 0; i < sid[1] && i < SID_MAX_SUB_AUTHORITIES; ++i)
    {
        DWORD part;
        std::memcpy(&part, sid + 8 + 4 * i, 4);
        text += "-" + std::to_string(part);
    }
    return text;
}

void serve(const std::string &which)
{
    LPCWSTR name = which == "notify" ? QUOR_NOTIFICATION_PIPE_NAME : QUOR_REQUEST_PIPE_NAME;
    HANDLE pipe = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0,
                                   QUOR_SVC_MSG_MAX, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
    {
        std::printf("serve failed %lu\n", static_cast<unsigned long>(GetLastError()));
        return;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
    {
        std::printf("serve failed %lu\n", static_cast<unsigned long>(GetLastError()));
        CloseHandle(pipe);
        return;
    }
    UCHAR message[QUOR_SVC_MSG_MAX + 1] = {};
    DWORD got = 0;
    BOOL read = ReadFile(pipe, message, QUOR_SVC_MSG_MAX, &got, nullptr);
    // How far this server may act as the client: its token's level, and whether it can create an
    // object as the client.
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    DWORD acting = ERROR_SUCCESS;
    std::string client = "?";
    if (ImpersonateNamedPipeClient(pipe))
    {
        HANDLE token = nullptr;
        DWORD size = 0;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
        {
            GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof(level), &size);
            alignas(8) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
            if (GetTokenInformation(token, TokenUser, user, sizeof(user), &size))
                client = sidText(static_cast<const BYTE *>(reinterpret_cast<TOKEN_USER *>(user)->User.Sid));
            CloseHandle(token);
        }
        HANDLE planted =
            CreateNamedPipeW(L"\\\\.\\pipe\\planted-by-probe", PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, nullptr);
        acting = planted == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (planted != INVALID_HANDLE_VALUE)
            CloseHandle(planted);
        RevertToSelf();
    }
    std::string payload;
    for (DWORD i = sizeof(QUOR_SVC_MSG_HEADER); read && i < got && message[i]; ++i)
        payload.push_back(char(message[i]));
    std::printf("served %.4s %.4s %s level=%d acting=%lu client=%s\n", reinterpret_cast<char *>(message),
                reinterpret_cast<char *>(message + 8), payload.c_str(), int(level),
                static_cast<unsigned long>(acting), client.c_str());
    CloseHandle(pipe);
}

DWORD WINAPI serveNotifyForEver(LPVOID pipe)
{
    ConnectNamedPipe(static_cast<HANDLE>(pipe), nullptr);
    Sleep(INFINITE);
    return 0;
}

// A descriptor from SDDL text (never freed: the plants live as long as the program).
SECURITY_ATTRIBUTES *attributes(const wchar_t *sddl)
{
    auto *sa = new SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sa->lpSecurityDescriptor,
                                                         nullptr);
    return sa;
}

DWORD errorOf(HANDLE handle)
{
    return handle && handle != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
}

[[noreturn]] void plant(const std::string &socketFolder)
{
    SECURITY_ATTRIBUTES *everyone = attributes(L"D:(A;;GA;;;WD)");
    HANDLE notify =
        CreateNamedPipeW(QUOR_NOTIFICATION_PIPE_NAME, PIPE_ACCESS_DUPLEX,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, QUOR_SVC_MSG_MAX, 0, everyone);
    std::printf("plant notify %lu\n", static_cast<unsigned long>(errorOf(notify)));
    if (notify != INVALID_HANDLE_VALUE)
        CloseHandle(CreateThread(nullptr, 0, serveNotifyForEver, notify, 0, nullptr));

    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, QUOR_INFO_VIEW_MUTEX_NAME);
    DWORD taken = mutex ? WaitForSingleObject(mutex, 30000) : GetLastError();
    std::printf("plant mutex %lu\n", static_cast<unsigned long>(taken));
    HANDLE record = OpenFileMappingW(FILE_MAP_READ, FALSE, QUOR_INFO_VIEW_MAPPING_NAME);
    std::printf("plant record %lu\n", static_cast<unsigned long>(errorOf(record)));

    SECURITY_ATTRIBUTES *nobody = attributes(L"D:(D;;GA;;;WD)");
    HANDLE local = CreateMutexW(nobody, FALSE, L"PelmoraSvc");
    DWORD localError = errorOf(local);
    HANDLE global = CreateMutexW(nobody, FALSE, L"Global\\PelmoraSvc");
    std::printf("plant instance %lu %lu\n", static_cast<unsigned long>(localError),
                static_cast<unsigned long>(errorOf(global)));

    HANDLE squat = CreateNamedPipeW(QUOR_REQUEST_PIPE_NAME, PIPE_ACCESS_DUPLEX,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 0,
                                    QUOR_SVC_MSG_MAX, 0, everyone);
    std::printf("plant squat %lu\n", static_cast<unsigned long>(errorOf(squat)));

    // Past the platform: bare connections to the pipe's sockets that never say hello.
    std::vector<std::string> sockets;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(socketFolder, ec))
        if (entry.path().extension() == ".sock")
            sockets.push_back(entry.path().string());
    int silent = 0;
    for (size_t i = 0; !sockets.empty() && i < 20; ++i)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, sockets[i % sockets.size()].c_str(), sizeof(address.sun_path) - 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
            ++silent;
    }
    std::printf("plant silent %d\n", silent);
    std::printf("planted\n");
    std::fflush(stdout);
    Sleep(INFINITE);
    std::abort();
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string command = argv[i];
        if (command == "bind")
            bind();
        else if (command == "devices")
            bind(true);
        else if (command.rfind("name:", 0) == 0)
        {
            int disk = std::atoi(command.c_str() + 5);
            size_t colon = command.find(':', 5);
            ULONG bus =
                colon == std::string::npos ? QUOR_BUS_SATA : ULONG(std::atoi(command.c_str() + colon + 1));
            name(disk, bus);
        }
        else if (command == "list")
            list();
        else if (command.rfind("shrink:", 0) == 0)
        {
            size_t colon = command.find(':', 7);
            shrink(ULONG(std::atoi(command.c_str() + 7)),
                   colon == std::string::npos ? 0 : std::strtoull(command.c_str() + colon + 1, nullptr, 0));
        }
        else if (command == "status")
            status();
        else if (command == "write-record")
            writeRecord();
        else if (command == "pipe")
            openPipe();
        else if (command == "send")
            std::printf("send %d\n", CQuorSvcCli::SendMessageToService("1NVCSTART", 10) ? 1 : 0);
        else if (command.rfind("send:", 0) == 0)
        {
            std::string text = command.substr(5);
            std::printf("send %d\n",
                        CQuorSvcCli::SendMessageToService(text.c_str(), ULONG(text.size() + 1)) ? 1 : 0);
        }
        else if (command.rfind("hold:", 0) == 0)
            hold(command.substr(5));
        else if (command.rfind("serve:", 0) == 0)
            serve(command.substr(6));
        else if (command.rfind("plant:", 0) == 0)
            plant(command.substr(6));
        else
        {
            std::printf("unknown command %s\n", command.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
