// The system layer: facts about the user, the machine, the OS and the process,
// the user's directories, private directories and atomic file writes.
#pragma once

#include "platform/system/bundle.h"
#include "platform/system/directories.h"
#include "platform/system/environment.h"
#include "platform/system/file_io.h"
#include "platform/system/hardware.h"
#include "platform/system/host.h"
#include "platform/system/languages.h"
#include "platform/system/os_info.h"
#include "platform/system/platform_uuid.h"
#include "platform/system/private_directory.h"
#include "platform/system/process.h"
