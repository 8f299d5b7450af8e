// StateRecord list: compressed bytes produced for a sector other than the
// one being written, kept until that sector's turn. A byte list of records
// {i16 id, u32 length LE, length bytes} closed by id -1; id -2 marks a
// consumed record whose room a later store may reuse. Id k >= 0: data of
// sector k; id -3 - k: the first, partial piece of data split at a sector
// boundary whose full pieces start at id k.
#pragma once
#include <stdint.h>

constexpr int16_t STATE_REC_END = -1;
constexpr int16_t STATE_REC_CONSUMED = -2;
constexpr uint32_t STATE_REC_HEAD = 6;

// The data of the first record with the id, now marked consumed; null when
// none. *length (when not null) receives its length.
uint8_t* state_rec_find(uint8_t* list, int32_t id, uint32_t* length);
// Stores n bytes of data as pieces of at most sectorSz bytes with
// consecutive ids from k (split: the remainder n mod sectorSz first, as
// id -3 - k; none when n is a multiple, and then the ids start at k - 1).
// Consumed runs at least 12 bytes longer than a piece are reused. Data may
// lie right behind the list. Returns the bytes by which the list grew.
uint32_t state_rec_store(uint8_t* list, int32_t k, const uint8_t* data, uint32_t n, int split);
// Bytes of the list up to and including its closing id.
uint32_t state_rec_length(const uint8_t* list);
