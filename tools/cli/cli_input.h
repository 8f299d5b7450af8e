// Input handling shared by the host tools (fotapack, dp_builder, fota-delta):
// files read whole, numbers parsed strictly. Each call answers true on
// success; on failure it leaves the output alone and sets `why` to one short
// phrase that names the bad input, for a one-line error.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace tool_cli {

// The whole content of the regular file at `path` (an empty file gives an
// empty vector). Fails on a missing or unreadable file and on anything that
// is not a regular file (a directory, a device).
bool read_file(const std::string& path, std::vector<uint8_t>* out, std::string* why);

// Writes `data` to `path`, replacing it. Fails when the file cannot be
// created or written completely.
bool write_file(const std::string& path, const std::vector<uint8_t>& data, std::string* why);

// A number in C notation (decimal, 0x hexadecimal, leading 0 octal) that
// spans the whole text and lies in [min, max]. `what` names the value in
// `why` ("--buffers", "target size").
bool parse_int(const std::string& text, int64_t min, int64_t max, const std::string& what, int64_t* out,
               std::string* why);
// parse_int over [0, 0xFFFFFFFF].
bool parse_u32(const std::string& text, const std::string& what, uint32_t* out, std::string* why);

}  // namespace tool_cli
