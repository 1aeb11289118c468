// Values the wizard library's model, pages and dialogs share: its private window messages, the
// setup modes, the progress dialog's jobs and end codes, and the resource numbers of the model.
#pragma once

#include "windows.h"
#include "winuser_window.h"

// ---- Private window messages ----
#ifndef WMAPP_SETDEFAULTFOCUS
#define WMAPP_SETDEFAULTFOCUS (WM_APP + 0xA)
#endif
#ifndef WMAPP_ENDWORKER
#define WMAPP_ENDWORKER (WM_APP + 0xB) // wParam: the end code below
#endif
#ifndef WMAPP_PROGRESSMEASURE
#define WMAPP_PROGRESSMEASURE (WM_APP + 0xC) // wParam: 0 a benchmark step, 1 the run is over
#endif
#ifndef WMAPP_CHANGEDEVICESTATE
#define WMAPP_CHANGEDEVICESTATE (WM_APP + 0xD)
#endif
#ifndef WMAPP_ENDSELTARGETWORKER
#define WMAPP_ENDSELTARGETWORKER (WM_APP + 0xF)
#endif

// End codes of a worker (WMAPP_ENDWORKER's wParam and the progress dialog's result).
#define WORKER_END_DONE 0
#define WORKER_END_SYSTEMCHECK_FAILED 50
#define WORKER_END_CANCELLED 1223

// ---- Setup modes ----
#ifndef SETUPMODE_AUTO
#define SETUPMODE_AUTO 0
#define SETUPMODE_STEP 1
#define SETUPMODE_L1ONLY 2
#endif

// ---- Jobs of the progress dialog ----
#define POF_SYSTEMCHECK 0x1
#define POF_BENCHMARK 0x2
#define POF_ALLBENCHMARK 0x4

// ---- Device status codes (NVC and target checks) ----
#define SDS_NOT_COMPUTED 0u
#define SDS_SELECTABLE 0x80000001u
#define SDS_NOT_SUPPORTED 10u
#define SDS_HDD 11u // NVC: an ATA disk that is not solid-state; target: a USB disk on the exclusion list
#define SDS_USB_SLOW 12u
#define SDS_USB_EXCLUDED 13u
#define SDS_REMOVABLE 14u
#define SDS_WHOLE_DISK_VOLUME 15u
#define SDS_NOT_BASIC_MBR 0x40000014u // target: an ATA solid-state disk
#define SDS_NO_PRIMARY_ENTRY 0x40000015u
#define SDS_TOO_SMALL 0x40000016u

// ---- Resources of the model ----
#define IDD_PROGRESS 412
#define IDD_SHRINK_PROGRESS 414
#define IDC_PROGRESS_BAR 40902
#define IDC_PROGRESS_STATUS 40903
#define IDC_SHRINK_PROGRESS_BAR 41401

#define IDS_DEVICE_LABEL 520 // "[Disk%02u]%s"
#define IDS_SECURE_DOC 523
#define IDS_HIBUN 525
#define IDS_INVESTIGATING 539
#define IDS_MEASURING 541 // "Measuring %s now."
#define IDS_VAULTIX 550
#define IDS_BITLOCKER 551
#define IDS_AFT 552
#define IDS_GPT 553
#define IDS_BOOT_MEMORY 554
#define IDS_UNKNOWN_BOOT_DRIVE 555
#define IDS_CANNOT_MONITOR 556
#define IDS_DUMP_SPACE 559
#define IDS_NVC_SELECTABLE 564
#define IDS_NVC_HDD 565
#define IDS_NVC_USB_SLOW 566
#define IDS_NVC_NOT_BASIC_MBR 567
#define IDS_NVC_NO_SPACE 568
#define IDS_NVC_NOT_SUPPORTED 569
#define IDS_SETUP_FILE_DAMAGED 589

// Timer of the shrink progress dialog.
#define SHRINK_TIMER_ID 200
