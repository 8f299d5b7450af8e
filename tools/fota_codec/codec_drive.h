// Drives the firmware's codecs over whole buffers in pieces, for the
// fota-codec tool and the codec tests: input handed over in pieces of a
// given size, output taken through a room of a given size.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

using CodecBytes = std::vector<uint8_t>;

// The stored gzip header of the gzip-form flavours: FLG, MTIME (LE), XFL,
// OS, then a zero-terminated name when FLG has FNAME (0x08), then the
// flavour and flags bytes.
CodecBytes gzip_header_blob(uint8_t flg, uint32_t mtime, uint8_t xfl, uint8_t os, const std::string& name,
                            uint32_t flavour, uint32_t flags);

// Compresses in under the current CompressionFlavour and CompressionFlags
// (and comp_new_desc's gzip header) through codec_compress, in_piece input
// bytes and out_room output bytes per call, the call holding the last input
// with finish set, then finish calls until the stream is complete. False
// with a reason when a call fails or the stream makes no progress.
bool drive_deflate(const CodecBytes& in, size_t in_piece, size_t out_room, CodecBytes& out, std::string& why);

enum class DriveEnd { finished, truncated, damaged };
// Decompresses in under the current CompressionFlavour with the streaming
// inflate over the static state, in_piece input bytes at a time into a room
// of out_room bytes. out receives every byte produced; why says what ended
// a stream that did not finish. consumed: input used up to the stream end.
DriveEnd drive_inflate(const CodecBytes& in, size_t in_piece, size_t out_room, CodecBytes& out, std::string& why,
                       size_t* consumed = nullptr);
