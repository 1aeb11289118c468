// Status to Win32 error, as Windows maps them, and back.
#include "ntrtl.h"
#include "winerror.h"

namespace
{

constexpr ULONG kCustomerBit = 0x20000000;
constexpr ULONG kFacilityMask = 0x0FFF0000;
constexpr ULONG kFacilityNtWin32 = 0x00070000;

// A switch rather than a table: a status listed twice does not compile.
ULONG mapStatus(NTSTATUS status)
{
    switch (status)
    {
    case STATUS_SUCCESS:
        return ERROR_SUCCESS;
    case STATUS_TIMEOUT:
        return WAIT_TIMEOUT;
    case STATUS_PENDING:
        return ERROR_IO_PENDING;
    case STATUS_MORE_ENTRIES:
        return ERROR_MORE_DATA;
    case STATUS_NOT_ALL_ASSIGNED:
        return ERROR_NOT_ALL_ASSIGNED;
    case STATUS_OBJECT_NAME_EXISTS:
        return ERROR_ALREADY_EXISTS;

    case STATUS_DATATYPE_MISALIGNMENT:
        return ERROR_NOACCESS;
    case STATUS_BUFFER_OVERFLOW:
        return ERROR_MORE_DATA;
    case STATUS_NO_MORE_FILES:
        return ERROR_NO_MORE_FILES;
    case STATUS_DEVICE_PAPER_EMPTY:
        return ERROR_OUT_OF_PAPER;
    case STATUS_DEVICE_POWERED_OFF:
    case STATUS_DEVICE_OFF_LINE:
        return ERROR_NOT_READY;
    case STATUS_DEVICE_BUSY:
        return ERROR_BUSY;
    case STATUS_NO_MORE_EAS:
    case STATUS_NO_MORE_ENTRIES:
        return ERROR_NO_MORE_ITEMS;
    case STATUS_VERIFY_REQUIRED:
    case STATUS_MEDIA_CHANGED:
        return ERROR_MEDIA_CHANGED;
    case STATUS_NO_DATA_DETECTED:
        return ERROR_NO_DATA_DETECTED;

    case STATUS_UNSUCCESSFUL:
        return ERROR_GEN_FAILURE;
    case STATUS_NOT_IMPLEMENTED:
    case STATUS_INVALID_DEVICE_REQUEST:
    case STATUS_ILLEGAL_FUNCTION:
        return ERROR_INVALID_FUNCTION;
    case STATUS_INVALID_INFO_CLASS:
    case STATUS_INVALID_PARAMETER:
        return ERROR_INVALID_PARAMETER;
    case STATUS_INFO_LENGTH_MISMATCH:
        return ERROR_BAD_LENGTH;
    case STATUS_ACCESS_VIOLATION:
        return ERROR_NOACCESS;
    case STATUS_INVALID_HANDLE:
    case STATUS_OBJECT_TYPE_MISMATCH:
    case STATUS_PORT_DISCONNECTED:
        return ERROR_INVALID_HANDLE;
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_NO_SUCH_FILE:
    case STATUS_OBJECT_NAME_NOT_FOUND:
        return ERROR_FILE_NOT_FOUND;
    case STATUS_END_OF_FILE:
        return ERROR_HANDLE_EOF;
    case STATUS_WRONG_VOLUME:
        return ERROR_WRONG_DISK;
    case STATUS_NO_MEDIA_IN_DEVICE:
    case STATUS_DEVICE_NOT_CONNECTED:
    case STATUS_DEVICE_POWER_FAILURE:
    case STATUS_DEVICE_NOT_READY:
    case STATUS_POWER_STATE_INVALID:
        return ERROR_NOT_READY;
    case STATUS_UNRECOGNIZED_MEDIA:
        return ERROR_UNRECOGNIZED_MEDIA;
    case STATUS_NONEXISTENT_SECTOR:
        return ERROR_SECTOR_NOT_FOUND;
    case STATUS_MORE_PROCESSING_REQUIRED:
        return ERROR_MORE_DATA;
    case STATUS_NO_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_INVALID_VIEW_SIZE:
    case STATUS_ACCESS_DENIED:
    case STATUS_DELETE_PENDING:
    case STATUS_FILE_IS_A_DIRECTORY:
    case STATUS_CANNOT_DELETE:
        return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL:
        return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_DISK_CORRUPT_ERROR:
        return ERROR_DISK_CORRUPT;
    case STATUS_OBJECT_NAME_INVALID:
        return ERROR_INVALID_NAME;
    case STATUS_OBJECT_NAME_COLLISION:
        return ERROR_ALREADY_EXISTS;
    case STATUS_OBJECT_PATH_INVALID:
    case STATUS_OBJECT_PATH_SYNTAX_BAD:
        return ERROR_BAD_PATHNAME;
    case STATUS_OBJECT_PATH_NOT_FOUND:
        return ERROR_PATH_NOT_FOUND;
    case STATUS_DATA_OVERRUN:
    case STATUS_IO_DEVICE_ERROR:
    case STATUS_DEVICE_PROTOCOL_ERROR:
        return ERROR_IO_DEVICE;
    case STATUS_DATA_ERROR:
    case STATUS_CRC_ERROR:
    case STATUS_DEVICE_DATA_ERROR:
        return ERROR_CRC;
    case STATUS_SHARING_VIOLATION:
        return ERROR_SHARING_VIOLATION;
    case STATUS_PRIVILEGE_NOT_HELD:
        return ERROR_PRIVILEGE_NOT_HELD;
    case STATUS_INVALID_SID:
        return ERROR_INVALID_SID;
    case STATUS_INVALID_ACL:
        return ERROR_INVALID_ACL;
    case STATUS_INVALID_SECURITY_DESCR:
        return ERROR_INVALID_SECURITY_DESCR;
    case STATUS_DISK_FULL:
        return ERROR_DISK_FULL;
    case STATUS_INTEGER_OVERFLOW:
        return ERROR_ARITHMETIC_OVERFLOW;
    case STATUS_INSUFFICIENT_RESOURCES:
        return ERROR_NO_SYSTEM_RESOURCES;
    case STATUS_QUOTA_EXCEEDED:
        return ERROR_NOT_ENOUGH_QUOTA;
    case STATUS_MEDIA_WRITE_PROTECTED:
        return ERROR_WRITE_PROTECT;
    case STATUS_INSTANCE_NOT_AVAILABLE:
    case STATUS_PIPE_NOT_AVAILABLE:
    case STATUS_PIPE_BUSY:
        return ERROR_PIPE_BUSY;
    case STATUS_INVALID_PIPE_STATE:
    case STATUS_INVALID_READ_MODE:
        return ERROR_BAD_PIPE;
    case STATUS_PIPE_DISCONNECTED:
        return ERROR_PIPE_NOT_CONNECTED;
    case STATUS_PIPE_CLOSING:
        return ERROR_NO_DATA;
    case STATUS_PIPE_CONNECTED:
        return ERROR_PIPE_CONNECTED;
    case STATUS_PIPE_LISTENING:
        return ERROR_PIPE_LISTENING;
    case STATUS_IO_TIMEOUT:
        return ERROR_SEM_TIMEOUT;
    case STATUS_NOT_SUPPORTED:
        return ERROR_NOT_SUPPORTED;
    case STATUS_DEVICE_DOES_NOT_EXIST:
    case STATUS_DEVICE_REMOVED:
        return ERROR_DEV_NOT_EXIST;
    case STATUS_BAD_DEVICE_TYPE:
        return ERROR_BAD_DEV_TYPE;
    case STATUS_INVALID_USER_BUFFER:
    case STATUS_INVALID_BUFFER_SIZE:
        return ERROR_INVALID_USER_BUFFER;
    case STATUS_NOT_A_DIRECTORY:
        return ERROR_DIRECTORY;
    case STATUS_CANCELLED:
        return ERROR_OPERATION_ABORTED;
    case STATUS_PIPE_BROKEN:
        return ERROR_BROKEN_PIPE;
    case STATUS_REGISTRY_CORRUPT:
        return ERROR_REGISTRY_CORRUPT;
    case STATUS_REQUEST_NOT_ACCEPTED:
        return ERROR_REQ_NOT_ACCEP;
    case STATUS_FILE_FORCED_CLOSED:
        return ERROR_HANDLE_EOF;
    case STATUS_PROCEDURE_NOT_FOUND:
        return ERROR_PROC_NOT_FOUND;
    case STATUS_INVALID_IMAGE_FORMAT:
        return ERROR_BAD_EXE_FORMAT;
    case STATUS_DLL_NOT_FOUND:
        return ERROR_MOD_NOT_FOUND;
    case STATUS_REGISTRY_IO_FAILED:
        return ERROR_REGISTRY_IO_FAILED;
    case STATUS_KEY_DELETED:
        return ERROR_KEY_DELETED;
    case STATUS_CHILD_MUST_BE_VOLATILE:
        return ERROR_CHILD_MUST_BE_VOLATILE;
    case STATUS_INVALID_DEVICE_STATE:
        return ERROR_BAD_COMMAND;
    case STATUS_NOT_FOUND:
        return ERROR_NOT_FOUND;
    case STATUS_RETRY:
        return ERROR_RETRY;
    case STATUS_REQUEST_ABORTED:
        return ERROR_REQUEST_ABORTED;
    case STATUS_INVALID_BLOCK_LENGTH:
        return ERROR_INVALID_BLOCK_LENGTH;
    case STATUS_DEVICE_HARDWARE_ERROR:
        return ERROR_DEVICE_HARDWARE_ERROR;
    default:
        return ERROR_MR_MID_NOT_FOUND;
    }
}

// Where several statuses share an error, the one the platform's components report for it.
NTSTATUS mapError(ULONG error)
{
    switch (error)
    {
    case ERROR_SUCCESS:
        return STATUS_SUCCESS;
    case ERROR_INVALID_FUNCTION:
        return STATUS_INVALID_DEVICE_REQUEST;
    case ERROR_FILE_NOT_FOUND:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
        return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE:
        return STATUS_INVALID_HANDLE;
    case ERROR_NOT_ENOUGH_MEMORY:
        return STATUS_NO_MEMORY;
    case ERROR_OUT_OF_PAPER:
        return STATUS_DEVICE_PAPER_EMPTY;
    case ERROR_WRITE_PROTECT:
        return STATUS_MEDIA_WRITE_PROTECTED;
    case ERROR_NOT_READY:
        return STATUS_DEVICE_NOT_READY;
    case ERROR_BAD_COMMAND:
        return STATUS_INVALID_DEVICE_STATE;
    case ERROR_CRC:
        return STATUS_CRC_ERROR;
    case ERROR_BAD_LENGTH:
        return STATUS_INFO_LENGTH_MISMATCH;
    case ERROR_SECTOR_NOT_FOUND:
        return STATUS_NONEXISTENT_SECTOR;
    case ERROR_GEN_FAILURE:
        return STATUS_UNSUCCESSFUL;
    case ERROR_SHARING_VIOLATION:
        return STATUS_SHARING_VIOLATION;
    case ERROR_WRONG_DISK:
        return STATUS_WRONG_VOLUME;
    case ERROR_HANDLE_EOF:
        return STATUS_END_OF_FILE;
    case ERROR_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case ERROR_DEV_NOT_EXIST:
        return STATUS_DEVICE_DOES_NOT_EXIST;
    case ERROR_BAD_DEV_TYPE:
        return STATUS_BAD_DEVICE_TYPE;
    case ERROR_INVALID_PARAMETER:
        return STATUS_INVALID_PARAMETER;
    case ERROR_BROKEN_PIPE:
        return STATUS_PIPE_BROKEN;
    case ERROR_DISK_FULL:
        return STATUS_DISK_FULL;
    case ERROR_SEM_TIMEOUT:
        return STATUS_IO_TIMEOUT;
    case ERROR_INSUFFICIENT_BUFFER:
        return STATUS_BUFFER_TOO_SMALL;
    case ERROR_INVALID_NAME:
        return STATUS_OBJECT_NAME_INVALID;
    case ERROR_BAD_PATHNAME:
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    case ERROR_BUSY:
        return STATUS_DEVICE_BUSY;
    case ERROR_ALREADY_EXISTS:
        return STATUS_OBJECT_NAME_COLLISION;
    case ERROR_BAD_PIPE:
        return STATUS_INVALID_PIPE_STATE;
    case ERROR_PIPE_BUSY:
        return STATUS_PIPE_BUSY;
    case ERROR_NO_DATA:
        return STATUS_PIPE_CLOSING;
    case ERROR_PIPE_NOT_CONNECTED:
        return STATUS_PIPE_DISCONNECTED;
    case ERROR_MORE_DATA:
        return STATUS_BUFFER_OVERFLOW;
    case WAIT_TIMEOUT:
        return STATUS_TIMEOUT;
    case ERROR_NO_MORE_ITEMS:
        return STATUS_NO_MORE_ENTRIES;
    case ERROR_NO_MORE_FILES:
        return STATUS_NO_MORE_FILES;
    case ERROR_DIRECTORY:
        return STATUS_NOT_A_DIRECTORY;
    case ERROR_DEVICE_HARDWARE_ERROR:
        return STATUS_DEVICE_HARDWARE_ERROR;
    case ERROR_ARITHMETIC_OVERFLOW:
        return STATUS_INTEGER_OVERFLOW;
    case ERROR_PIPE_CONNECTED:
        return STATUS_PIPE_CONNECTED;
    case ERROR_PIPE_LISTENING:
        return STATUS_PIPE_LISTENING;
    case ERROR_OPERATION_ABORTED:
        return STATUS_CANCELLED;
    case ERROR_IO_PENDING:
        return STATUS_PENDING;
    case ERROR_NOACCESS:
        return STATUS_ACCESS_VIOLATION;
    case ERROR_REGISTRY_CORRUPT:
        return STATUS_REGISTRY_CORRUPT;
    case ERROR_REGISTRY_IO_FAILED:
        return STATUS_REGISTRY_IO_FAILED;
    case ERROR_KEY_DELETED:
        return STATUS_KEY_DELETED;
    case ERROR_CHILD_MUST_BE_VOLATILE:
        return STATUS_CHILD_MUST_BE_VOLATILE;
    case ERROR_NO_DATA_DETECTED:
        return STATUS_NO_DATA_DETECTED;
    case ERROR_INVALID_BLOCK_LENGTH:
        return STATUS_INVALID_BLOCK_LENGTH;
    case ERROR_MEDIA_CHANGED:
        return STATUS_MEDIA_CHANGED;
    case ERROR_IO_DEVICE:
        return STATUS_IO_DEVICE_ERROR;
    case ERROR_NOT_FOUND:
        return STATUS_NOT_FOUND;
    case ERROR_REQUEST_ABORTED:
        return STATUS_REQUEST_ABORTED;
    case ERROR_RETRY:
        return STATUS_RETRY;
    case ERROR_NOT_ALL_ASSIGNED:
        return STATUS_NOT_ALL_ASSIGNED;
    case ERROR_PRIVILEGE_NOT_HELD:
        return STATUS_PRIVILEGE_NOT_HELD;
    case ERROR_INVALID_ACL:
        return STATUS_INVALID_ACL;
    case ERROR_INVALID_SID:
        return STATUS_INVALID_SID;
    case ERROR_INVALID_SECURITY_DESCR:
        return STATUS_INVALID_SECURITY_DESCR;
    case ERROR_DISK_CORRUPT:
        return STATUS_DISK_CORRUPT_ERROR;
    case ERROR_NO_SYSTEM_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    case ERROR_INVALID_USER_BUFFER:
        return STATUS_INVALID_USER_BUFFER;
    case ERROR_UNRECOGNIZED_MEDIA:
        return STATUS_UNRECOGNIZED_MEDIA;
    default:
        // Carried in the Win32 facility, which RtlNtStatusToDosError unwraps.
        return static_cast<NTSTATUS>(0xC0000000u | kFacilityNtWin32 | (error & 0xFFFF));
    }
}

} // namespace

ULONG RtlNtStatusToDosError(NTSTATUS Status)
{
    const auto status = static_cast<ULONG>(Status);
    // Customer-defined codes pass through; codes of the Win32 facility carry the error itself.
    if (status & kCustomerBit)
        return status;
    if ((status & kFacilityMask) == kFacilityNtWin32)
        return status & 0xFFFF;
    return mapStatus(Status);
}

namespace plat
{

NTSTATUS win32ErrorToStatus(ULONG error)
{
    if (error > 0xFFFF)
        return STATUS_UNSUCCESSFUL; // not a Win32 error code
    return mapError(error);
}

} // namespace plat
