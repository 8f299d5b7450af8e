// Makes a simulated handset with an update pending (host only): a board
// file whose NAND holds the unit store with the handset's units, the flash
// partition table, the old image of every partition, and in "cache" an
// update package whose deltas turn each old image into its new one.
//
// The board is written by one boot of the simulated handset running the
// firmware's own NAND driver and unit store; it is read back the same way
// (units) or straight from the NAND array (partitions, for an independent
// check).
#pragma once
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace handset {

// Image types of the package's component table.
enum ImageType : uint32_t { IT_UA = 0, IT_RECOVERY, IT_AMSS, IT_AMSS_FS, IT_DSP, IT_BOOT, IMAGE_TYPES };

struct Partition {
  std::string name;     // raw partition name, as the agent registers it
  uint32_t id;          // flash partition table id
  uint32_t first_block;
  uint32_t blocks;
  uint32_t ecc_layout;
};

struct ImagePair {
  std::vector<uint8_t> old_image, new_image;
  // The builder's KIND of a compressed image ("core", "zImage", "cramfs"),
  // empty for a plain one. See image_delta for how its delta is made.
  std::string compressed;
};

using Units = std::map<uint32_t, std::vector<uint8_t>>;

// Whether the handsets' compressed images get deltas over their
// uncompressed streams (the builder's compressed mode, `fota-delta
// --compressed KIND`, for the engine's compressed update) by default; else
// plain deltas over their flash bytes. Spec::compressed_deltas starts so.
bool compressed_deltas();

struct Spec {
  uint32_t chip_record = 1;  // NAND chip of the model's table (2 KiB pages)
  uint32_t chip_blocks = 128;
  std::vector<uint32_t> factory_bad;  // absolute blocks marked bad at the factory
  std::vector<Partition> partitions;  // the partition table, in this order
  std::map<uint32_t, ImagePair> images;  // by ImageType; types absent get no delta
  // Version texts: the handset's SW text is prefix (10 characters) + the
  // package's; QSD is variant "_" revision on both sides.
  std::string sw_prefix = "HANDSET-01";
  std::string package_sw = "SW100";
  std::string variant = "EU", revision = "R2";
  uint32_t boot_flags = 1;   // flags word of unit 2301 before the update
  std::string private_key;   // PEM the package is signed with
  // Compressed images get compressed deltas (else plain ones).
  bool compressed_deltas = handset::compressed_deltas();
};

// The demo's partition table: every name of the agent's name table (but
// "image_backup", carved at run time), on a chip of `chip_blocks` blocks.
std::vector<Partition> standard_partitions(uint32_t image_blocks, uint32_t amss_blocks, uint32_t fs_blocks,
                                           uint32_t cache_blocks);
// First block behind the last partition.
uint32_t blocks_used(const std::vector<Partition>& partitions);
// Flash partition table (unit 66666), version 1.
std::vector<uint8_t> partition_table(const std::vector<Partition>& partitions);
// The partition an image type lives in before the update (the UA's current
// slot is "fota0"), and the one it is written to (the other slot for the UA).
const char* source_partition(uint32_t type);
const char* target_partition(uint32_t type);
// The installer's entry name of an image type ("IT_BOOT", ...).
const char* image_type_name(uint32_t type);

// A file-system-like blob: a directory and files of text and tables; the
// second version edits, grows, adds and drops files.
std::vector<uint8_t> fs_image(uint32_t version, uint32_t files);

// The demo handset, signed with `private_key`, from the images of
// `image_dir`: the ARM programs ua_v{1,2}.elf ("fota0"/"fota1") and
// amss_v{1,2}.elf, the compressed images recovery_v{1,2}.cramfs.elf
// ("ramdump", cramfs), dsp_v{1,2}.core.elf ("dsp1", zlib stream) and
// boot_v{1,2}.zimage.elf ("boot", gzip-wrapped), and a generated file
// system of `fs_files` files for "amss_fs". `small` gives "amss" the
// one-block dsp program instead of its large one (a handset whose update a
// sweep can cut at every op). False with *error set when an image is
// missing.
bool demo_spec(const std::string& image_dir, const std::string& private_key, uint32_t fs_files, bool small,
               Spec* spec, std::string* error);


// The name of the delta mode an image pair of `spec` gets: "plain" or
// "compressed KIND".
std::string delta_mode(const Spec& spec, const ImagePair& pair);

// The engine delta the package carries for image type `type` of `spec`
// (the amss_fs one from an empty old image). Empty with *error set when the
// builder refuses the pair or the type has no images.
std::vector<uint8_t> component_delta(const Spec& spec, uint32_t type, std::string* error);

// The package for `spec`: per image type a delta (the amss_fs one from an
// empty old image: that partition is rebuilt from a blank one), wrapped in
// a deployment package, all in one signed update package. Empty on failure
// with *error set.
std::vector<uint8_t> build_package(const Spec& spec, std::string* error);

// The size of an image type's delta as the package carries it (the ARM
// programs with code-reference fix-ups, their kinds and regions from the
// images' own ELF sections) and without fix-ups. Empty on failure with
// *error set.
struct DeltaSize {
  uint32_t type;
  size_t with_fixups, without;
};
std::vector<DeltaSize> delta_sizes(const Spec& spec, std::string* error);

// Units of a handset with an update pending: idle status word, boot flags,
// cancel word 0, migration state 0, version texts, partition table.
Units pending_units(const Spec& spec);

// What the update must leave: per partition the bytes its data must start
// with (new images where updated, old ones elsewhere), and the units.
struct Expected {
  std::map<std::string, std::vector<uint8_t>> partitions;
  Units units;
};
Expected expected_after_update(const Spec& spec);

struct Made {
  std::vector<uint8_t> package;
  Units units;
};
// Creates the board file at `board` (overwriting it) and writes the
// handset, with the package of `made` when it holds one (else it builds it). False with *error set on failure.
bool make_handset(const Spec& spec, const std::string& board, Made* made, std::string* error);

// Every unit of the board's store, read with the firmware's unit store in
// one boot. False when the store does not open.
bool read_units(const std::string& board, Units* units, std::string* error);
// The data of a partition as a bad-block-skipping read sees it: the good
// blocks in order, read straight from the NAND array of the board file.
bool read_partition(const std::string& board, const Partition& p, std::vector<uint8_t>* data);
const Partition* find_partition(const Spec& spec, const std::string& name);

// A partition as the firmware reads it: the NAND driver in one boot, marked
// blocks skipped, every page of every good block read with ECC (three tries;
// an erased page reads as 0xFF).
struct DriverRead {
  std::vector<uint8_t> data;     // the good blocks' pages, in order
  int64_t unreadable_page = -1;  // first page (of the chip) no read could pass
  uint32_t marked_blocks = 0;
};
struct DriverReads {
  std::map<std::string, DriverRead> partitions;  // every partition of the spec
  uint32_t kv_first_block = 0, kv_blocks = 0;    // the unit store's own area
};
// False with *error set when the boot could not read them.
bool read_partitions_by_driver(const std::string& board, const Spec& spec, DriverReads* reads, std::string* error);

uint32_t crc32(const std::vector<uint8_t>& bytes, size_t length);
uint32_t le32(const std::vector<uint8_t>& bytes, size_t at = 0);
std::vector<uint8_t> le32_bytes(uint32_t v);
std::vector<uint8_t> read_file(const std::string& path);

}  // namespace handset
