/* The handset image: linked to run where the boot loader loads it. The
   vector page is its first 32 bytes; the uncached DMA section is reserved
   at 0x1900000 and never loaded. */
ENTRY(_vectors)

MEMORY
{
  IMAGE (rwx) : ORIGIN = 0x01600000, LENGTH = 0x00300000
  DMA (rw)    : ORIGIN = 0x01900000, LENGTH = 0x00100000
}

SECTIONS
{
  .text : {
    KEEP(*(.vectors))
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  } > IMAGE

  .rodata : ALIGN(4) {
    *(.rodata .rodata.*)
  } > IMAGE

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > IMAGE
  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > IMAGE

  /* Nothing runs constructors at reset: a global that needs one must fail
     the link instead of starting unset. */
  .init_array : { KEEP(*(.init_array*)) KEEP(*(.ctors*)) } > IMAGE
  ASSERT(SIZEOF(.init_array) == 0, "global objects with dynamic initialisers are not supported")

  .data : ALIGN(4) {
    *(.data .data.*)
  } > IMAGE

  .bss (NOLOAD) : ALIGN(4) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > IMAGE

  .dma (NOLOAD) : {
    __dma_start = .;
    *(.dma .dma.*)
  } > DMA

  /DISCARD/ : { *(.note.*) *(.comment) }
}
