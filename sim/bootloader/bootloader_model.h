// The simulated boot loader: its record list at 0x80000 with a security
// services block whose verify routine checks an RSA (PKCS#1 v1.5)
// signature over a SHA-1 digest against the public key it is given.
//
// Settings:
//   bootloader.public_key      PEM file of the key packages are checked with
//   bootloader.security_record 0 leaves out the tag-4 record (default 1)
//   bootloader.record_pointer  pointer word of the tag-4 record (default 0x1000)
//   bootloader.verify_addr     address of the verify routine (default 0x90000)
//   bootloader.register_addr   first of the three registration routines
//                              (default 0x90010; 0x100000 or above: unused)
#pragma once
#include <cstdint>

// Calls seen in this boot.
struct SimBootloaderStats {
  uint32_t verify_calls;
  uint32_t registrations;
  uint32_t last_digest_length;
};
const SimBootloaderStats& sim_bootloader_stats();
