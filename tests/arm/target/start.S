@ Entry of the ARM check programs under the emulator: the stack is the
@ emulator's; zero-initialised data arrives zeroed from the ELF loader.
        .syntax unified
        .arm
        .text
        .global _start
        .type   _start, %function
_start:
        bic     sp, sp, #7              @ AAPCS: 8-byte aligned stack
        bl      arm_check_main
        bl      semihost_exit
        b       .
        .size   _start, . - _start
