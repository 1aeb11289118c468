// Resource numbers of the wizard library's dialogs (the scripts in res/ use the same numbers).
#pragma once

// Dialogs.
#define IDD_RESTART 141
#define IDD_DEL_QUOR_PART 415
#define IDD_DEL_QUOR_COMP 610
#define IDD_L1_SETTING 613
#define IDD_SEL_TARGET 413

// Restart dialog.
#define IDC_RESTART_MESSAGE 1049
#define IDC_RESTART_NOW 1050
#define IDC_RESTART_LATER 1051
#define IDC_RESTART_ICON 1052

// Component and cache-area removal dialogs.
#define IDC_REMAIN_COMPONENTS 6006
#define IDC_REMOVE_COMPONENTS 6007
#define IDC_EXPAND_VOLUME 41501

// Strings.
#define IDS_CAPTION 141
#define IDS_ERROR 256
#define IDS_RESTART_MESSAGE 1049
#define IDS_CANNOT_RESTART 1138
#define IDS_TASK_NAME 700
#define IDS_TASK_AUTHOR 701
#define IDS_TASK_DESCRIPTION 702
