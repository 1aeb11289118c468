#include "setup_device.h"
#include "setup_device_setting.h"
#include "progress_dlg.h"
