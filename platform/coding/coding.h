// The structured-encoding interface in one include: containers, built-in
// types, the JSON back end and nlohmann::json values.
#pragma once

#include "platform/coding/codable.h"
#include "platform/coding/coding_key.h"
#include "platform/coding/date.h"
#include "platform/coding/decoder.h"
#include "platform/coding/encoder.h"
#include "platform/coding/errors.h"
#include "platform/coding/json_decoder.h"
#include "platform/coding/json_encoder.h"
#include "platform/coding/json_value.h"
#include "platform/coding/key_case.h"
#include "platform/coding/number_text.h"
