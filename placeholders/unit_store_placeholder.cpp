// PLACEHOLDER for the unit store API until its module lands: the store
// cannot be read. Delete this file when board/unitstore/ provides it.
#include "board/unitstore/unit_store.h"

int32_t unit_store_read_update_status(uint32_t*) { return 0; }
