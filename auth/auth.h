// VarnelAuth in one include: the facade and everything it is wired from.
#pragma once

#include "auth/aggregate_storage.h"
#include "auth/async_key_value_storage.h"
#include "auth/auth_networking.h"
#include "auth/authentication_service.h"
#include "auth/client_info.h"
#include "auth/distributed_lock.h"
#include "auth/errors.h"
#include "auth/failsafe_secure_coder.h"
#include "auth/file_based_key_value_storage.h"
#include "auth/keychain_storage.h"
#include "auth/secure_coder.h"
#include "auth/secure_enclave_coder.h"
#include "auth/session.h"
#include "auth/session_manager.h"
#include "auth/wire_models.h"
