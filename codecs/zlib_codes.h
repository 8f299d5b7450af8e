// Result codes, flush values and constants of the codecs' zlib interface.
// Spelled as macros with zlib's exact replacement text, so a host test may
// include the system zlib.h beside this header.
#pragma once

#define Z_NO_FLUSH 0
#define Z_PARTIAL_FLUSH 1
#define Z_SYNC_FLUSH 2
#define Z_FULL_FLUSH 3
#define Z_FINISH 4
#define Z_BLOCK 5

#define Z_OK 0
#define Z_STREAM_END 1
#define Z_NEED_DICT 2
#define Z_ERRNO (-1)
#define Z_STREAM_ERROR (-2)
#define Z_DATA_ERROR (-3)
#define Z_MEM_ERROR (-4)
#define Z_BUF_ERROR (-5)
#define Z_VERSION_ERROR (-6)

#define Z_BINARY 0
#define Z_TEXT 1
#define Z_UNKNOWN 2

#define Z_DEFLATED 8
