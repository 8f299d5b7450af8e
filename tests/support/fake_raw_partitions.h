// Stand-in for the raw partition registry in unit tests: up to
// RAW_PARTITION_MAX records in one table, found by name.
#pragma once

// Empties the table (a new boot).
void fake_raw_partitions_clear();
