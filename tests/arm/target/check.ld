/* The ARM check programs: linked for the user-mode emulator, which loads
   each segment at its address. The engine RAM of the checks is reserved at
   the host's engine address (tests/arm/work/engine_work.h), the high bump
   window (the package image) at its handset address. */
ENTRY(_start)

SECTIONS
{
  . = 0x00010000;
  .text : { *(.text .text.*) *(.glue_7 .glue_7t .vfp11_veneer .v4_bx) }
  .rodata : ALIGN(8) { *(.rodata .rodata.*) }
  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) }
  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) }
  .init_array : { KEEP(*(.init_array*)) KEEP(*(.ctors*)) }
  ASSERT(SIZEOF(.init_array) == 0, "global objects with dynamic initialisers are not supported")
  .data : ALIGN(8) { *(.data .data.*) }
  .bss : ALIGN(8) { *(.bss .bss.*) *(COMMON) }

  .engine_ram 0x05801000 (NOLOAD) : { *(.engine_ram) }
  .bump_high 0x40000000 (NOLOAD) : { *(.bump_high) }

  /DISCARD/ : { *(.note.*) *(.comment) }
}
