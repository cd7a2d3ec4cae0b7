// The compiled-in configuration values, defined in a source generated at configure time from the
// CALMORA_* cache variables (see app/CMakeLists.txt). Read them through calmora::Calmora.
#pragma once

namespace calmora::configuration_values {

extern const char kSupabaseUrl[];
extern const char kSupabaseKey[];
extern const char kGoogleClientId[];
extern const char kWebsiteUrl[]; // absolute http(s), no trailing slash

} // namespace calmora::configuration_values
