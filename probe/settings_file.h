// SPDX-License-Identifier: Apache-2.0
// The settings JSON handed to InitSetting, read from a file.
#pragma once

#include <string>

#include <json/value.h>

// A JSON object from the file, or false with a one-line reason in `error`.
bool read_settings_file(const std::string& path, Json::Value& settings, std::string& error);
