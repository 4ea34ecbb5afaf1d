// Everything of platform/foundation in one include.
#pragma once

#include "platform/foundation/base64.h"
#include "platform/foundation/error.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/operation_queue.h"
#include "platform/foundation/progress.h"
#include "platform/foundation/result.h"
#include "platform/foundation/stream.h"
#include "platform/foundation/value.h"
