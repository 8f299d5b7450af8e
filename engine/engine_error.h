// EngineError: the 32-bit result of every engine routine. 0 is success; the
// top bit marks a failure; the class is in bits 16-30.
#pragma once
#include <stdint.h>

using EngineError = uint32_t;

// Among these codes zero alone lacks the failure bit, so the update code returns early on anything
// that differs from it.
constexpr EngineError ENGINE_OK = 0;
// Class 0: bits 16-30 are clear, so only the low 16 bits tell the failures of this class apart.
constexpr EngineError ENGINE_ERR_GENERAL = 0x80000000;
// Class 1: (0x80010000 >> 16) & 0x7FFF gives 1. A code such as 0x80010036 is this base with 0x36
// in the low half.
constexpr EngineError ENGINE_ERR_INSTALLER = 0x80010000;
constexpr EngineError ENGINE_ERR_INTERNAL = 0x80080000;

// The update code returns it when an allocation hands back engine address 0, and also when a size
// would not fit 32 bits, before anything is allocated.
constexpr EngineError ENGINE_ERR_NO_MEMORY = 0x8000001E;
constexpr EngineError ENGINE_ERR_END_OF_ITEMS = 0x8001006B;
// Not fatal everywhere: fsu_merge_and_update carries on when fsu_merge_files returns it, so using
// this value for another failure there would hide that failure.
constexpr EngineError ENGINE_ERR_NO_COMPONENT = 0x80010098;
constexpr EngineError ENGINE_ERR_UNEXPECTED_CALL = 0x800100C9;
// Has the same value as the name below, so a switch cannot hold a case for both, and a logged code
// does not tell which name was used.
constexpr EngineError ENGINE_ERR_PORT_OFF = 0x8008000C;
// The spelled-out name of the port's refusal; same code as ENGINE_ERR_PORT_OFF.
constexpr EngineError ENGINE_ERR_PORT_UNAVAILABLE = 0x8008000C;

// ENGINE_ERR_GENERAL: memory, data and image-update failures, and the port
// functions' own failures.
constexpr EngineError ENGINE_ERR_PORT_BAD_ARGUMENT = 0x80000002;      // null context/buffer, unaligned address
constexpr EngineError ENGINE_ERR_CORRUPT_DATA = 0x8000000D;           // component sig, record part, LZMA header
constexpr EngineError ENGINE_ERR_SOURCE_MISMATCH = 0x8000000E;        // source differs, or read-back failed
constexpr EngineError ENGINE_ERR_RAM_TEST = 0x8000001F;               // check_memory failed
constexpr EngineError ENGINE_ERR_PORT_WRITE = 0x80000021;             // block or backup write failed
constexpr EngineError ENGINE_ERR_PORT_BACKUP_READ = 0x80000023;       // backup read failed
constexpr EngineError ENGINE_ERR_NO_WORK_BUFFER = 0x80000024;         // compressed image range read
constexpr EngineError ENGINE_ERR_MISSING_FUNCTION = 0x8000002B;       // null callback or default reached
constexpr EngineError ENGINE_ERR_INVALID_OP = 0x8000012D;
constexpr EngineError ENGINE_ERR_UNSUPPORTED_COMPRESSION = 0x8000012E;
constexpr EngineError ENGINE_ERR_NOT_REVERSE_DELTA = 0x8000012F;
constexpr EngineError ENGINE_ERR_TOO_FEW_BUFFERS = 0x80000130;
constexpr EngineError ENGINE_ERR_SECTOR_SIZE = 0x80000131;
constexpr EngineError ENGINE_ERR_REVERSE_UNSUPPORTED = 0x80000132;
constexpr EngineError ENGINE_ERR_IFS_COMPRESSED = 0x80000133;
constexpr EngineError ENGINE_ERR_IMAGE_NOT_OLD = 0x80000135;
constexpr EngineError ENGINE_ERR_SCOUT_ONLY_DONE = 0x80000136;
constexpr EngineError ENGINE_ERR_NO_RAM_COPY_AREA = 0x80000137;
constexpr EngineError ENGINE_ERR_DELTA_TOO_BIG = 0x80000138;
constexpr EngineError ENGINE_ERR_FRAGMENT_COUNT = 0x8000013A;
constexpr EngineError ENGINE_ERR_TOO_MANY_BUFFERS = 0x8000013B;
constexpr EngineError ENGINE_ERR_DELTA_SIG = 0x8000013C;
constexpr EngineError ENGINE_ERR_SECTOR_SIG = 0x8000013F;
constexpr EngineError ENGINE_ERR_NO_BACKUP_TAG = 0x80000140;
constexpr EngineError ENGINE_ERR_DELTA_VERSION = 0x80000141;
constexpr EngineError ENGINE_ERR_SCOUT_VERSION = 0x80000142;
// All bits are set, so the class bits read 0x7FFF and not 0. Code that sorts errors by class does
// not see it as ENGINE_ERR_GENERAL; compare the whole value.
constexpr EngineError ENGINE_ERR_LZMA_DECODE = 0xFFFFFFFF;            // decoder error or wrong decoded size

// ENGINE_ERR_INSTALLER: parameters, partitions and the package.
constexpr EngineError ENGINE_ERR_FREEING_RAM = 0x80010002;
constexpr EngineError ENGINE_ERR_ROM_TYPE = 0x80010003;
constexpr EngineError ENGINE_ERR_COMPRESSION_TYPE = 0x80010004;
constexpr EngineError ENGINE_ERR_DIR_TREE_TOO_BIG = 0x80010010;
constexpr EngineError ENGINE_ERR_NO_FLASH_SPACE = 0x80010016;
constexpr EngineError ENGINE_ERR_NO_RAM_FOR_UPDATE = 0x80010017;
constexpr EngineError ENGINE_ERR_NO_BACKUP_FOR_UPDATE = 0x80010018;
constexpr EngineError ENGINE_ERR_COMPAT_PARTITIONS = 0x80010019;
constexpr EngineError ENGINE_ERR_ILLEGAL_OP = 0x8001001E;
constexpr EngineError ENGINE_ERR_FOTA_DELTA_COUNT = 0x80010020;
constexpr EngineError ENGINE_ERR_FOTA_ACTION = 0x80010021;
constexpr EngineError ENGINE_ERR_NO_SUCH_PARTITION = 0x80010022;
constexpr EngineError ENGINE_ERR_DELTA_PATH = 0x80010023;
constexpr EngineError ENGINE_ERR_DP_HEADER = 0x80010025;
constexpr EngineError ENGINE_ERR_DP_SIGNATURE = 0x80010026;
constexpr EngineError ENGINE_ERR_SINGLE_DELTA_HEADER = 0x80010027;
constexpr EngineError ENGINE_ERR_DP_VERSION = 0x8001002A;
constexpr EngineError ENGINE_ERR_BACKUP_ALIGNMENT = 0x80010030;
constexpr EngineError ENGINE_ERR_NO_RESUME_STORE = 0x80010037;
constexpr EngineError ENGINE_ERR_COMPONENT_HEADER = 0x8001006C;
constexpr EngineError ENGINE_ERR_DELTA_ACTION = 0x80010077;
constexpr EngineError ENGINE_ERR_PARTITION_TYPE = 0x80010078;
constexpr EngineError ENGINE_ERR_FS_TYPE = 0x80010079;
constexpr EngineError ENGINE_ERR_COMPONENT_TYPE = 0x80010097;
constexpr EngineError ENGINE_ERR_PROGRESS_RANGE = 0x800100A3;
constexpr EngineError ENGINE_ERR_COMPONENT_VERSION = 0x800100D8;
constexpr EngineError ENGINE_ERR_FOTA_FLAGS2 = 0x800100E4;

// ENGINE_ERR_INSTALLER: file-system update and merge.
constexpr EngineError ENGINE_ERR_FILE_SIG_MISMATCH = 0x80010006;
constexpr EngineError ENGINE_ERR_REMOVED_TWICE = 0x8001001B;
constexpr EngineError ENGINE_ERR_UPDATED_TWICE = 0x8001001C;
constexpr EngineError ENGINE_ERR_FILE_ALREADY_NEW = 0x8001001D;
constexpr EngineError ENGINE_ERR_DUPLICATE_ITEM = 0x80010028;
constexpr EngineError ENGINE_ERR_DUPLICATE_ITEM_AGAIN = 0x80010029;
// From fsu_find_temp_dir_partition: the temporary directory is not empty, but there are no
// partitions or none has a mount path that leads to it.
constexpr EngineError ENGINE_ERR_NO_TEMP_DIR_PARTITION = 0x80010036;
// Both paths are set and equal. installer_check_self_update tests this before
// ENGINE_ERR_UPDATE_MODE_PATHS_SET, so equal paths give this code even when a delta is present.
constexpr EngineError ENGINE_ERR_UPDATE_MODE_PATHS_EQUAL = 0x80010039;
// At least one path is set for a partition that has a delta while kind is 0.
constexpr EngineError ENGINE_ERR_UPDATE_MODE_PATHS_SET = 0x8001003A;
constexpr EngineError ENGINE_ERR_OLD_PATH_OUTSIDE = 0x8001003D;
constexpr EngineError ENGINE_ERR_NEW_PATH_OUTSIDE = 0x8001003E;
constexpr EngineError ENGINE_ERR_PATH_ACTION = 0x8001007A;
// fsu_item_accept_path returns this in place of the object's own code, so the reason for the
// refusal does not reach its caller.
constexpr EngineError ENGINE_ERR_RECORD_REFUSED = 0x8001007B;
constexpr EngineError ENGINE_ERR_FILE_SIZE = 0x8001007C;
constexpr EngineError ENGINE_ERR_FILE_VSIZE = 0x8001007D;
constexpr EngineError ENGINE_ERR_ITEM_PARTITION = 0x80010081;
constexpr EngineError ENGINE_ERR_PATH_STATE = 0x80010082;
constexpr EngineError ENGINE_ERR_PATH_REMOVED_ABSENT = 0x80010093;
constexpr EngineError ENGINE_ERR_EMPTY_PATH = 0x80010094;
// Given for update modes above 2 when either path is set; with both paths empty such a mode
// passes.
constexpr EngineError ENGINE_ERR_UPDATE_MODE_PATHS = 0x800100D5;
// fsu_scout returns this for a scout-only run alone. A full run in the same state, a recovery run
// whose image does not match, skips the scout and goes on.
constexpr EngineError ENGINE_ERR_RECOVERY_SCOUT = 0x800100D7;
// Self-update mode was combined with a delta while kind is 0; without the delta, or with another
// kind, the mode is accepted.
constexpr EngineError ENGINE_ERR_SELF_UPDATE_RECREATION = 0x800100E1;

// ENGINE_ERR_INTERNAL.
constexpr EngineError ENGINE_ERR_SORT_KEY = 0x80080002;
constexpr EngineError ENGINE_ERR_NO_PATH_NODE = 0x80080003;
constexpr EngineError ENGINE_ERR_ITEM_NOT_FOUND = 0x80080004;
constexpr EngineError ENGINE_ERR_UNSUPPORTED_PARTITION = 0x8008000D;
constexpr EngineError ENGINE_ERR_INDEX_BOUND = 0x8008000E;
constexpr EngineError ENGINE_ERR_PARTITION_KIND_2 = 0x80080010;
constexpr EngineError ENGINE_ERR_NAME_RECORD_KIND = 0x8008003F;
constexpr EngineError ENGINE_ERR_NO_COMP_PARAMS = 0x80080049;
